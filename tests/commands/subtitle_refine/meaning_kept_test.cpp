// What a refinement may change and what it may not, held the same way in both modes: the text
// path (cues naming word ranges) and the audio path (cues timed by ear). An answer that drops,
// adds or swaps a negation, changes a value, unit, currency or month, replaces a name with an
// unlike one or leaves out a content word is written as the first pass heard it; hesitations,
// restarts and the words a tidied sentence loses may go. Each cue is written whole: the model's
// text as it stands or the first pass's, never a splice of both.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;
using sr::SubtitleSegment;
using sr::SubtitleWord;
using sr::WordIndexedSegment;

// A recogniser's words for a heard text: blank-separated, and in Chinese a character a word.
std::vector<SubtitleWord> heard_words(std::string_view heard, bool by_character) {
    std::vector<std::string> pieces;
    if (by_character) {
        for (std::size_t i = 0; i < heard.size();) {
            const auto b = static_cast<unsigned char>(heard[i]);
            const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            if (heard[i] != ' ')
                pieces.emplace_back(heard.substr(i, n));
            i += n;
        }
    } else {
        std::istringstream in{std::string(heard)};
        for (std::string w; in >> w;)
            pieces.push_back(w);
    }
    std::vector<SubtitleWord> words;
    for (std::string& w : pieces) {
        const double t = 0.3 * static_cast<double>(words.size());
        words.push_back({std::move(w), t, t + 0.25});
    }
    return words;
}

struct Written {
    std::string text;
    std::uint64_t restored = 0;  // words written from the first pass
};

Written joined(const sr::HeldCues& held) {
    Written out;
    for (const SubtitleSegment& cue : held.cues)
        out.text += (out.text.empty() ? "" : " ") + cue.text;
    out.restored = held.restored_words + held.filled_words;
    return out;
}

Written text_mode(const std::vector<SubtitleWord>& words, std::string_view refined,
                  const sr::TokenVocabulary& vocabulary) {
    const std::uint64_t last = words.size() - 1;
    return joined(sr::hold_indexed_cues({WordIndexedSegment{0, last, std::string(refined)}}, words,
                                        0, last, vocabulary));
}

Written audio_mode(const std::vector<SubtitleWord>& words, std::string_view refined,
                   const sr::TokenVocabulary& vocabulary) {
    return joined(sr::hold_timed_cues(
        {SubtitleSegment{words.front().start, words.back().end, std::string(refined)}}, words, -1e9,
        vocabulary));
}

std::string first_pass_text(const std::vector<SubtitleWord>& words, bool by_character) {
    std::string out;
    for (const SubtitleWord& w : words)
        out += (out.empty() || by_character ? "" : " ") + w.word;
    return out;
}

struct Case {
    std::string_view language;
    std::string_view heard;
    std::string_view refined;
    bool kept;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + std::string(c.refined));
        const bool zh = c.language == "zh";
        const auto vocabulary = sr::vocabulary_for(c.language, {});
        const std::vector<SubtitleWord> words = heard_words(c.heard, zh);
        const std::string heard = first_pass_text(words, zh);
        for (const bool audio : {false, true}) {
            SCOPED_TRACE(audio ? "audio" : "text");
            const Written w = audio ? audio_mode(words, c.refined, *vocabulary)
                                    : text_mode(words, c.refined, *vocabulary);
            if (c.kept) {
                EXPECT_EQ(w.text, c.refined);
                EXPECT_EQ(w.restored, 0u);
            } else {
                // Every word once, as heard.
                EXPECT_EQ(w.text, heard);
                EXPECT_EQ(w.restored, words.size());
            }
        }
    }
}

TEST(MeaningKept, ANegationDroppedAddedOrSwappedIsWrittenAsHeard) {
    check({
        {"en", "she is not going to sign the contract", "She is going to sign the contract.",
         false},
        {"en", "we haven't finished the migration", "We have finished the migration.", false},
        {"en", "nobody checked the backups", "Everybody checked the backups.", false},
        {"en", "he always answers the phone", "He never answers the phone.", false},
        {"en", "the tests pass on linux", "The tests don't pass on Linux.", false},
        {"de", "ich habe die rechnung nicht bezahlt", "Ich habe die Rechnung bezahlt.", false},
        {"de", "wir haben keine zeit dafür", "Wir haben Zeit dafür.", false},
        {"es", "no estoy de acuerdo con el precio", "Estoy de acuerdo con el precio.", false},
        {"zh", "我们还没有收到付款", "我们已经收到付款了。", false},
        {"zh", "他不同意这个计划", "他同意这个计划。", false},
        // A negation said keeps its cue in any spelling.
        {"en", "they have not replied yet", "They haven't replied yet.", true},
        {"en", "i dont think so", "I don't think so.", true},
        {"de", "das habe ich nicht gewusst", "Das habe ich nicht gewusst.", true},
        {"zh", "我们没有时间了", "我们没有时间了。", true},
    });
}

