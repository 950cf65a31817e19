// A refiner moves words across cue boundaries: a sentence's last word written at the head of
// the next cue, a word pulled back into the cue before, a term respelt across two cues. Held
// in both modes (word ranges on the text path, times on the audio path), every word that was
// said is written once, each word with the text that says it, and no cue ends inside a word.

#include <gtest/gtest.h>

#include <cstdint>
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

// A recogniser's words for a heard cue: blank-separated, and in Chinese a character a word (a
// run of Latin letters is one word).
std::vector<std::string> words_of(std::string_view heard, bool chinese) {
    std::vector<std::string> out;
    if (!chinese) {
        std::istringstream in{std::string(heard)};
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }
    std::string latin;
    for (std::size_t i = 0; i < heard.size();) {
        const auto b = static_cast<unsigned char>(heard[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (n == 1 && heard[i] != ' ') {
            latin.push_back(heard[i]);
        } else {
            if (!latin.empty())
                out.push_back(std::move(latin));
            latin.clear();
            if (n > 1)
                out.emplace_back(heard.substr(i, n));
        }
        i += n;
    }
    if (!latin.empty())
        out.push_back(latin);
    return out;
}

struct Case {
    std::string_view name;
    bool chinese = false;
    std::vector<std::string_view> heard;    // each cue's first pass
    std::vector<std::string_view> refined;  // each cue's text as the model wrote it
    std::string_view written;               // the cues written, joined by " | "
};

std::string joined(const sr::HeldCues& held) {
    std::string out;
    for (const SubtitleSegment& cue : held.cues)
        out += (out.empty() ? "" : " | ") + cue.text;
    return out;
}

TEST(BoundaryMoves, AWordMovedAcrossACueBoundaryIsWrittenOnceWithTheTextThatSaysIt) {
    const std::vector<Case> cases = {
        {"a sentence's last word written at the head of the next cue",
         false,
         {"the parcel left the depot", "yesterday it should arrive soon"},
         {"The parcel left the", "depot yesterday. It should arrive soon."},
         "The parcel left the | depot yesterday. It should arrive soon."},
        {"the next cue's first word pulled back",
         false,
         {"the results came back", "positive so we celebrated"},
         {"The results came back positive,", "so we celebrated."},
         "The results came back positive, | so we celebrated."},
        {"a negation pulled back with its verb",
         false,
         {"i could", "not find the invoice anywhere"},
         {"I could not find", "the invoice anywhere."},
         "I could not find | the invoice anywhere."},
        {"a moved word whose new cue fails for another reason",
         false,
         {"she booked the flight", "to berlin on monday"},
         {"She booked the flight to", "Munich on Monday."},
         "She booked the flight to | berlin on monday"},
        {"a term respelt from words on both sides",
         false,
         {"the logs go to elastic", "search every night"},
         {"The logs go to", "Elasticsearch every night."},
         "The logs go to | Elasticsearch every night."},
        {"a term written on both sides of the boundary",
         false,
         {"we rewrote the client in type", "script over the summer"},
         {"We rewrote the client in TypeScript", "TypeScript over the summer."},
         "We rewrote the client in TypeScript | over the summer."},
        {"a word said once written at the end of one cue and the head of the next",
         false,
         {"the total came to", "forty dollars in the end"},
         {"The total came to $40", "$40 in the end."},
         "The total came to $40 | in the end."},
        {"a word said once written on both sides, a sign beside it",
         false,
         {"please send the report", "by friday morning"},
         {"Please send the report by", "by Friday morning."},
         "Please send the report by | Friday morning."},
        {"Chinese: a word said once written on both sides",
         true,
         {"我们下周", "再讨论这个问题"},
         {"我们下周再", "再讨论这个问题"},
         "我们下周再 | 讨论这个问题"},
        {"Chinese: a word pulled back into the cue before",
         true,
         {"我们明天", "上午开会讨论预算"},
         {"我们明天上午", "开会讨论预算"},
         "我们明天上午 | 开会讨论预算"},
        {"Chinese: a word written at the head of the next cue",
         true,
         {"他说这个", "方案根本不行"},
         {"他说", "这个方案根本不行"},
         "他说 | 这个方案根本不行"},
        {"Chinese: a Latin term cut in two",
         true,
         {"我们用Git", "Hub管理代码"},
         {"我们用G", "itHub管理代码"},
         "我们用 | GitHub管理代码"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SubtitleWord> words;
        std::vector<WordIndexedSegment> indexed;
        std::vector<SubtitleSegment> timed;
        for (std::size_t i = 0; i < c.heard.size(); ++i) {
            const std::uint64_t first = words.size();
            for (std::string& w : words_of(c.heard[i], c.chinese)) {
                const double t = 0.4 * static_cast<double>(words.size());
                words.push_back({std::move(w), t, t + 0.3});
            }
            indexed.push_back({first, words.size() - 1, std::string(c.refined[i])});
            timed.push_back({words[first].start, words.back().end, std::string(c.refined[i])});
        }
        const sr::TokenVocabulary chinese("zh");
        const sr::TokenVocabulary& vocabulary = c.chinese ? chinese : sr::english_vocabulary();
        const std::uint64_t last = words.size() - 1;
        EXPECT_EQ(joined(sr::hold_indexed_cues(indexed, words, 0, last, vocabulary)), c.written)
            << "text path";
        EXPECT_EQ(joined(sr::hold_timed_cues(timed, words, -1e9, vocabulary)), c.written)
            << "audio path";
    }
}

// On the audio path a word of a closed class that a cue leaves out at its edge, within its own
// times, goes with the cue, as a range's word does on the text path: never a cue of its own
// from the first pass. Where the neighbour's text says nothing of the words beyond it, it may be
// that sentence's first word, and is written with them.
TEST(BoundaryMoves, AClosedClassWordATimedCueLeavesOutAtItsEdgeGoesWithIt) {
    struct TimedCase {
        std::string_view name;
        std::vector<std::string_view> refined;
        std::string_view written;
    };
    // "we fixed the heater for her" | "and then the room warmed up", each cue timed over its
    // words.
    const std::vector<TimedCase> cases = {
        {"a conjunction left out at the head",
         {"We fixed the heater for her.", "Then the room warmed up."},
         "We fixed the heater for her. | Then the room warmed up."},
        {"a pronoun left out at the tail",
         {"We fixed the heater for", "and then the room warmed up."},
         "We fixed the heater for | and then the room warmed up."},
        {"Chinese: a particle left out at the head",
         {"我们修好了暖气", "房间暖和起来"},
         "我们修好了暖气 | 房间暖和起来"},
        {"the next text blank: the words are written as heard",
         {"We fixed the heater for her.", ""},
         "We fixed the heater for her. | and then the room warmed up"},
    };
    for (const TimedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool chinese = c.name.starts_with("Chinese");
        const std::vector<std::string_view> heard =
            chinese ? std::vector<std::string_view>{"我们修好了暖气", "然后房间暖和起来"}
                    : std::vector<std::string_view>{"we fixed the heater for her",
                                                    "and then the room warmed up"};
        std::vector<SubtitleWord> words;
        std::vector<SubtitleSegment> timed;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const std::size_t first = words.size();
            for (std::string& w : words_of(heard[i], chinese)) {
                const double t = 0.4 * static_cast<double>(words.size());
                words.push_back({std::move(w), t, t + 0.3});
            }
            timed.push_back({words[first].start, words.back().end, std::string(c.refined[i])});
        }
        const sr::TokenVocabulary zh("zh");
        EXPECT_EQ(joined(sr::hold_timed_cues(timed, words, -1e9,
                                             chinese ? zh : sr::english_vocabulary())),
                  c.written);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
