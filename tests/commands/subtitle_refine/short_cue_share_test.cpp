// How many refined cues are gone before they are read: a talk timed as speech is (short
// function words, long content words, pauses of every length between sentences), answered as
// a model answers it (a cue per clause, and its own one-word cues of a 0.11-0.25 s word,
// "Room.", "Down."), refined through the whole text path over the fake Gemini.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/refine_entry.h"
#include "commands/subtitle_refine/refine_harness.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using Json = nlohmann::json;

// A small fixed generator: the same talk in every run.
class Lcg {
  public:
    double uniform(double lo, double hi) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 53);
        return lo + (hi - lo) * u;
    }
    std::size_t below(std::size_t n) {
        return std::min(n - 1, static_cast<std::size_t>(uniform(0.0, static_cast<double>(n))));
    }

  private:
    std::uint64_t state_ = 0x5eed;
};

struct Talk {
    std::vector<SubtitleWord> words;
    Json cues = Json::array();  // the model's answer over all the words
};

constexpr std::array<std::string_view, 12> kShortWords = {"the", "a",  "of", "to",  "and", "in",
                                                          "it",  "we", "so", "but", "at",  "on"};
constexpr std::array<std::string_view, 12> kLongWords = {
    "station", "morning", "letters", "engineer", "quickly", "problem",
    "village", "library", "numbers", "meeting",  "results", "weather"};
// Said alone, short and clipped: a sentence of one word.
constexpr std::array<std::string_view, 8> kOneWordSentences = {"room", "down", "yes", "right",
                                                               "no",   "okay", "wow", "oh"};