TEST(MeaningKept, AContentWordLeftOutIsWrittenAsHeardAndFillersMayGo) {
    check({
        {"en", "the team quickly fixed the broken login page", "The team fixed the login page.",
         false},
        {"en", "please send the signed invoice today", "Please send the invoice today.", false},
        {"de", "wir brauchen dringend einen neuen server", "Wir brauchen einen Server.", false},
        {"zh", "公司今年新招了五个工程师", "公司今年招了五个工程师。", false},
        {"en", "um so the the server went down last night", "So the server went down last night.",
         true},
        {"en", "we have to we have to call them back", "We have to call them back.", true},
        // A phrase broken off is told from words left out only by what it says: the first pass.
        {"en", "the cat saw the dog", "The dog.", false},
        {"en", "i think that we should wait", "I think we should wait.", true},
        {"de", "also ähm wir fangen jetzt an", "Also, wir fangen jetzt an.", true},
        {"es", "eh bueno vamos a empezar la reunión", "Bueno, vamos a empezar la reunión.", true},
        {"zh", "嗯我们明天在讨论这个问题", "我们明天再讨论这个问题。", true},
    });
}

TEST(MeaningKept, AnotherValueUnitCurrencyMonthOrNameIsWrittenAsHeard) {
    check({
        {"en", "the parcel weighs three kilograms", "The parcel weighs 3 pounds.", false},
        {"en", "the ticket was twenty euros", "The ticket was $20.", false},
        {"en", "the launch is on the tenth of march", "The launch is on April 10th.", false},
        {"en", "doctor nakamura will join us", "Doctor Johnson will join us.", false},
        {"en", "we moved the office to berlin", "We moved the office to Munich.", false},
        {"en", "the road is five kilometers long", "The road is 5 miles long.", false},
        {"de", "der termin ist im juli", "Der Termin ist im Juni.", false},
        {"de", "frau schneider leitet das projekt", "Frau Becker leitet das Projekt.", false},
        {"es", "el vuelo sale el cinco de mayo", "El vuelo sale el 5 de junio.", false},
        {"zh", "会议改到了三月十号", "会议改到了四月十号。", false},
        // The same value, unit, month or name in another spelling.
        {"en", "the report is due on the fifth of june", "The report is due on June 5th.", true},
        {"en", "it weighs two kilograms", "It weighs 2 kg.", true},
        {"en", "the ticket was twenty euros", "The ticket was €20.", true},
        {"en", "we use react and type script", "We use React and TypeScript.", true},
        {"en", "professor okafur will join us", "Professor Okafor will join us.", true},
        {"zh", "这个价格是三百块", "这个价格是300块。", true},
    });
}

// Numbers as each offered language spells them, compounds and idioms included.
TEST(MeaningKept, NumbersAreReadInTheLanguageSpoken) {
    check({
        {"de", "das kostet zweiundvierzig euro", "Das kostet 42 €.", true},
        {"de", "die mauer fiel neunzehnhundertneunundachtzig", "Die Mauer fiel 1989.", true},
        {"de", "wir treffen uns um halb drei", "Wir treffen uns um 2:30.", true},
        {"de", "das kostet zweiundvierzig euro", "Das kostet 43 €.", false},
        {"es", "llegamos en dos mil veinticuatro", "Llegamos en 2024.", true},
        {"es", "son veinticinco personas", "Son 25 personas.", true},
    });
}

// "ten to three" is as often a range as a time: read as a time only where the answer writes
// that clock time, and never where a unit after it makes it a range.
TEST(MeaningKept, MinutesToAnHourAreATimeOnlyWhereTheAnswerWritesIt) {
    check({
        {"en", "the train leaves at ten to three", "The train leaves at 2:50.", true},
        {"en", "we meet at five to one", "We meet at 12:55.", true},
        {"en", "it starts at twenty minutes to nine", "It starts at 8:40.", true},
        {"en", "the train leaves at ten to three", "The train leaves at 10–3.", true},
        {"en", "it takes ten to fifteen minutes", "It takes 10–15 minutes.", true},
        // Another time, a range written as a time, minutes written as a time.
        {"en", "the train leaves at ten to three", "The train leaves at 3:10.", false},
        {"en", "the train leaves at ten to three", "The train leaves at 2:40.", false},
        {"en", "the train leaves at ten to three", "The train leaves at 2 50.", false},
        {"en", "it takes five to ten minutes", "It takes 9:55 minutes.", false},
        {"en", "it takes ten to fifteen minutes", "It takes 14:50 minutes.", false},
        {"en", "we waited ten minutes", "We waited 2:50.", false},
    });
}

