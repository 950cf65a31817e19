// Holding refined cues to their words: which refinements keep a cue (fixed punctuation,
// casing, mishearings, glossary terms) and which give its words back (blank, halved, another
// language, a neighbour's words, JSON left by a repair), then every answer shape checked word
// by word: each first-pass word written once, in order, and no cue past the split limits.

#include "commands/subtitle_refine/cue_fidelity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "commands/subtitle_refine/answer_parsing.h"
#include "support/refined_talks.h"
#include "utils/encoding.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;
using sr::SubtitleSegment;
using sr::SubtitleWord;
using sr::WordIndexedSegment;

constexpr std::string_view kSpeech =
    "so we started the project last year because the old system kept failing every night and "
    "nobody could tell us why it happened until one engineer looked at the logs and found "
    "that a single backup job was filling the disk before the reports ran at midnight";

// The speech's words, 0.5 s apart, each 0.4 s long.
std::vector<SubtitleWord> speech_words() {
    std::vector<SubtitleWord> words;
    std::istringstream in{std::string(kSpeech)};
    std::string w;
    for (double t = 0.0; in >> w; t += 0.5)
        words.push_back({w, t, t + 0.4});
    return words;
}

std::string lower_letters_word(std::string_view w) {
    std::string out;
    for (const char c : w) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// The cues' words, lower case without punctuation, in order.
std::vector<std::string> written_words(const std::vector<SubtitleSegment>& cues) {
    std::vector<std::string> out;
    for (const SubtitleSegment& cue : cues) {
        std::istringstream in(cue.text);
        std::string w;
        while (in >> w) {
            if (std::string l = lower_letters_word(w); !l.empty())
                out.push_back(std::move(l));
        }
    }
    return out;
}

std::vector<std::string> first_pass_words(const std::vector<SubtitleWord>& words) {
    std::vector<std::string> out;
    for (const SubtitleWord& w : words)
        out.push_back(lower_letters_word(w.word));
    return out;
}

std::string words_text(const std::vector<SubtitleWord>& words, std::size_t a, std::size_t b) {
    std::string out;
    for (std::size_t k = a; k <= b; ++k)
        out += (out.empty() ? "" : " ") + words[k].word;
    return out;
}

void expect_within_split_limits(const std::vector<SubtitleSegment>& cues) {
    for (const SubtitleSegment& cue : cues) {
        EXPECT_LE(cue.end - cue.start, 5.0 + 1e-9) << cue.text;
        EXPECT_LE(cue.text.size(), 50u) << cue.text;
        EXPECT_LE(cue.start, cue.end) << cue.text;
    }
}

bool holds(std::string_view refined, std::string_view first_pass) {
    return sr::cue_fidelity(refined, first_pass).holds;
}

std::string utf8(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s)
        utils::append_utf8(out, c);
    return out;
}

std::string tokens_of(std::string_view text) {
    std::string out;
    for (const std::u32string& t : sr::token_texts(sr::cue_tokens(text)))
        out += (out.empty() ? "" : " ") + utf8(t);
    return out;
}

TEST(CueTokens, SpeechAndItsWrittenFormsReadAlike) {
    // Each pair: what was heard, and what a refiner writes for it.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"revenue grew twenty five percent", "Revenue grew 25%."},
        {"forty nine dollars", "$49"},
        {"at nine thirty", "at 9:30"},
        {"at nine o'clock", "at 9:00"},
        {"two point three", "2.3"},
        {"three hundred thousand", "300,000"},
        {"two thousand and nineteen", "2019"},
        {"twenty nineteen", "2019"},
        {"ninety nine percent", "99%"},
        {"two point three million", "2.3 million"},
        {"the twenty first century", "the 21st century"},
        {"one hundred and five", "105"},
        {"I am not sure it will work", "I'm not sure it'll work"},
        {"we can not", "We can't."},
        {"ＨＥＬＬＯ， ｗｏｒｌｄ", "Hello, world"},
        {"四万", "4万"},
        {"百分之二十五", "25%"},
        {"二零一九年", "2019年"},
        {"三点五", "3.5"},
    };
    for (const auto& [heard, written] : cases) {
        SCOPED_TRACE(std::string(heard) + " / " + std::string(written));
        EXPECT_EQ(tokens_of(heard), tokens_of(written));
    }
    EXPECT_EQ(tokens_of("and uh you know it worked"), "and uh you know it worked");
    const sr::CueTokens hesitant = sr::cue_tokens("and uh you know it it worked");
    std::string fillers;
    for (const sr::CueToken& t : hesitant.tokens)
        fillers.push_back(t.filler ? 'f' : '.');
    EXPECT_EQ(fillers, ".fff.f.");
}