std::string capitalised(std::string w) {
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

// About `n` words of sentences of 3-22 words with a pause inside one in three, one-word
// exclamations ("Room.", "Wow.") and lists read out item by item. The model answers as it is
// asked to: a break at every pause over 0.3 s and after 15 words, exclamations and the items
// of a list on their own.
Talk realistic_talk(std::size_t n) {
    Lcg random;
    Talk talk;
    double t = 0.4;
    const auto say = [&](std::string_view w, double lo, double hi) {
        const double end = t + random.uniform(lo, hi);
        talk.words.push_back({std::string(w), t, end});
        t = end + random.uniform(0.0, 0.08);
    };
    const auto word = [&](std::string_view w) {
        const bool content = w.size() > 3;
        say(w, content ? 0.25 : 0.11, content ? 0.6 : 0.25);
    };
    const auto cue = [&](std::size_t a, std::size_t b, std::string text) {
        talk.cues.push_back({{"word_start", a}, {"word_end", b}, {"text", std::move(text)}});
    };
    while (talk.words.size() < n) {
        const std::size_t first = talk.words.size();
        const std::size_t kind = random.below(30);
        if (kind < 2) {
            const std::string_view w = kOneWordSentences[random.below(kOneWordSentences.size())];
            say(w, 0.11, 0.25);
            cue(first, first, capitalised(std::string(w)) + ".");
        } else if (kind == 2) {
            // "We need apples, pears, plums and figs." said item by item.
            const std::size_t items = 3 + random.below(3);
            word("we");
            word("need");
            cue(first, first + 1, "We need");
            for (std::size_t k = 0; k < items; ++k) {
                t += random.uniform(0.15, 0.35);
                const std::string_view w = kLongWords[random.below(kLongWords.size())];
                word(w);
                cue(talk.words.size() - 1, talk.words.size() - 1,
                    std::string(w) + (k + 1 == items ? "." : ","));
            }
        } else {
            const std::size_t length = 3 + random.below(20);
            const std::size_t pause_after = random.below(3) == 0 ? 1 + random.below(length) : 0;
            std::size_t from = first;
            std::string text;
            for (std::size_t k = 0; k < length; ++k) {
                const bool content = random.below(2) == 0;
                const std::string_view w = content ? kLongWords[random.below(kLongWords.size())]
                                                   : kShortWords[random.below(kShortWords.size())];
                word(w);
                const std::size_t at = talk.words.size() - 1;
                text += text.empty() && from == first ? capitalised(std::string(w))
                        : text.empty()                ? std::string(w)
                                                      : " " + std::string(w);
                const bool last = k + 1 == length;
                if (last) {
                    cue(from, at, text + ".");
                } else if (k + 1 == pause_after || at - from + 1 == 15) {
                    if (k + 1 == pause_after)
                        t += random.uniform(0.32, 0.7);
                    cue(from, at, text + ",");
                    from = at + 1;
                    text.clear();
                }
            }
        }
        // The pause after a sentence: often a breath, sometimes a long stop.
        t += random.below(3) == 0 ? random.uniform(0.5, 1.6) : random.uniform(0.02, 0.35);
    }
    return talk;
}

class ShortCueShare : public testing::RefineHarness {};

TEST_F(ShortCueShare, AtMostOneRefinedCueInFiftyIsShownUnderHalfASecond) {
    const Talk talk = realistic_talk(4000);
    // Each chunk is answered with the model's cues over the range it asks for.
    gemini.set_refining_answer({.reshape = [&talk](Json asked) {
        Json out = Json::array();
        if (asked.empty())
            return out;
        const auto first = asked.front().at("word_start").get<std::size_t>();
        const auto last = asked.back().at("word_end").get<std::size_t>();
        for (const Json& c : talk.cues) {
            if (c.at("word_start").get<std::size_t>() >= first &&
                c.at("word_end").get<std::size_t>() <= last)
                out.push_back(c);
        }
        return out;
    }});
    auto words = std::make_shared<const std::vector<SubtitleWord>>(talk.words);
    std::vector<SubtitleSegment> first_pass;
    for (std::size_t i = 0; i < talk.words.size(); i += 10) {
        const std::size_t b = std::min(i + 9, talk.words.size() - 1);
        first_pass.push_back({talk.words[i].start, talk.words[b].end, "first pass"});
    }
    const RefinementOptions options{"gemini-2.5-flash-lite", "en", {}, 1};
    auto refined =
        refine_subtitles_chunked_streaming(first_pass, options, words, nullptr, context());
    ASSERT_TRUE(refined.has_value()) << refined.error().message;

    std::size_t model_short = 0;
    for (const Json& c : talk.cues) {
        const double shown = talk.words[c.at("word_end").get<std::size_t>()].end -
                             talk.words[c.at("word_start").get<std::size_t>()].start;
        model_short += shown < 0.5 ? 1 : 0;
    }
    std::size_t written_short = 0;
    for (const SubtitleSegment& cue : *refined)
        written_short += cue.end - cue.start < 0.5 ? 1 : 0;
    const double share = static_cast<double>(written_short) / static_cast<double>(refined->size());
    std::cout << "cues under 0.5 s: " << model_short << " of " << talk.cues.size()
              << " as the model timed them, " << written_short << " of " << refined->size()
              << " written (" << 100.0 * share << " %)\n";
    // The talk is what the case is about: it has its short cues.
    EXPECT_GT(model_short * 25, talk.cues.size());
    EXPECT_LE(share, 0.02);
}

// Two one-word cues side by side are joined and then shown as one: lengthened into the free
// time after them, or joined on to the next cue when there is none.
TEST(ShortCues, TwoShortCuesJoinedAreLengthenedAsOne) {
    struct Case {
        std::string name;
        double next_start;  // of "then"; "yes" is 0.0-0.15, "right" 0.2-0.35
        std::vector<std::tuple<double, double, std::string>> written;
    };
    const std::vector<Case> cases = {
        {"free time after them",
         3.0,
         {{0.0, 5.0 / 6.0, "Yes. Right."}, {3.0, 3.6, "Then we left."}}},
        {"a little free time", 0.6, {{0.0, 0.6, "Yes. Right."}, {0.6, 1.2, "Then we left."}}},
        {"no free time", 0.4, {{0.0, 1.0, "Yes. Right. Then we left."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double t = c.next_start;
        const std::vector<SubtitleWord> words = {{"yes", 0.0, 0.15},
                                                 {"right", 0.2, 0.35},
                                                 {"then", t, t + 0.2},
                                                 {"we", t + 0.2, t + 0.4},
                                                 {"left", t + 0.4, t + 0.6}};
        const HeldCues held = hold_indexed_cues(
            {{0, 0, "Yes."}, {1, 1, "Right."}, {2, 4, "Then we left."}}, words, 0, 4);
        ASSERT_EQ(held.cues.size(), c.written.size());
        for (std::size_t i = 0; i < held.cues.size(); ++i) {
            EXPECT_DOUBLE_EQ(held.cues[i].start, std::get<0>(c.written[i]));
            EXPECT_DOUBLE_EQ(held.cues[i].end, std::get<1>(c.written[i]));
            EXPECT_EQ(held.cues[i].text, std::get<2>(c.written[i]));
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