// "forty nine ninety nine" reads as a year is (4999): a price where the answer writes one.
TEST(MeaningKept, ANumberSaidInTwoHalvesIsAPriceWhereTheAnswerWritesIt) {
    check({
        {"en", "it costs forty nine ninety nine", "It costs $49.99.", true},
        {"en", "it costs forty nine ninety nine", "It costs 49.99.", true},
        {"en", "it costs forty nine ninety nine dollars", "It costs $49.99.", true},
        {"en", "the wall fell in nineteen eighty nine", "The wall fell in 1989.", true},
        // Another price, a number not said in halves, another currency.
        {"en", "it costs forty nine ninety nine", "It costs $49.95.", false},
        {"en", "it costs forty nine ninety nine", "It costs $99.49.", false},
        {"en", "it costs four thousand nine hundred ninety nine", "It costs $49.99.", false},
        {"en", "it costs forty nine ninety nine euros", "It costs $49.99.", false},
    });
}

// A file name, host or version said with "dot" and written with the dot it names; a dot
// written where nothing was said for it. "dot" left out with nothing written for it, or
// another name written, is not what was said.
TEST(MeaningKept, ADotSaidBetweenWordsIsTheDotWritten) {
    check({
        {"en", "the file is called config dot yaml", "The file is called config.yaml.", true},
        {"en", "go to example dot com for the docs", "Go to example.com for the docs.", true},
        {"en", "we upgraded to version two dot one", "We upgraded to version 2.1.", true},
        {"en", "open the dot env file", "Open the .env file.", true},
        {"en", "the server runs on node js", "The server runs on Node.js.", true},
        {"en", "she put a red dot on the map", "She put a red dot on the map.", true},
        {"en", "we meet at 9 a.m. in the lobby", "We meet at 9 AM in the lobby.", true},
        {"en", "we meet at nine a m in the lobby", "We meet at 9 a.m. in the lobby.", true},
        {"en", "the U.S. team won", "The US team won.", true},
        {"en", "the file is called config dot yaml", "The file is called config yaml.", false},
        {"en", "the file is called config dot yaml", "The file is called config.json.", false},
        {"en", "we upgraded to version two dot one", "We upgraded to version 2.2.", false},
        {"en", "we upgraded to version two dot one", "We upgraded to version 21.", false},
    });
}

// Numbers, units, money and dates written another way, from
// tests/fixtures/refine_edits/numbers.tsv: in each language a run may be in, and in a run that
// knows no language ("auto"). Prints, by language and mode, how many good edits were kept and
// bad ones refused.
TEST(MeaningKept, ANumberWrittenAnotherWayIsKeptInEveryLanguageAndAChangedOneRefused) {
    const auto path =
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/fixtures/refine_edits/numbers.tsv";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    struct Count {
        std::size_t kept = 0, keep = 0, refused = 0, refuse = 0;
    };
    std::map<std::string, Count> counts;
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line.front() == '#')
            continue;
        // spoken, run, keep|refuse, heard, refined
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        ASSERT_TRUE(f.size() == 5 && (f[2] == "keep" || f[2] == "refuse")) << n << ": " << line;
        const bool keep = f[2] == "keep";
        const auto vocabulary = sr::vocabulary_for(f[1], {});
        const std::vector<SubtitleWord> words = heard_words(f[3], f[0] == "zh");
        for (const bool audio : {false, true}) {
            const Written w =
                audio ? audio_mode(words, f[4], *vocabulary) : text_mode(words, f[4], *vocabulary);
            const bool kept = w.text == f[4] && w.restored == 0;
            Count& c = counts[f[0] + (audio ? " audio" : " text")];
            (keep ? c.keep : c.refuse) += 1;
            (keep ? c.kept : c.refused) += kept == keep ? 1 : 0;
            EXPECT_EQ(kept, keep) << "line " << n << " (" << f[1] << ", "
                                  << (audio ? "audio" : "text") << "): " << f[3] << " -> " << f[4];
        }
    }
    for (const auto& [what, c] : counts) {
        std::cout << what << ": " << c.kept << " of " << c.keep << " good edits kept, " << c.refused
                  << " of " << c.refuse << " bad ones refused\n";
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
