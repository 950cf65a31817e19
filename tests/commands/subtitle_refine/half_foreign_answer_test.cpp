// An answer that writes some of its sentences in another language, each held up by the names
// and numbers it shares with the speech, is refused as a whole on both paths, and says why;
// a single odd line in a good answer is only written from the first pass.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/cue_fidelity.h"
#include "utils/json_text.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;
using sr::SubtitleSegment;
using sr::SubtitleWord;
using sr::WordIndexedSegment;

struct Sentence {
    std::string_view heard;
    std::string_view refined;  // as a good refiner writes it
    std::string_view german;   // Chinese sentences: in English
    std::string_view spanish;
};

// Twelve sentences; the ones with names and numbers have a translation that keeps them.
constexpr Sentence kSentences[] = {
    {"margaret ellison describes forty two careful notes",
     "Margaret Ellison describes 42 careful notes.",
     "Margaret Ellison beschreibt zweiundvierzig sorgfältige Notizen.",
     "Margaret Ellison describe cuarenta y dos notas cuidadosas."},
    {"then the team in leeds checked every single one",
     "Then the team in Leeds checked every single one.",
     {},
     {}},
    {"most of them were um written late at night",
     "Most of them were written late at night.",
     {},
     {}},
    {"and a few had dates from the early nineties",
     "And a few had dates from the early nineties.",
     {},
     {}},
    {"daniel brooks sold twelve old bicycles last spring",
     "Daniel Brooks sold 12 old bicycles last spring.",
     "Daniel Brooks verkaufte zwölf alte Fahrräder letzten Frühling.",
     "Daniel Brooks vendió doce bicicletas viejas la primavera pasada."},
    {"he kept the money in a tin box", "He kept the money in a tin box.", {}, {}},
    {"nobody in the village knew where it went",
     "Nobody in the village knew where it went.",
     {},
     {}},
    {"until his sister found the box years later",
     "Until his sister found the box years later.",
     {},
     {}},
    {"clara weber planted thirty apple trees near munich",
     "Clara Weber planted 30 apple trees near Munich.",
     "Clara Weber pflanzte dreißig Apfelbäume bei München.",
     "Clara Weber plantó treinta manzanos cerca de Múnich."},
    {"the soil there is heavy and full of clay",
     "The soil there is heavy and full of clay.",
     {},
     {}},
    {"so only half of the trees survived the winter",
     "So only half of the trees survived the winter.",
     {},
     {}},
    {"the rest were replaced by pears the year after",
     "The rest were replaced by pears the year after.",
     {},
     {}},
};

// Chinese sentences; the ones with names and numbers have an English translation.
constexpr Sentence kChineseSentences[] = {
    {"张伟在北京买了三部新手机",
     "张伟在北京买了3部新手机。",
     "Zhang Wei bought 3 new phones in Beijing.",
     {}},
    {"然后他把旧手机送给了妹妹", "然后他把旧手机送给了妹妹。", {}, {}},
    {"妹妹说她其实更喜欢旧的", "妹妹说她其实更喜欢旧的。", {}, {}},
    {"因为旧手机的电池更耐用", "因为旧手机的电池更耐用。", {}, {}},
    {"李娜上周在上海跑了四十二公里",
     "李娜上周在上海跑了42公里。",
     "Li Na ran 42 kilometres in Shanghai last week.",
     {}},
    {"她说最后五公里最难", "她说最后5公里最难。", {}, {}},
    {"很多人在终点等她", "很多人在终点等她。", {}, {}},
    {"明年她还想再跑一次", "明年她还想再跑一次。", {}, {}},
};

// An answer over the sentences' words (0.3 s apart; Chinese heard a character a word), each
// sentence one cue, its text the good refinement unless `foreign` names its translation.
struct Answer {
    std::vector<SubtitleWord> words;
    std::vector<WordIndexedSegment> indexed;
    std::vector<SubtitleSegment> timed;  // by ear, a little late
    std::uint64_t foreign_words = 0;
};