TEST(CueTokens, ASignNoNumberCameForIsReadLastAndSaysSo) {
    const struct {
        std::string_view text;
        std::string_view tokens;
        bool waits;
    } cases[] = {
        {"$49 a month", "#49 $ a month", false},
        {"$ 49 for it", "#49 $ for it", false},
        {"$49dollars for it", "49dollars for it $", true},
        {"€49euros for it", "49euros for it €", true},
        {"$ for it", "$ for it", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        sr::CueTokens read;
        bool waits = !c.waits;
        sr::english_vocabulary().tokenize(c.text, read, &waits);
        EXPECT_EQ(tokens_of(c.text), c.tokens);
        EXPECT_EQ(waits, c.waits);
    }
}

// Every field of every token, for comparing two readings of one text.
std::string token_fields(const sr::CueTokens& t) {
    std::string out;
    for (const sr::CueToken& k : t.tokens) {
        out += utf8(std::u32string(t.letters_of(k))) + "|" + std::to_string(k.key) + "|" +
               std::to_string(k.weight) + "|" + std::to_string(k.letters_from) + "-" +
               std::to_string(k.letters_to) + "@" + std::to_string(k.source) +
               (k.filler ? "f" : "") + (k.term ? "t" : "") + " ";
    }
    return out;
}

TEST(CueTokens, AsciiTextReadsFromItsBytesAsTheUnicodeReadingReadsIt) {
    const std::vector<std::string_view> cases = {
        "",
        " ",
        " \t\n ",
        "...",
        "!?",
        "'",
        "''",
        "a''b",
        "a'",
        "'a",
        "x'5",
        "5'x",
        "I'm",
        "it'll",
        "I'M SURE IT'LL",
        "can't",
        "Won't",
        "let's",
        "gonna",
        "Cannot",
        "o'clock",
        "rock'n'roll",
        "dogs' bones",
        "well-known e-mail",
        "Hello, World!",
        "ABC abc AbC",
        "25%",
        "99 %",
        "%5",
        "$49",
        "$ 49",
        "$",
        "$$5",
        "$%5",
        "5$",
        "costs $49.",
        "9:30",
        "9:00",
        "10:05:00",
        "9:",
        ":30",
        "a9:3B",
        "2.3",
        "1.",
        ",5",
        "300,000",
        "1,5",
        "1,2,3",
        "3.14.15",
        "21st",
        "2nd 3rd 4th",
        "1234567890123456",
        "1000000000000000000000",
        "twenty five",
        "three hundred thousand",
        "one hundred and five",
        "twenty nineteen",
        "two point three",
        "forty nine dollars",
        "per cent",
        "percent",
        "and uh you know it",
        "I mean um UHM hmm mhm er",
        "the the",
        "open ai OpenAI SQLite sequel light",
        "Revenue grew 25% this year.",
        "The call starts at 9:30 tomorrow.",
        "\x7f\x01",
        "-3",
        "it was -3 out",
        "3-4",
        "x-3",
        "--3",
        "5kg",
        "200ms",
        "60km/h",
        "1990s",
        "1/3",
        "24/7",
        "3/4/2024",
        "1/",
        "half past nine",
        "a quarter to ten",
        "twenty past one",
        "the third of march",
        "March 3rd",
        "a hundred and twenty eight",
        "one and a half million dollars",
        "half a million",
        "minus three degrees",
        // Contractions written out from their bytes, and those left to the run of words:
        // written out whole, no ending, another apostrophe, digits, a part that a reading
        // takes, too long; next to hesitations, numbers, signs, idioms and a term.
        "they're",
        "THEY'RE here",
        "we've",
        "you'd",
        "isn't",
        "doesn't",
        "I'd",
        "she'll",
        "CAN'T",
        "shan't",
        "won't",
        "Let's go",
        "o'clock",
        "o'clocks",
        "ain't",
        "n't",
        "x't",
        "o're",
        "we'd've",
        "o'neil",
        "ma'am",
        "y'all",
        "'tis",
        "90's",
        "5's",
        "b2's",
        "one's",
        "twenty's",
        "dollar's",
        "hour's",
        "march's",
        "half's",
        "per'd",
        "abcdefghijklmnopqrstuvwxyzabcdef's",
        "abcdefghijklmnopqrstuvwxyzabcde's",
        "uh's",
        "um'll",
        "it's it's",
        "you're you know",
        "I'm I mean it",
        "twenty it's",
        "five don't go",
        "$ it's 5",
        "$49 it's",
        "it's 25%",
        "it's half past nine",
        "half past nine's",
        "the third of march's",
        "a quarter's",
        "it's -3",
        "SQLite's",
        // A word no reading starts at, alone or after a run that may take it in.
        "and",
        "And so",
        "and five",
        "and a half",
        "so and and",
        "twenty and five",
        "one thousand and one",
        "$ and 5",
        "per and cent",
        "and per cent",
        "five and",
        "und zwanzig",
        "zwanzig und",
        "and cannot",
        // Not ASCII: read the general way by both.
        "我们用Kubernetes部署",
        "公司去年收入增长了25%。",
        "café naïve",
        "Straße",
        "e\u0301",
        "ＡＢＣ１２３",
        "it\u2019ll",
    };
    const sr::TokenVocabulary glossary("en", {"open ai", "SQLite"});
    const sr::TokenVocabulary german("de");
    for (const sr::TokenVocabulary* vocabulary : {&sr::english_vocabulary(), &glossary, &german}) {
        for (const std::string_view text : cases) {
            SCOPED_TRACE(std::string(text));
            // After tokens already there, as a hold appends a cue's.
            sr::CueTokens bytes;
            sr::CueTokens general;
            vocabulary->tokenize("so ", bytes);
            vocabulary->tokenize_unicode("so ", general);
            vocabulary->tokenize(text, bytes);
            vocabulary->tokenize_unicode(text, general);
            EXPECT_EQ(token_fields(bytes), token_fields(general));
            EXPECT_EQ(bytes.letters, general.letters);
        }
    }
    // A Latin run among CJK characters is the token it is alone.
    const sr::CueTokens mixed = sr::cue_tokens("我们用Kubernetes部署");
    const sr::CueTokens alone = sr::cue_tokens("Kubernetes");
    ASSERT_EQ(alone.tokens.size(), 1u);
    EXPECT_TRUE(std::any_of(mixed.tokens.begin(), mixed.tokens.end(),
                            [&](const sr::CueToken& t) { return t.key == alone.tokens[0].key; }));
}

TEST(CueFidelity, LettersAreFoldedAcrossScriptsAndKeptApart) {
    const std::vector<std::pair<std::string_view, std::u32string_view>> cases = {
        {"So, I THINK -- we'd go!", U"soithinkwedgo"},
        {"", U""},
        {" ,.!? ", U""},
        {"Straße ÉCOLE 42", U"straßeécole42"},
        {"İstanbul", U"i\u0307stanbul"},
        {"AÉBÇC", U"aébçc"},
        {"今天天气很好，我们去公园。", U"今天天气很好我们去公园"},
        {"Ünïcödé, then ASCII again and ÉND", U"ünïcödéthenasciiagainandénd"},
    };
    for (const auto& [text, letters] : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(sr::normalised_letters(text) == letters);
    }
}

// Real refinements, as the prompts ask for them, and the broken shapes: the table the
// thresholds come from (cue_fidelity.h).
TEST(CueFidelity, RealRefinementsPassAndLostOrForeignTextsFail) {
    struct Case {
        std::string_view name;
        std::string_view first_pass;
        std::string_view refined;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"spelt percent in digits", "revenue grew twenty five percent this year",
         "Revenue grew 25% this year.", true},
        {"dollars", "it costs forty nine dollars a month", "It costs $49 a month.", true},
        // The sign waits to the text's end: it is read after the words the cue ends with.
        {"a sign no number came for", "we paid forty nine dollars for a ticket",
         "We paid $49dollars for the ticket.", true},
        {"a sign of another script no number came for", "we paid forty nine euros for a ticket",
         "We paid €49euros for the ticket.", true},
        {"a time", "the call starts at nine thirty", "The call starts at 9:30.", true},
        {"a decimal", "latency dropped to two point three seconds",
         "Latency dropped to 2.3 seconds.", true},
        {"a large number", "we have three hundred thousand users", "We have 300,000 users.", true},
        {"a year", "back in twenty nineteen we started", "Back in 2019, we started.", true},
        {"a short cue respelt whole", "sequel light", "SQLite", true},
        {"a term respelt in a short cue", "cuber nettis", "Kubernetes", true},
        {"contractions and a dropped word", "I am not sure that it will work",
         "I'm not sure it'll work.", true},
        {"hesitations dropped", "and uh you know it just worked", "And it just worked.", true},
        {"two mishearings fixed in a sentence",
         "we wrote the sequel light driver in rust last knight",
         "We wrote the SQLite driver in Rust last night.", true},
        {"Chinese numerals in digits", "我们有四万个用户", "我们有4万个用户。", true},
        {"Chinese homophone fixed", "他们在在线上开会的时侯说了", "他们在线上开会的时候说了。",
         true},
        {"Chinese term in Latin letters", "我们用库伯内提斯部署服务", "我们用Kubernetes部署服务。",
         true},
        {"Chinese cut to a part", "我们用库伯内提斯部署服务", "我们用", false},
        {"Chinese cut inside a term it writes in Latin letters", "我们用库伯内提斯部署服务",
         "我们用Kubern", false},
        {"Chinese term in Latin letters, the sentence's end left as heard", "我们用色扣来特存数据",
         "我们用SQLite存数据。", true},
        {"Chinese translated", "我们用库伯内提斯部署服务", "We deploy services with Kubernetes.",
         false},

        {"punctuation and casing", "so i think we should go to the store",
         "So, I think we should go to the store.", true},
        {"glossary term respelt", "we deploy it with cuber nettis every week",
         "We deploy it with Kubernetes every week.", true},
        {"glossary term joined", "the open ai api was down", "The OpenAI API was down.", true},
        {"misheard word fixed", "their going to be late again", "They're going to be late again.",
         true},
        {"fillers dropped", "um so uh we started the project last year",
         "So we started the project last year.", true},
        {"one short word fixed", "their", "there", true},
        {"Chinese punctuation", "今天天气很好我们去公园", "今天天气很好，我们去公园。", true},
        {"empty", "so i think we should go to the store", "", false},
        {"blank", "so i think we should go to the store", " \u3000 ", false},
        {"halved", "so i think we should go to the store", "So I think we", false},
        {"a closing phrase dropped", "we packed boxes of letters for nearly an hour",
         "We packed boxes of letters.", false},
        {"an opening and an inner phrase dropped", "well honestly we were not ready at all",
         "We were ready at all.", false},
        {"a negation replaced by an unlike word", "we did not approve the budget",
         "We approved the budget.", false},
        {"misheard words fixed in two places", "he said the data base was in post gress",
         "He said the database was in Postgres.", true},
        {"the common words in German", "the morning train explains a basket of apples",
         "die Morgen Zug explains ein basket von apples", false},
        {"a sentence in German held by names", "margaret ellison describes forty two careful notes",
         "Margaret Ellison beschreibt zweiundvierzig sorgfältige Notizen.", false},
        {"another language", "the meeting starts at nine tomorrow morning",
         "Das Treffen beginnt morgen früh um neun.", false},
        {"the next cue's words added", "the old system kept failing",
         "The old system kept failing every night and nobody could tell us why.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holds(c.refined, c.first_pass), c.holds);
        // The text path reads only what a cue's text and its words do not share as they stand
        // at their ends: it judges the cue as the reading of the whole does.
        std::vector<SubtitleWord> words;
        std::istringstream in{std::string(c.first_pass)};
        for (std::string w; in >> w;) {
            const double t = 0.3 * static_cast<double>(words.size());
            words.push_back({w, t, t + 0.25});
        }
        const std::uint64_t last = words.size() - 1;
        const sr::HeldCues held = sr::hold_indexed_cues(
            {WordIndexedSegment{0, last, std::string(c.refined)}}, words, 0, last);
        // Written whole as the model wrote it, or whole as the first pass did.
        EXPECT_EQ(held.restored_words == 0, c.holds);
        std::string written;
        for (const SubtitleSegment& cue : held.cues)
            written += (written.empty() ? "" : " ") + cue.text;
        EXPECT_EQ(written, c.holds ? std::string(c.refined) : std::string(c.first_pass));
    }
}

// Each threshold met exactly holds, and a letter past it fails (weights are letters): the shares
// are weighed against the thresholds as they are written, ties included.
TEST(CueFidelity, AShareExactlyAtItsThresholdHolds) {
    struct Case {
        std::string_view name;
        std::string_view first_pass;
        std::string_view refined;
        double kept;
        double added;
        double anchored;
        bool holds;
    };
    const std::vector<Case> cases = {
        // Whatever share it leaves, a content word left out fails its cue.
        {"kept 14 of 20", "abcdefghijklmn opqrst", "abcdefghijklmn", 0.7, 0.0, 0.7, false},
        {"kept 13 of 20", "abcdefghijklm opqrstu", "abcdefghijklm", 0.65, 0.0, 0.65, false},
        {"added 8 of 20", "abcdefghijkl", "abcdefghijkl mnopqrst", 1.0, 0.4, 1.0, true},
        {"added 9 of 21", "abcdefghijkl", "abcdefghijkl mnopqrstu", 1.0, 9.0 / 21, 1.0, false},
        {"anchored 4 of 16", "abcd efgh ijkl mnop", "abcd efgi ijkm mnoq", 1.0, 0.0, 0.25, true},
        {"anchored 3 of 15", "abc efgh ijkl mnop", "abc efgi ijkm mnoq", 1.0, 0.0, 0.2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sr::CueFidelity f = sr::cue_fidelity(c.refined, c.first_pass);
        EXPECT_DOUBLE_EQ(f.kept, c.kept);
        EXPECT_DOUBLE_EQ(f.added, c.added);
        EXPECT_DOUBLE_EQ(f.anchored, c.anchored);
        EXPECT_EQ(f.holds, c.holds);
    }
}

// `refined` held on the text path as the one cue of `first_pass`'s words, 0.3 s apart: words
// between blanks, or a character a word where the first pass is not ASCII (Chinese).
sr::HeldCues held_as_one_cue(std::string_view first_pass, std::string_view refined) {
    std::vector<SubtitleWord> words;
    const auto add = [&](std::string w) {
        const double t = 0.3 * static_cast<double>(words.size());
        words.push_back({std::move(w), t, t + 0.25});
    };
    if (static_cast<unsigned char>(first_pass.front()) >= 0x80) {
        for (const char32_t ch : sr::normalised_letters(first_pass))
            add(utf8(std::u32string(1, ch)));
    } else {
        std::istringstream in{std::string(first_pass)};
        for (std::string w; in >> w;)
            add(w);
    }
    const std::uint64_t last = words.size() - 1;
    return sr::hold_indexed_cues({WordIndexedSegment{0, last, std::string(refined)}}, words, 0,
                                 last);
}

// A time's tokens are both read from its first word ("ten past three" as 3:10, from "ten"): a
// text that drops the hour after it at a chunk's first word leaves no run of words to put the
// hour back by, and the line is written from the first pass.
TEST(CueFidelity, AnHourDroppedFromATimeAtTheChunksStartIsWrittenFromTheFirstPass) {
    for (const std::string_view refined :
         {"Ten past, we met at the station.", "Ten past we met at the station."}) {
        SCOPED_TRACE(refined);
        const sr::HeldCues held = held_as_one_cue("ten past three we met at the station", refined);
        EXPECT_EQ(held.restored_words, 8U);
        ASSERT_EQ(held.cues.size(), 1U);
        EXPECT_EQ(held.cues[0].text, "ten past three we met at the station");
    }
}

// A first pass refined as one cue, and whether the hold writes the refined text as it stands.
struct KeptOrNot {
    std::string_view first_pass;
    std::string_view refined;
    bool kept;
};

bool kept_as_refined(std::string_view first_pass, std::string_view refined) {
    const sr::HeldCues held = held_as_one_cue(first_pass, refined);
    return held.restored_words == 0 && held.cues.size() == 1 && held.cues[0].text == refined;
}

// Edits a good refiner makes to sentences the rules above were not drawn from: each is kept
// as written, whole, on the text path too (Chinese heard a character a word).
// A text whose letters are its words' is kept without being read into tokens; whatever lies
// between the words (a NUL left in a repaired answer among them) is passed over, and nothing
// after them is taken for their end.
TEST(CueFidelity, ACueSpellingItsWordsIsKeptWhateverLiesBetweenThem) {
    using namespace std::string_view_literals;
    constexpr std::string_view kHeard = "the old system kept failing every night";
    const std::vector<KeptOrNot> cases = {
        {kHeard, "The old system -- kept failing, every night!", true},
        {kHeard, "The old\0 system kept failing every night.\0"sv, true},
        {kHeard, "\0\0The old system kept failing every night"sv, true},
        // Short words where the text ends, in either case.
        {"so we did it", "So we did IT", true},
        {"we got a", "WE got A", true},
        {kHeard, "The old system kept failing every night.\0 And nobody could tell us why."sv,
         false},
        {kHeard, "The old system kept failing\0 every\0night and day and nobody knew why."sv,
         false},
    };
    for (const KeptOrNot& c : cases) {
        SCOPED_TRACE(std::string(c.refined));
        EXPECT_EQ(kept_as_refined(c.first_pass, c.refined), c.kept);
    }
}

TEST(CueFidelity, FreshEditsOfSpeechAreKeptAsWritten) {
    struct Case {
        std::string_view first_pass;
        std::string_view refined;
    };
    const std::vector<Case> cases = {
        {"i think we should um push the release to friday",
         "I think we should push the release to Friday."},
        {"we hired three new engineers last month", "We hired 3 new engineers last month."},
        {"she's gonna present the results tomorrow",
         "She's going to present the results tomorrow."},
        {"it took about forty five minutes to deploy", "It took about 45 minutes to deploy."},
        {"the meeting is at ten thirty", "The meeting is at 10:30."},
        {"we're using react and type script", "We're using React and TypeScript."},
        {"i i don't know what happened", "I don't know what happened."},
        {"they were going to they were going to cancel it", "They were going to cancel it."},
        {"and uh they were going to they were going to cancel it",
         "And they were going to cancel it."},
        {"um I think I think we should ship it", "I think we should ship it."},
        {"i think their going to their going to like it", "I think they're going to like it."},
        {"uh the the meeting starts at noon", "The meeting starts at noon."},
        {"go home go home now please", "Go home now please."},
        {"it is it is a long way home", "It is a long way home."},
        {"there was a bug in the java script code", "There was a bug in the JavaScript code."},
        {"you know the latency went up by fifty percent", "The latency went up by 50%."},
        {"we spent two thousand dollars on servers", "We spent $2,000 on servers."},
        {"the file was about three point five gigabytes", "The file was about 3.5 GB."},
        {"he works at goggle in mountain view", "He works at Google in Mountain View."},
        {"its a really big problem", "It's a really big problem."},
        {"twelve hundred people signed up", "1,200 people signed up."},
        {"the box weighs five kilograms", "The box weighs 5 kg."},
        {"the page loads in two hundred milliseconds", "The page loads in 200 ms."},
        {"我们的用户增长了百分之三十", "我们的用户增长了30%。"},
        {"就是说这个方案不行", "这个方案不行。"},
        {"那个我们明天再讨论", "我们明天再讨论。"},
        {"我买了两个苹果", "我买了2个苹果。"},
        {"他在二零二零年加入公司", "他在2020年加入公司。"},
        {"我们用派森写后端", "我们用Python写后端。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_pass);
        EXPECT_TRUE(holds(c.refined, c.first_pass));
        const sr::HeldCues held = held_as_one_cue(c.first_pass, c.refined);
        EXPECT_EQ(held.restored_words, 0U);
        ASSERT_EQ(held.cues.size(), 1U);
        EXPECT_EQ(held.cues[0].text, c.refined);
    }
}

// A phrase begun again across the words a line shares with its first pass at its ends is told
// by the reading of the whole line, whatever lies between the shared words (blanks, dashes, an
// ellipsis) and wherever a hesitation pair stands; a line that really dropped a content word
// after the restart is written from the first pass, whole.
TEST(CueFidelity, APhraseBegunAgainAcrossTheSharedWordsIsReadAsTheWholeLineReads) {
    struct Case {
        std::string_view first_pass;
        std::string_view refined;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"we were we were late", "We were late.", true},
        {"we were we were late", "We were  ... late", true},
        {"we were we were late", "We were late\u2026", true},
        {"they were going to they were going to cancel it", "They were going to -- cancel it!",
         true},
        {"so you know we were we were late", "So you know, we were late.", true},
        {"i mean we were we were late", "I mean we were late.", true},
        {"uh we were we were late", "Uh, we were late.", true},
        {"the the cat sat the cat sat down", "The cat sat down.", true},
        {"we were we were very late", "We were late.", false},
        {"we were we were really really late", "We were late.", true},
        // A number written for plain words ("noon" as 12), after a restart or a word dropped.
        {"we were we were late at noon", "We were late at 12.", true},
        {"we were we were very late at noon", "We were late at 12.", false},
        {"we met them at noon today", "We met at 12 today.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refined);
        const sr::HeldCues held = held_as_one_cue(c.first_pass, c.refined);
        EXPECT_EQ(held.restored_words == 0, c.kept);
        ASSERT_EQ(held.cues.size(), 1U);
        EXPECT_EQ(held.cues[0].text, c.kept ? c.refined : c.first_pass);
    }
}

// Chinese heard a character a word, held on the text path: a word respelt in characters of
// its sound is kept as written, while a negation dropped, added or turned into an unlike word
// is never written as the refiner put it.
TEST(CueFidelity, ChineseRespeltBySoundIsKeptAndANegationChangedIsNot) {
    const std::vector<KeptOrNot> cases = {
        {"我们明天在见", "我们明天再见。", true},
        {"这件事做的很好", "这件事做得很好。", true},
        {"他的工做很忙", "他的工作很忙。", true},
        {"你因该早点休息", "你应该早点休息。", true},
        {"我们请了王小明老师来讲课", "我们请了王晓明老师来讲课。", true},
        {"这些问题需要技时处理", "这些问题需要及时处理。", true},
        {"那个我们先吃饭吧", "我们先吃饭吧。", true},
        {"就是说价格太高了", "价格太高了。", true},
        // A negation misheard as a character of its sound is put right.
        {"这个办法行部通", "这个办法行不通。", true},
        {"我今天美带钥匙", "我今天没带钥匙。", true},
        {"我不喜欢这个设计", "我喜欢这个设计。", false},
        {"他昨天没来开会", "他昨天来开会了。", false},
        {"我们同意这个方案", "我们不同意这个方案。", false},
        {"这是我的电脑", "这不是我的电脑。", false},
        {"你可以进去看看", "你不能进去看看。", false},
        {"测试已经通过了", "测试还没有通过。", false},
        {"他明天会来", "他明天不会来。", false},
        {"新版本已经发布了", "新版本还没有发布。", false},
    };
    for (const KeptOrNot& c : cases) {
        SCOPED_TRACE(c.refined);
        EXPECT_EQ(kept_as_refined(c.first_pass, c.refined), c.kept);
    }
}

// "not" or "never" written where nothing was said is the opposite of what was said, however
// short; a negation that was said keeps its cue in any of its spellings.
TEST(CueFidelity, AnEnglishNegationAddedFailsItsCueAndOneSaidIsKept) {
    const std::vector<KeptOrNot> cases = {
        {"the build is ready for review", "The build is not ready for review.", false},
        {"we can ship it on friday", "We cannot ship it on Friday.", false},
        {"she was at the meeting", "She was never at the meeting.", false},
        {"they approved the budget", "They didn't approve the budget.", false},
        {"we do not ship on fridays", "We don't ship on Fridays.", true},
        {"i cant make it tomorrow", "I can't make it tomorrow.", true},
        {"um she has never been to berlin", "She has never been to Berlin.", true},
        {"it is not not what i meant", "It is not what I meant.", true},
    };
    for (const KeptOrNot& c : cases) {
        SCOPED_TRACE(c.refined);
        EXPECT_EQ(kept_as_refined(c.first_pass, c.refined), c.kept);
    }
}

WordIndexedSegment cue(std::uint64_t a, std::uint64_t b, std::string text) {
    return {a, b, std::move(text)};
}

// A cue timed by one short word is shown long enough to be read: into the free time after
// it, or else joined to a neighbour it fits with.
TEST(CueFidelity, AShortCueIsLengthenedIntoFreeTimeOrJoinedToANeighbour) {
    struct Case {
        std::string name;
        double next_start;  // of the word after "room" (3.0-3.2)
        std::vector<std::tuple<double, double, std::string>> written;
    };
    const std::vector<Case> cases = {
        {"free time after it",
         5.0,
         {{0.0, 0.9, "We went down."}, {3.0, 3.0 + 5.0 / 6.0, "Room."}, {5.0, 5.6, "Then left."}}},
        {"a little free time",
         3.6,
         {{0.0, 0.9, "We went down."}, {3.0, 3.6, "Room."}, {3.6, 4.2, "Then left."}}},
        {"no time to lengthen it into",
         3.3,
         {{0.0, 3.3, "We went down. Room."}, {3.3, 3.9, "Then left."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SubtitleWord> words = {{"we", 0.0, 0.3},
                                                 {"went", 0.3, 0.6},
                                                 {"down", 0.6, 0.9},
                                                 {"room", 3.0, 3.2},
                                                 {"then", c.next_start, c.next_start + 0.3},
                                                 {"left", c.next_start + 0.3, c.next_start + 0.6}};
        const sr::HeldCues held = sr::hold_indexed_cues(
            {cue(0, 2, "We went down."), cue(3, 3, "Room."), cue(4, 5, "Then left.")}, words, 0, 5);
        std::vector<std::tuple<double, double, std::string>> written;
        for (const SubtitleSegment& s : held.cues)
            written.emplace_back(s.start, s.end, s.text);
        ASSERT_EQ(written.size(), c.written.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_DOUBLE_EQ(std::get<0>(written[i]), std::get<0>(c.written[i]));
            EXPECT_DOUBLE_EQ(std::get<1>(written[i]), std::get<1>(c.written[i]));
            EXPECT_EQ(std::get<2>(written[i]), std::get<2>(c.written[i]));
        }
    }
}

// The well-behaved answer: cues of four words with their own text.
std::vector<WordIndexedSegment> faithful(const std::vector<SubtitleWord>& words) {
    std::vector<WordIndexedSegment> out;
    for (std::size_t a = 0; a < words.size(); a += 4) {
        const std::size_t b = std::min(a + 3, words.size() - 1);
        out.push_back(cue(a, b, words_text(words, a, b)));
    }
    return out;
}

TEST(CueFidelity, EveryTextPathShapeWritesEachWordOnceInOrder) {
    const std::vector<SubtitleWord> words = speech_words();
    const std::uint64_t last = words.size() - 1;
    using Shape = std::function<std::vector<WordIndexedSegment>(std::vector<WordIndexedSegment>)>;
    struct Case {
        std::string_view name;
        Shape shape;
        bool failed_attempt;
    };
    const std::vector<Case> cases = {
        {"faithful", [](auto cues) { return cues; }, false},
        {"every 5th cue twice",
         [](auto cues) {
             std::vector<WordIndexedSegment> out;
             for (std::size_t i = 0; i < cues.size(); ++i) {
                 out.push_back(cues[i]);
                 if (i % 5 == 4)
                     out.push_back(cues[i]);
             }
             return out;
         },
         false},
        {"ranges start one word early, restating it",
         [&](auto cues) {
             for (std::size_t i = 1; i < cues.size(); ++i) {
                 --cues[i].word_start;
                 cues[i].text = words_text(words, cues[i].word_start, cues[i].word_end);
             }
             return cues;
         },
         false},
        {"ranges start one word early, text without it",
         [](auto cues) {
             for (std::size_t i = 1; i < cues.size(); ++i)
                 --cues[i].word_start;
             return cues;
         },
         false},
        {"every 5th cue left out",
         [](auto cues) {
             std::vector<WordIndexedSegment> out;
             for (std::size_t i = 0; i < cues.size(); ++i) {
                 if (i % 5 != 4)
                     out.push_back(cues[i]);
             }
             return out;
         },
         false},
        {"empty texts",
         [](auto cues) {
             for (auto& c : cues)
                 c.text = "";
             return cues;
         },
         true},
        {"halved texts",
         [&](auto cues) {
             for (auto& c : cues)
                 c.text = words_text(words, c.word_start, c.word_start + 1);
             return cues;
         },
         true},
        {"another language",
         [](auto cues) {
             for (auto& c : cues)
                 c.text = "Das wurde so nicht gesagt.";
             return cues;
         },
         true},
        {"four cues joined",
         [](auto cues) {
             std::vector<WordIndexedSegment> out;
             for (std::size_t i = 0; i < cues.size(); i += 4) {
                 WordIndexedSegment joined = cues[i];
                 for (std::size_t j = i + 1; j < std::min(i + 4, cues.size()); ++j) {
                     joined.word_end = cues[j].word_end;
                     joined.text += " " + cues[j].text;
                 }
                 out.push_back(joined);
             }
             return out;
         },
         false},
        {"one cue for everything",
         [&](auto) { return std::vector<WordIndexedSegment>{cue(0, last, std::string(kSpeech))}; },
         false},
        {"reversed order",
         [](auto cues) { return std::vector<WordIndexedSegment>(cues.rbegin(), cues.rend()); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sr::HeldCues held = sr::hold_indexed_cues(c.shape(faithful(words)), words, 0, last);
        EXPECT_EQ(held.failed_attempt(), c.failed_attempt);
        EXPECT_EQ(written_words(held.cues), first_pass_words(words));
        expect_within_split_limits(held.cues);
        for (std::size_t i = 1; i < held.cues.size(); ++i)
            EXPECT_GE(held.cues[i].start, held.cues[i - 1].end) << held.cues[i].text;
    }
}

TEST(CueFidelity, AKeptCueKeepsTheModelsTextAndASplitCutsAtWordGaps) {
    const std::vector<SubtitleWord> words = speech_words();
    std::vector<WordIndexedSegment> cues = faithful(words);
    cues[0].text = "So, we started the";
    cues[1].text = "";                                     // blank: its words come back
    cues.push_back(cue(8, 23, words_text(words, 8, 23)));  // 8 s: split
    cues.erase(cues.begin() + 2, cues.begin() + 6);
    sr::HeldCues held = sr::hold_indexed_cues(cues, words, 0, 27);
    ASSERT_GE(held.cues.size(), 4u);
    EXPECT_EQ(held.cues[0], (SubtitleSegment{0.0, 1.9, "So, we started the"}));
    EXPECT_EQ(held.cues[1], (SubtitleSegment{2.0, 3.9, "project last year because"}));
    EXPECT_EQ(held.restored_words, 4u);
    for (std::size_t i = 2; i + 1 < held.cues.size(); ++i) {
        // Each cut lies in a gap between two words: a word's end, the next word's start.
        const double end = held.cues[i].end;
        EXPECT_NEAR(end * 2.0 - std::floor(end * 2.0), 0.8, 1e-9) << end;
        EXPECT_NEAR(held.cues[i + 1].start - end, 0.1, 1e-9);
    }
}

TEST(CueFidelity, ARestatedNeighbourCountsAsKeptFromTheFirstPassOnlyWhereItIsWritten) {
    const std::vector<SubtitleWord> words = speech_words();
    const std::uint64_t last = words.size() - 1;
    // A cue repeated: the repeat is dropped, and every word keeps the model's text.
    std::vector<WordIndexedSegment> repeated = faithful(words);
    repeated.insert(repeated.begin() + 1, repeated[0]);
    const sr::HeldCues dropped = sr::hold_indexed_cues(repeated, words, 0, last);
    EXPECT_EQ(dropped.dropped_cues, 1u);
    EXPECT_EQ(dropped.restored_words + dropped.filled_words, 0u);
    EXPECT_EQ(written_words(dropped.cues), first_pass_words(words));
    // A cue saying the cue before it over its own words: they are written from the first pass,
    // and counted.
    std::vector<WordIndexedSegment> restating = faithful(words);
    restating[1].text = "So we started the.";
    const sr::HeldCues restored = sr::hold_indexed_cues(restating, words, 0, last);
    EXPECT_EQ(restored.restored_words, 4u);
    ASSERT_GE(restored.cues.size(), 2u);
    EXPECT_EQ(restored.cues[1].text, words_text(words, 4, 7));
    EXPECT_EQ(written_words(restored.cues), first_pass_words(words));
    // An answer whose texts each say the cue before it, its ranges one cue late: each text
    // goes with the words it says, its times theirs, every word once; the words no text says
    // (the last cue's) come from the first pass.
    std::string answer = "[";
    for (std::size_t a = 0; a < words.size(); a += 4) {
        const std::size_t b = std::min<std::size_t>(a + 3, last);
        const std::size_t said = a == 0 ? 0 : a - 4;
        answer += (a == 0 ? "" : ",") + std::string(R"({"word_start":)") + std::to_string(a) +
                  R"(,"word_end":)" + std::to_string(b) + R"(,"text":")" +
                  words_text(words, said, said + 3) + "\"}";
    }
    answer += "]";
    auto parsed = sr::parse_chunk_response(answer, words, 0, last);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(written_words(parsed->segments), first_pass_words(words));
    EXPECT_LT(parsed->restored_words + parsed->filled_words, words.size() / 4);
    ASSERT_GE(parsed->segments.size(), 2u);
    EXPECT_EQ(parsed->segments[1],
              (SubtitleSegment{words[4].start, words[7].end, words_text(words, 4, 7)}));
}

TEST(CueFidelity, AnAnswerCountedFromOneIsShiftedBack) {
    const std::vector<SubtitleWord> words = speech_words();
    std::string answer = "[";
    for (std::size_t a = 0; a < words.size(); a += 4) {
        const std::size_t b = std::min(a + 3, words.size() - 1);
        answer += (a == 0 ? "" : ",") + std::string(R"({"word_start":)") + std::to_string(a + 1) +
                  R"(,"word_end":)" + std::to_string(b + 1) + R"(,"text":")" +
                  words_text(words, a, b) + "\"}";
    }
    answer += "]";
    auto parsed = sr::parse_chunk_response(answer, words, 0, words.size() - 1);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(written_words(parsed->segments), first_pass_words(words));
    EXPECT_EQ(parsed->restored_words, 0u);
    EXPECT_EQ(parsed->segments.front().start, 0.0);
}

TEST(CueFidelity, AnAnswerCountedFromOneAndCutShortIsShiftedBack) {
    // Words 20.. of the speech; the answer counts from 21 and its last cues are missing.
    const std::vector<SubtitleWord> words = speech_words();
    std::string answer = "[";
    for (std::size_t a = 20; a + 3 < 40; a += 4) {
        answer += (a == 20 ? "" : ",") + std::string(R"({"word_start":)") + std::to_string(a + 1) +
                  R"(,"word_end":)" + std::to_string(a + 4) + R"(,"text":")" +
                  words_text(words, a, a + 3) + "\"}";
    }
    answer += "]";
    const std::uint64_t last = words.size() - 1;
    auto parsed = sr::parse_chunk_response(answer, words, 20, last);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const std::vector<SubtitleWord> chunk(words.begin() + 20, words.end());
    EXPECT_EQ(written_words(parsed->segments), first_pass_words(chunk));
    EXPECT_EQ(parsed->restored_words, 0u);
    EXPECT_EQ(parsed->segments.front().start, words[20].start);
    // An answer counted from 0 that leaves its first word out is not shifted.
    const std::string skipping =
        R"([{"word_start":21,"word_end":24,"text":")" + words_text(words, 21, 24) + "\"}]";
    auto kept = sr::parse_chunk_response(skipping, words, 20, last);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(written_words(kept->segments), first_pass_words(chunk));
    EXPECT_EQ(kept->restored_words, 0u);
}

TEST(CueFidelity, AnUnfaithfulAnswerIsAFailedAttempt) {
    const std::vector<SubtitleWord> words = speech_words();
    std::string answer = "[";
    for (std::size_t a = 0; a < words.size(); a += 4) {
        answer += (a == 0 ? "" : ",") + std::string(R"({"word_start":)") + std::to_string(a) +
                  R"(,"word_end":)" + std::to_string(std::min(a + 3, words.size() - 1)) +
                  R"(,"text":"Das wurde so nicht gesagt."})";
    }
    answer += "]";
    auto parsed = sr::parse_chunk_response(answer, words, 0, words.size() - 1);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, sr::kForeignAnswer);
    EXPECT_TRUE(parsed.error().is(ErrorKind::bad_answer));
}

TEST(CueFidelity, ARepairNeverLeavesJsonInASubtitle) {
    // The closing quote of the ninth text is missing: the lenient repair reads the rest of the
    // answer into it.
    const std::vector<SubtitleWord> words = speech_words();
    std::string answer = "[";
    for (std::size_t a = 0; a < 40; a += 4) {
        answer += (a == 0 ? "" : ",") + std::string(R"({"word_start":)") + std::to_string(a) +
                  R"(,"word_end":)" + std::to_string(a + 3) + R"(,"text":")" +
                  words_text(words, a, a + 3) + (a == 32 ? "}" : "\"}");
    }
    answer += "]";
    auto parsed = sr::parse_chunk_response(answer, words, 0, 39);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    for (const SubtitleSegment& c : parsed->segments) {
        EXPECT_EQ(c.text.find('{'), std::string::npos) << c.text;
        EXPECT_EQ(c.text.find("word_start"), std::string::npos) << c.text;
    }
    std::vector<SubtitleWord> first(words.begin(), words.begin() + 40);
    EXPECT_EQ(written_words(parsed->segments), first_pass_words(first));
}

TEST(CueFidelity, TimedCuesAreHeldToTheWordsOfTheirSpan) {
    const std::vector<SubtitleWord> words = speech_words();  // 0 .. 23.9 s
    // The first-pass lines as a faithful audio answer would time them.
    std::vector<SubtitleSegment> faithful_cues;
    for (std::size_t a = 0; a < words.size(); a += 4) {
        const std::size_t b = std::min(a + 3, words.size() - 1);
        faithful_cues.push_back({words[a].start, words[b].end, words_text(words, a, b)});
    }
    using Shape = std::function<std::vector<SubtitleSegment>(std::vector<SubtitleSegment>)>;
    struct Case {
        std::string_view name;
        Shape shape;
        double kept_from;
        std::size_t first_word;  // the first word this chunk writes
        bool failed_attempt;
    };
    const double no_seam = -std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"timed by ear, 0.6 s early or late in turn",
         [](auto cues) {
             for (std::size_t i = 0; i < cues.size(); ++i) {
                 const double by = i % 2 == 0 ? 0.6 : -0.6;
                 cues[i].start += by;
                 cues[i].end += by;
             }
             return cues;
         },
         no_seam, 0, false},
        {"every 4th cue starting 1 s early, over its neighbour",
         [](auto cues) {
             for (std::size_t i = 3; i < cues.size(); i += 4)
                 cues[i].start -= 1.0;
             return cues;
         },
         no_seam, 0, false},
        {"faithful, timed a little off",
         [](auto cues) {
             for (auto& c : cues) {
                 c.start += 0.05;
                 c.end += 0.1;
             }
             return cues;
         },
         no_seam, 0, false},
        {"every 5th cue twice",
         [](auto cues) {
             std::vector<SubtitleSegment> out;
             for (std::size_t i = 0; i < cues.size(); ++i) {
                 out.push_back(cues[i]);
                 if (i % 5 == 4)
                     out.push_back(cues[i]);
             }
             return out;
         },
         no_seam, 0, false},
        {"every 5th cue left out between close neighbours",
         [](auto cues) {
             std::vector<SubtitleSegment> out;
             for (std::size_t i = 0; i < cues.size(); ++i) {
                 if (i % 5 != 4)
                     out.push_back(cues[i]);
             }
             return out;
         },
         no_seam, 0, false},
        {"speech before the chunk's own words restated",
         [](auto cues) {
             cues.insert(cues.begin(), SubtitleSegment{0.0, 3.9, "so we started the project"});
             return cues;
         },
         3.95, 8, false},
        {"halved texts",
         [](auto cues) {
             for (auto& c : cues)
                 c.text = c.text.substr(0, c.text.size() / 2);
             return cues;
         },
         no_seam, 0, true},
        {"another language",
         [](auto cues) {
             for (auto& c : cues)
                 c.text = "Das wurde so nicht gesagt.";
             return cues;
         },
         no_seam, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SubtitleWord> own(words.begin() + static_cast<long>(c.first_word), words.end());
        sr::HeldCues held = sr::hold_timed_cues(c.shape(faithful_cues), own, c.kept_from);
        EXPECT_EQ(held.failed_attempt(), c.failed_attempt);
        if (!c.failed_attempt) {
            EXPECT_EQ(held.restored_words, 0u);
        }
        for (std::size_t i = 1; i < held.cues.size(); ++i)
            EXPECT_GE(held.cues[i].start, held.cues[i - 1].end) << held.cues[i].text;
        EXPECT_EQ(written_words(held.cues), first_pass_words(own));
        expect_within_split_limits(held.cues);
    }
}

TEST(CueFidelity, TimedCuesOutOfTheirWordsOrderWriteEachWordOnce) {
    // Sentences of four words, 1.2 s each; a listening model's cues 0.6 s early or late in
    // turn and every fourth a second earlier still: two pairs of cues come in the wrong order.
    // The texts as the refiner writes them: a full stop where it changes nothing else.
    std::vector<std::pair<std::string, std::string>> talk;
    for (const HeardSentence& s : kChineseTalkSentences) {
        std::string heard(s.heard);
        std::string joined = heard;
        std::erase(joined, ' ');
        talk.emplace_back(heard, s.refined.empty() ? joined + "。" : std::string(s.refined));
    }
    std::vector<SubtitleWord> words;
    std::vector<SubtitleSegment> cues;
    for (std::size_t i = 0; i < talk.size(); ++i) {
        std::istringstream in(talk[i].first);
        const double from = 1.0 + 0.3 * static_cast<double>(words.size());
        for (std::string w; in >> w;) {
            const double t = 1.0 + 0.3 * static_cast<double>(words.size());
            words.push_back({w, t, t + 0.25});
        }
        const double jitter = i % 2 == 0 ? 0.6 : -0.6;
        cues.push_back(
            {from + jitter - (i % 4 == 3 ? 1.0 : 0.0), words.back().end + jitter, talk[i].second});
    }
    sr::HeldCues held = sr::hold_timed_cues(cues, words, -1e9);
    // Each sentence once, in order: as the model wrote it, or as it was heard.
    std::vector<std::string> texts;
    for (const SubtitleSegment& c : held.cues)
        texts.push_back(c.text);
    ASSERT_EQ(texts.size(), talk.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < talk.size(); ++i) {
        std::string heard = talk[i].first;
        std::erase(heard, ' ');
        EXPECT_TRUE(texts[i] == talk[i].second || texts[i] == heard) << texts[i];
        kept += texts[i] == talk[i].second ? 1 : 0;
        if (i > 0) {
            EXPECT_GE(held.cues[i].start, held.cues[i - 1].end) << texts[i];
        }
    }
    // Where two cues come swapped, one of them and its neighbour may give their words back;
    // the rest keep their texts.
    EXPECT_GE(kept, talk.size() / 2);
}

// A talk with respelt terms and a phrase said twice, as a listening model refines it.
struct RespeltSentence {
    std::string_view heard;
    std::string_view refined;
};
constexpr std::array<RespeltSentence, 8> kRespeltTalk = {{
    {"so we looked at the old setup first", "So we looked at the old setup first."},
    {"the model is trained with pie torch", "The model is trained with PyTorch."},
    {"and it runs on eight cards", "And it runs on eight cards."},
    {"they sorted boxes of letters for nearly an hour",
     "They sorted boxes of letters for nearly an hour."},
    {"then we read them for nearly an hour", "Then we read them for nearly an hour."},
    {"we deploy it with cuber nettis every week", "We deploy it with Kubernetes every week."},
    {"the data lives in sequel light on device", "The data lives in SQLite on device."},
    {"and nobody has complained since then", "And nobody has complained since then."},
}};

// The written words read back as heard (a term as its first-pass words), against the first
// pass: words it lacks and words written more often than said.
struct WordCount {
    std::size_t lost = 0;
    std::size_t doubled = 0;
    bool in_order = false;
};
WordCount count_words(const std::vector<SubtitleSegment>& cues,
                      const std::vector<SubtitleWord>& words) {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> respelt = {
        {"pytorch", {"pie", "torch"}},
        {"kubernetes", {"cuber", "nettis"}},
        {"sqlite", {"sequel", "light"}},
    };
    std::vector<std::string> written;
    for (std::string& w : written_words(cues)) {
        const auto term = std::find_if(respelt.begin(), respelt.end(),
                                       [&](const auto& r) { return r.first == w; });
        if (term == respelt.end())
            written.push_back(std::move(w));
        else
            written.insert(written.end(), term->second.begin(), term->second.end());
    }
    const std::vector<std::string> said = first_pass_words(words);
    WordCount out;
    out.in_order = written == said;
    std::map<std::string, long> balance;
    for (const std::string& w : written)
        ++balance[w];
    for (const std::string& w : said)
        --balance[w];
    for (const auto& [w, n] : balance)
        (n > 0 ? out.doubled : out.lost) += static_cast<std::size_t>(std::abs(n));
    return out;
}

TEST(CueFidelity, TimedAnswersWriteEachWordOnceWhateverTheirShape) {
    // Words 0.3 s apart, each 0.25 s long, a 0.6 s pause between sentences; one answer cue
    // per sentence, timed as heard, is the answer a faithful model gives.
    std::vector<SubtitleWord> words;
    std::vector<SubtitleSegment> faithful_cues;
    double t = 0.5;
    for (const RespeltSentence& s : kRespeltTalk) {
        std::istringstream in{std::string(s.heard)};
        const double from = t;
        for (std::string w; in >> w; t += 0.3)
            words.push_back({w, t, t + 0.25});
        faithful_cues.push_back({from, t - 0.05, std::string(s.refined)});
        t += 0.6;
    }
    using Cues = std::vector<SubtitleSegment>;
    struct Case {
        std::string_view name;
        std::function<Cues(Cues)> shape;
    };
    const std::vector<Case> cases = {
        {"faithful", [](Cues c) { return c; }},
        {"two sentences in one cue, then the term heard again as a cue of its own",
         [](Cues c) {
             c[0].text += " " + c[1].text;
             c[0].end = c[1].end;
             c[1] = {c[1].end - 0.6, c[1].end, "pie torch"};
             return c;
         }},
        {"the term heard again at the head of the next cue",
         [](Cues c) {
             c[2].text = "Pie torch. " + c[2].text;
             return c;
         }},
        {"two sentences in one cue timed as the first",
         [](Cues c) {
             c[1].text += " " + c[2].text;
             c.erase(c.begin() + 2);
             return c;
         }},
        {"texts one cue late, the first blank",
         [](Cues c) {
             for (std::size_t i = c.size() - 1; i > 0; --i)
                 c[i].text = c[i - 1].text;
             c[0].text = "";
             return c;
         }},
        {"texts one cue late, the last one after the end",
         [](Cues c) {
             const SubtitleSegment tail{c.back().end + 0.2, c.back().end + 2.0, c.back().text};
             for (std::size_t i = c.size() - 1; i > 0; --i)
                 c[i].text = c[i - 1].text;
             c[0].text = "";
             c.push_back(tail);
             return c;
         }},
        {"texts one cue early, the last blank",
         [](Cues c) {
             for (std::size_t i = 0; i + 1 < c.size(); ++i)
                 c[i].text = c[i + 1].text;
             c.back().text = "";
             return c;
         }},
        {"a blank cue before the phrase said again",
         [](Cues c) {
             c[3].text = "";
             return c;
         }},
        {"a blank cue after the phrase said again",
         [](Cues c) {
             c[4].text = "";
             return c;
         }},
        {"a cue left out before the phrase said again",
         [](Cues c) {
             c.erase(c.begin() + 3);
             return c;
         }},
        {"a cue left out after the phrase said again",
         [](Cues c) {
             c.erase(c.begin() + 4);
             return c;
         }},
        {"the repeated phrase written in the next cue",
         [](Cues c) {
             c[3].text = "They sorted boxes of letters.";
             c[4].text = "For nearly an hour, then we read them for nearly an hour.";
             return c;
         }},
        {"a term's words timed in the next cue",
         [](Cues c) {
             c[1].end -= 0.7;
             c[2].start -= 0.7;
             return c;
         }},
        {"texts one cue late and every cue 0.5 s early",
         [](Cues c) {
             for (std::size_t i = c.size() - 1; i > 0; --i)
                 c[i].text = c[i - 1].text;
             c[0].text = "";
             for (SubtitleSegment& cue : c) {
                 cue.start -= 0.5;
                 cue.end -= 0.5;
             }
             return c;
         }},
        {"both repeats of the phrase written in one cue, the other left out",
         [](Cues c) {
             c[3].text += " " + c[4].text;
             c[3].end = c[4].end;
             c.erase(c.begin() + 4);
             return c;
         }},
        {"every cue 0.8 s late, the terms' cues blank",
         [](Cues c) {
             for (SubtitleSegment& cue : c) {
                 cue.start += 0.8;
                 cue.end += 0.8;
             }
             c[1].text = "";
             c[5].text = "";
             return c;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const sr::HeldCues held = sr::hold_timed_cues(c.shape(faithful_cues), words, -1e9);
        const WordCount n = count_words(held.cues, words);
        std::string texts;
        for (const SubtitleSegment& cue : held.cues)
            texts += " | " + cue.text;
        EXPECT_EQ(n.lost, 0u) << texts;
        EXPECT_EQ(n.doubled, 0u) << texts;
        EXPECT_TRUE(n.in_order) << texts;
        for (std::size_t i = 1; i < held.cues.size(); ++i)
            EXPECT_GE(held.cues[i].start, held.cues[i - 1].end) << held.cues[i].text;
    }
}

TEST(CueFidelity, TimedCuesSayARestartOnceAndKeepEveryOtherWord) {
    // A few sentences, one cue each as a listening model times them (every mix of 0.6 s early
    // and late), the sentences around the restart edited so that the chunk's alignment meets it
    // in its table: a restart the text says once is said once and every cue kept as written;
    // words a text drops that are not a repeat are written from the first pass, each once, and
    // the cues around them kept.
    struct Line {
        std::string_view heard;
        std::string_view refined;
    };
    struct Case {
        std::string_view name;
        std::vector<Line> middle;  // between the two edited sentences
        bool said_once;            // every cue written as refined; else the middle as heard
    };
    const Line before{"we deploy it with cuber nettis every week",
                      "We deploy it with Kubernetes every week."};
    const Line after{"we store it in sequel light on the device",
                     "We store it in SQLite on the device."};
    const std::vector<Case> cases = {
        {"a phrase begun again",
         {{"they were going to they were going to cancel it", "They were going to cancel it."}},
         true},
        {"a restart after a hesitation",
         {{"and uh they were going to they were going to cancel it",
           "And they were going to cancel it."}},
         true},
        {"a restart after a word respelt",
         {{"i think their going to their going to like it", "I think they're going to like it."}},
         true},
        {"a restart of a respelt term",
         {{"we moved to cuber nettis we moved to cuber nettis last year",
           "We moved to Kubernetes last year."}},
         true},
        {"two words begun again",
         {{"I think I think we should ship it", "I think we should ship it."}},
         true},
        {"a word said twice",
         {{"the the meeting starts at noon", "The meeting starts at noon."}},
         true},
        {"a restart across two cues, said once in the second",
         {{"and then we were going to", "And then,"},
          {"we were going to cancel it", "we were going to cancel it."}},
         true},
        {"a restart across two cues, said once in the first",
         {{"and then we were going to", "And then we were going to"},
          {"we were going to cancel it", "cancel it."}},
         true},
        {"a phrase corrected, not repeated",
         {{"we need to we have to finish it", "We have to finish it."}},
         false},
        {"a clause dropped",
         {{"they were going to ask the board to cancel it", "They were going to cancel it."}},
         false},
    };
    for (const Case& c : cases) {
        std::vector<Line> lines = c.middle;
        lines.insert(lines.begin(), before);
        lines.push_back(after);
        std::vector<SubtitleWord> words;
        std::vector<SubtitleSegment> exact;
        std::vector<SubtitleSegment> expected;
        double t = 0.0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::istringstream in{std::string(lines[i].heard)};
            const double from = t;
            for (std::string w; in >> w; t += 0.36)
                words.push_back({w, t, t + 0.3});
            exact.push_back({from, t - 0.06, std::string(lines[i].refined)});
            const bool as_heard = !c.said_once && i > 0 && i + 1 < lines.size();
            expected.push_back({0, 0, std::string(as_heard ? lines[i].heard : lines[i].refined)});
        }
        int shapes = 1;
        for (std::size_t i = 0; i < lines.size(); ++i)
            shapes *= 3;
        for (int shape = 0; shape < shapes; ++shape) {
            std::vector<SubtitleSegment> cues = exact;
            std::string name = std::string(c.name) + ":";
            for (std::size_t i = 0, s = shape; i < cues.size(); ++i, s /= 3) {
                const double off = 0.6 * (static_cast<double>(s % 3) - 1.0);
                cues[i].start = std::max(0.0, cues[i].start + off);
                cues[i].end += off;
                name += off < 0 ? " early" : off > 0 ? " late" : " on time";
            }
            SCOPED_TRACE(name);
            const sr::HeldCues held = sr::hold_timed_cues(cues, words, -1e9);
            std::string texts;
            for (const SubtitleSegment& cue : held.cues)
                texts += " | " + cue.text;
            if (c.said_once) {
                EXPECT_EQ(held.restored_words + held.filled_words, 0u) << texts;
                EXPECT_EQ(held.cues.size(), lines.size()) << texts;
                EXPECT_EQ(written_words(held.cues), written_words(expected)) << texts;
                continue;
            }
            // A neighbour whose times cover words the middle left out is judged with them, and
            // may be written as heard too: whole either way, every word once.
            bool matched = false;
            for (int heard_ends = 0; heard_ends < 4 && !matched; ++heard_ends) {
                std::vector<SubtitleSegment> either = expected;
                if ((heard_ends & 1) != 0)
                    either.front().text = std::string(before.heard);
                if ((heard_ends & 2) != 0)
                    either.back().text = std::string(after.heard);
                matched = written_words(held.cues) == written_words(either);
            }
            EXPECT_TRUE(matched) << texts;
        }
    }
}

TEST(CueFidelity, TimedCuesOfAWholeChunkKeepTheirEditsAndWriteEachWordOnce) {
    // A chunk of ten minutes as a listening model answers it: the talk's sentences over and
    // over (far more words than fit one machine word of the alignment's table), one cue each,
    // 0.6 s early or late in turn, edited as the refiner edits them.
    std::vector<SubtitleWord> words;
    std::vector<SubtitleSegment> cues;
    for (int round = 0; round < 12; ++round) {
        for (const HeardSentence& s : kTalkSentences) {
            std::istringstream in{std::string(s.heard)};
            const double from = 0.3 * static_cast<double>(words.size());
            for (std::string w; in >> w;) {
                const double t = 0.3 * static_cast<double>(words.size());
                words.push_back({w, t, t + 0.25});
            }
            const double jitter = cues.size() % 2 == 0 ? 0.6 : -0.6;
            cues.push_back({std::max(0.0, from + jitter), words.back().end + jitter,
                            s.refined.empty()
                                ? words_text(words, words.size() - 8, words.size() - 1) + "."
                                : std::string(s.refined)});
        }
    }
    const sr::HeldCues held = sr::hold_timed_cues(cues, words, -1e9);
    // Every word given to its own sentence's cue, and every cue kept as the model wrote it.
    EXPECT_EQ(held.claimed_words, words.size());
    EXPECT_EQ(held.restored_words, 0u);
    EXPECT_EQ(held.filled_words, 0u);
    std::vector<std::string> texts;
    for (const SubtitleSegment& cue : held.cues)
        texts.push_back(cue.text);
    std::vector<std::string> written;
    for (const SubtitleSegment& cue : cues)
        written.push_back(cue.text);
    EXPECT_EQ(texts, written);
}

TEST(CueFidelity, TheAlignmentIsALongestCommonRunOfTheKeys) {
    // Word runs of a few words said again and again (so that many pairings tie), short and far
    // longer than a machine word of the alignment's table, one often an edit of the other.
    std::mt19937 random(75);
    const std::array<std::string_view, 6> vocabulary = {"so", "we", "ran", "it", "again", "now"};
    for (int round = 0; round < 400; ++round) {
        const std::size_t longest = round % 4 == 0 ? 300 : 20;
        const auto run = [&](const std::string* like) {
            std::string text;
            std::istringstream base(like == nullptr ? "" : *like);
            std::string w;
            for (std::size_t n = random() % longest; n > 0; --n) {
                const bool kept = like != nullptr && random() % 5 != 0 && (base >> w);
                text += std::string(kept ? w : vocabulary[random() % vocabulary.size()]) + " ";
            }
            return text;
        };
        const std::string a = run(nullptr);
        const std::string b = run(round % 2 == 0 ? &a : nullptr);
        const sr::CueTokens x = sr::cue_tokens(a);
        const sr::CueTokens y = sr::cue_tokens(b);
        // The length of a longest common run, the plain way.
        std::vector<std::vector<std::size_t>> table(x.tokens.size() + 1,
                                                    std::vector<std::size_t>(y.tokens.size() + 1));
        for (std::size_t i = 1; i <= x.tokens.size(); ++i) {
            for (std::size_t j = 1; j <= y.tokens.size(); ++j) {
                table[i][j] = x.tokens[i - 1].key == y.tokens[j - 1].key
                                  ? table[i - 1][j - 1] + 1
                                  : std::max(table[i - 1][j], table[i][j - 1]);
            }
        }
        const auto pairs = sr::aligned_tokens(x, y);
        SCOPED_TRACE(a + "/ " + b);
        ASSERT_EQ(pairs.size(), table.back().back());
        for (std::size_t p = 0; p < pairs.size(); ++p) {
            EXPECT_EQ(x.tokens[pairs[p].first].key, y.tokens[pairs[p].second].key);
            if (p > 0) {
                EXPECT_LT(pairs[p - 1].first, pairs[p].first);
                EXPECT_LT(pairs[p - 1].second, pairs[p].second);
            }
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
