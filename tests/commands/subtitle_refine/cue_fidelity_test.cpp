// Holding refined cues to their words: which refinements keep a cue (fixed punctuation,
// casing, mishearings, glossary terms) and which give its words back (blank, halved, another
// language, a neighbour's words, JSON left by a repair), then every answer shape checked word
// by word: each first-pass word written once, in order, and no cue past the split limits.

#include "commands/subtitle_refine/cue_fidelity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "commands/subtitle_refine/answer_parsing.h"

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
    return sr::cue_fidelity(sr::normalised_letters(refined), sr::normalised_letters(first_pass))
        .holds;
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

TEST(CueFidelity, RealRefinementsPassAndLostOrForeignTextsFail) {
    struct Case {
        std::string_view name;
        std::string_view first_pass;
        std::string_view refined;
        bool holds;
    };
    const std::vector<Case> cases = {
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
        {"another language", "the meeting starts at nine tomorrow morning",
         "Das Treffen beginnt morgen früh um neun.", false},
        {"the next cue's words added", "the old system kept failing",
         "The old system kept failing every night and nobody could tell us why.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holds(c.refined, c.first_pass), c.holds);
    }
}

WordIndexedSegment cue(std::uint64_t a, std::uint64_t b, std::string text) {
    return {a, b, std::move(text)};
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
    EXPECT_EQ(parsed.error().message, sr::kUnfaithfulAnswer);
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
        EXPECT_EQ(written_words(held.cues), first_pass_words(own));
        expect_within_split_limits(held.cues);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