Answer answer_of(std::span<const Sentence> sentences, bool by_character,
                 const std::function<std::string_view(std::size_t, const Sentence&)>& text_of) {
    Answer out;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const Sentence& s = sentences[i];
        const std::size_t first = out.words.size();
        const auto add = [&](std::string w) {
            const double t = 0.3 * static_cast<double>(out.words.size());
            out.words.push_back({std::move(w), t, t + 0.25});
        };
        if (by_character) {
            // Three bytes a character.
            for (std::size_t at = 0; at < s.heard.size(); at += 3)
                add(std::string(s.heard.substr(at, 3)));
        } else {
            std::istringstream in{std::string(s.heard)};
            for (std::string w; in >> w;)
                add(w);
        }
        const std::string_view text = text_of(i, s);
        if (text != s.refined)
            out.foreign_words += out.words.size() - first;
        out.indexed.push_back({first, out.words.size() - 1, std::string(text)});
        out.timed.push_back(
            {out.words[first].start + 0.1, out.words.back().end + 0.1, std::string(text)});
    }
    return out;
}

TEST(HalfForeignAnswer, OneSentenceInFourInAnotherLanguageRefusesTheAnswerOnBothPaths) {
    const sr::TokenVocabulary chinese("zh");
    struct Case {
        std::string_view name;
        Answer answer;
        const sr::TokenVocabulary& vocabulary;
        bool refused;
    };
    const auto english = [](std::set<std::size_t> german, std::set<std::size_t> spanish) {
        return answer_of(kSentences, false, [=](std::size_t i, const Sentence& s) {
            return german.contains(i) ? s.german : spanish.contains(i) ? s.spanish : s.refined;
        });
    };
    const auto in_chinese = [](std::set<std::size_t> translated) {
        return answer_of(kChineseSentences, true, [=](std::size_t i, const Sentence& s) {
            return translated.contains(i) ? s.german : s.refined;
        });
    };
    const std::vector<Case> cases = {
        {"a good refinement", english({}, {}), sr::english_vocabulary(), false},
        {"one sentence in four in German", english({0, 4, 8}, {}), sr::english_vocabulary(), true},
        {"one sentence in four in Spanish", english({}, {0, 4, 8}), sr::english_vocabulary(), true},
        {"a single sentence in German", english({4}, {}), sr::english_vocabulary(), false},
        {"a good Chinese refinement", in_chinese({}), chinese, false},
        {"one Chinese sentence in four in English", in_chinese({0, 4}), chinese, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer& a = c.answer;
        const std::uint64_t last = a.words.size() - 1;

        const sr::HeldCues by_index =
            sr::hold_indexed_cues(a.indexed, a.words, 0, last, c.vocabulary);
        EXPECT_EQ(by_index.failed_attempt(), c.refused);
        // Refused or not, a foreign line is never written: its words come from the first pass.
        EXPECT_EQ(by_index.restored_words, a.foreign_words);
        const sr::HeldCues by_ear = sr::hold_timed_cues(a.timed, a.words, -1.0, c.vocabulary);
        EXPECT_EQ(by_ear.failed_attempt(), c.refused);
        EXPECT_EQ(by_ear.restored_words, a.foreign_words);

        // The text path's answer, as the model sends it.
        utils::Json answer = utils::Json::array();
        for (const WordIndexedSegment& cue : a.indexed)
            answer.push_back(
                {{"word_start", cue.word_start}, {"word_end", cue.word_end}, {"text", cue.text}});
        const auto parsed = sr::parse_chunk_response(answer.dump(), a.words, 0, last, c.vocabulary);
        ASSERT_EQ(parsed.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(parsed.error().message, sr::kForeignAnswer);
            EXPECT_EQ(parsed.error().kind, ErrorKind::bad_answer);
            EXPECT_EQ(parsed.error().fault, AnswerFault::unfaithful);
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
