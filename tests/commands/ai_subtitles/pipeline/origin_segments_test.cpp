/*
 * Table-driven tests for turning a first transcription pass, given as segments, words or both,
 * into origin subtitle cues. Most tables go through build_origin_segments_for_output, so one
 * expected list shows the combined effect of aligning segments to words, re-splitting long cues,
 * merging fragments and repairing times. Grouping for refine, the ASCII fragment check and the
 * timing repair are also called directly. Limits are mostly probed with a pair of cases, one just
 * inside and one just outside. The last tests feed undefined and infinite times, where order and
 * valid numbers matter more than exact values.
 */
#include "commands/ai_subtitles/pipeline/origin_segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using segmentation::SubtitleSegment;
using services::whisper::WhisperSegment;
using services::whisper::WhisperWord;

// NaN is not equal even to itself, so it serves here as input only; outputs are tested for it with
// std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares cue by cue in order. Times get a tolerance of 1e-9 because many come from
// floating-point sums such as 0.2 * k + 0.15, while the texts must match exactly.
void expect_cues(const std::vector<SubtitleSegment>& actual,
                 const std::vector<SubtitleSegment>& expected, const std::string& name) {
    // A fatal assertion leaves only this helper. It keeps the loop from indexing past the shorter
    // list, and the caller still goes on to its next case.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].text, expected[i].text) << name << " #" << i;
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-9) << name << " #" << i;
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-9) << name << " #" << i;
    }
}

TEST(OriginGroupingForRefine, BreaksAtPausesDurationAndBytes) {
    const std::string forty(40, 'x');
    const std::string forty_one(41, 'y');
    const std::string thirty_nine(39, 'w');
    struct Case {
        const char* name;
        std::vector<WhisperWord> words;
        std::vector<SubtitleSegment> expected;
    };
    // Each word is start, end, text. The byte limit looks at the group before the next word is
    // added: 40 + 1 + 41 = 82 bytes closes it, so "z" starts a new cue with no pause at all, while
    // 40 + 1 + 39 = 80 stays open and may grow to 82 with " z". The duration limit looks at the
    // end of the incoming word, so 8.01 s from the group start sends "b" to a new cue.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"pause of exactly 0.5 s", {{0.0, 0.4, "a"}, {0.9, 1.2, "b"}}, {{0.0, 1.2, "a b"}}},
        {"pause over 0.5 s",
         {{0.0, 0.4, "a"}, {0.91, 1.2, "b"}},
         {{0.0, 0.4, "a"}, {0.91, 1.2, "b"}}},
        {"82 bytes close before the next word",
         {{0.0, 0.1, forty}, {0.1, 0.2, forty_one}, {0.2, 0.3, "z"}},
         {{0.0, 0.2, forty + " " + forty_one}, {0.2, 0.3, "z"}}},
        {"80 bytes stay open",
         {{0.0, 0.1, forty}, {0.1, 0.2, thirty_nine}, {0.2, 0.3, "z"}},
         {{0.0, 0.3, forty + " " + thirty_nine + " z"}}},
        {"ending 8.0 s after the group start",
         {{0.0, 1.0, "a"}, {1.2, 8.0, "b"}},
         {{0.0, 8.0, "a b"}}},
        {"ending 8.01 s after the group start",
         {{0.0, 1.0, "a"}, {1.2, 8.01, "b"}},
         {{0.0, 1.0, "a"}, {1.2, 8.01, "b"}}},
        {"texts spaced by the transcript rule",
         {{0.0, 0.3, " Hello"}, {0.3, 0.6, "world"}},
         {{0.0, 0.6, "Hello world"}}},
    };
    for (const Case& c : cases)
        expect_cues(generate_segments_from_words_for_refine(c.words), c.expected, c.name);
}

TEST(OriginAsciiFragment, ShortAsciiOnly) {
    struct Case {
        std::string text;
        bool fragment;
    };
    // The length is taken after trimming, ideographic space included: "abcdef" with six characters
    // passes and "abcdefg" with seven does not. Blank text counts as a fragment. An inner space,
    // an exclamation mark or a non-ASCII letter disqualifies even a very short text.
    const std::vector<Case> cases = {
        {" ok. ", true}, {"don't", true}, {"wow!", false},    {"abcdefg", false}, {"abcdef", true},
        {"o k", false},  {"", true},      {" \u3000 ", true}, {"12:30", true},    {"a/b_c", true},
        {"\"x\"", true}, {"é", false},    {"你", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_ascii_fragment(c.text), c.fragment) << c.text;
}

// The braces fill the members by position. Segments and words are both written as start, end,
// text, so keep segments before words when adding a case: a swapped pair would still look well
// formed.
struct BuildCase {
    const char* name;
    std::vector<WhisperSegment> segments;
    std::vector<WhisperWord> words;
    std::vector<SubtitleSegment> expected;
};

// Runs each case on its own; the case name passed along is what identifies a failing row.
void run_build_cases(const std::vector<BuildCase>& cases) {
    for (const BuildCase& c : cases)
        expect_cues(build_origin_segments_for_output(c.segments, c.words), c.expected, c.name);
}

TEST(OriginSegments, AlignsSegmentsToTheirWords) {
    // Text comes from the segment and timing from the words that match it, so 0.8-2.5 s becomes
    // 1.00-2.10 s. Implausible word timing is refused: "wow" lasts 3.0 s, so the cue returns to
    // its own 1.0 s start and ends at 4.0 s, where the next segment begins. "H" to "i" spans 2.5
    // s, too long for two characters. After a match the search moves on, which is why the second
    // "Yes." gets 3.0 s and not 1.0 s again.
    run_build_cases({
        {"matched words give the timing",
         {{0.8, 2.5, "Hello world."}},
         {{1.00, 1.40, " hello"}, {1.45, 2.10, " World"}},
         {{1.00, 2.10, "Hello world."}}},
        // The first segment's words run out: it keeps its timing and the cursor stays, so
        // the second segment still finds the words from the start.
        {"unmatched segment keeps its timing",
         {{0.0, 1.5, "good morning friends"}, {2.0, 3.0, "good morning"}},
         {{2.1, 2.5, "good"}, {2.5, 2.9, "morning"}},
         {{0.0, 1.5, "good morning friends"}, {2.1, 2.9, "good morning"}}},
        {"a word over 2.8 s: own timing capped by the word and the next segment",
         {{1.0, 5.0, "Wow"}, {4.0, 5.0, "next one"}},
         {{1.2, 4.2, "wow"}, {4.5, 4.7, "next"}, {4.7, 4.9, "one"}},
         {{1.0, 4.0, "Wow"}, {4.5, 4.9, "next one"}}},
        {"a word over 2.8 s and no next segment: own timing",
         {{1.0, 5.0, "Wow"}},
         {{1.2, 4.2, "wow"}},
         {{1.0, 5.0, "Wow"}}},
        {"a span over 2.4 s for two characters",
         {{0.5, 4.0, "Hi"}},
         {{1.0, 1.5, "H"}, {3.0, 3.5, "i"}},
         {{0.5, 4.0, "Hi"}}},
        {"same text twice takes consecutive occurrences",
         {{0.5, 2.0, "Yes."}, {2.5, 4.0, "Yes."}},
         {{1.0, 1.3, "yes"}, {3.0, 3.3, "yes"}},
         {{1.0, 1.3, "Yes."}, {3.0, 3.3, "Yes."}}},
        {"Traditional text matches Simplified words",
         {{0.0, 2.0, "說話"}},
         {{0.2, 0.6, "说"}, {0.6, 1.0, "话"}},
         {{0.2, 1.0, "說話"}}},
        {"a collapsed cue gets its first-pass timing back",
         {{1.0, 2.0, "Hello"}},
         {{1.5, 1.55, "hello"}},
         {{1.0, 2.0, "Hello"}}},
    });
}

TEST(OriginSegments, ResplitsLongCuesAtTheirWords) {
    // Thirteen one-letter words a..m, 0.2 s apart, with an extra pause before h.
    const auto letters = [](double pause_before_h) {
        std::vector<WhisperWord> words;
        for (int k = 0; k < 13; ++k) {
            // With a pause of 0.3, g ends at 1.35 s and h starts at 1.4 + 0.3 = 1.7 s. That gap of
            // 0.35 s is enough to cut a long cue, although grouping for refine tolerates 0.5 s.
            // Without the extra pause the gap is 0.05 s, like the others.
            const double start = 0.2 * k + (k >= 7 ? pause_before_h : 0.0);
            words.push_back({start, start + 0.15, std::string(1, static_cast<char>('a' + k))});
        }
        return words;
    };
    // The same letters in the same order as the generated words, so alignment succeeds; thirteen
    // is one word past the limit of 12.
    const std::string thirteen = "a b c d e f g h i j k l m";
    // Ten and twenty characters together make the 30 that cause a re-split in text without spaces.
    const std::string ten_zh = "一二三四五六七八九十";
    const std::string twenty_zh = "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉";
    // A long cue is cut only if its words form more than one group; otherwise it stays whole with
    // its aligned end, 2.4 + 0.15 = 2.55 s. With only "x" inside the cue there is nothing to cut
    // at. Words that stick out of the cue still count, but their times are clipped: "p" from 0.8
    // to 1.0 s and "r" from 3.4 to 3.0 s. The clipped "p q" then lasts 0.9 s and is not
    // lengthened.
    run_build_cases({
        {"more than 12 words, two groups",
         {{0.0, 3.0, thirteen}},
         letters(0.3),
         {{0.0, 1.35, "a b c d e f g"}, {1.7, 2.85, "h i j k l m"}}},
        {"more than 12 words, one group",
         {{0.0, 3.0, thirteen}},
         letters(0.0),
         {{0.0, 2.55, thirteen}}},
        {"fewer than two words inside",
         {{0.0, 3.0, thirteen}},
         {{0.1, 0.2, "x"}, {5.0, 5.1, "y"}},
         {{0.0, 3.0, thirteen}}},
        {"30 unspaced characters",
         {{0.0, 3.0, ten_zh + twenty_zh}},
         {{0.0, 0.9, ten_zh}, {1.4, 2.9, twenty_zh}},
         // The brief first part is held for a second of reading.
         {{0.0, 1.0, ten_zh}, {1.4, 2.9, twenty_zh}}},
        // The words do not match the text, so the cue keeps its own 1.0-3.0 s and its parts
        // are held inside it.
        {"parts stay inside the cue",
         {{1.0, 3.0, thirteen}},
         {{0.8, 1.4, "p"}, {1.5, 1.9, "q"}, {2.4, 3.4, "r"}},
         {{1.0, 1.9, "p q"}, {2.4, 3.0, "r"}}},
        {"a blank cue survives the re-split and goes in the merge",
         {{0.0, 1.0, "Hello there"}, {2.0, 3.0, " \u3000 "}},
         {{0.1, 0.5, "hello"}, {0.5, 0.9, "there"}},
         {{0.1, 0.9, "Hello there"}}},
    });
}

TEST(OriginSegments, MergesShortFragments) {
    // Builds two neighbouring segments. The cases pass no words, so these times reach the merge
    // without being realigned.
    const auto pair = [](SubtitleSegment a, SubtitleSegment b) {
        return std::vector<WhisperSegment>{{a.start, a.end, a.text}, {b.start, b.end, b.text}};
    };
    // A merge needs a small gap, a qualifying fragment and an acceptable total length. The gap
    // limit depends on the script: 0.15 s joins "的时候" but keeps "ok." apart. "朋友们" is close enough
    // at 0.1 s, yet its text does not qualify. Joining also decides the spacing: unspaced text is
    // trimmed and glued, a word gets one space, and a comma gets none. In the last case the cue
    // would run from 0.0 to 4.3 s, past 4.2 s.
    run_build_cases({
        {"unspaced particle",
         pair({1.0, 2.0, "你好"}, {2.1, 2.5, "了"}),
         {},
         {{1.0, 2.5, "你好了"}}},
        {"unspaced, joining character first",
         pair({1.0, 2.0, "你好"}, {2.15, 2.6, " 的时候 "}),
         {},
         {{1.0, 2.6, "你好的时候"}}},
        {"unspaced gap over 0.18 s",
         pair({1.0, 2.0, "你好"}, {2.2, 2.6, "的时候"}),
         {},
         {{1.0, 2.0, "你好"}, {2.2, 2.6, "的时候"}}},
        {"unspaced fragment that does not qualify",
         pair({1.0, 2.0, "你好"}, {2.1, 2.6, "朋友们"}),
         {},
         {{1.0, 2.0, "你好"}, {2.1, 2.6, "朋友们"}}},
        {"word-spaced short word",
         pair({1.0, 2.0, "Hello there"}, {2.05, 2.5, "ok."}),
         {},
         {{1.0, 2.5, "Hello there ok."}}},
        {"word-spaced closing punctuation",
         pair({1.0, 2.0, "Hello there"}, {2.05, 2.5, ","}),
         {},
         {{1.0, 2.5, "Hello there,"}}},
        {"word-spaced gap over 0.12 s",
         pair({1.0, 2.0, "Hello there"}, {2.15, 2.5, "ok."}),
         {},
         {{1.0, 2.0, "Hello there"}, {2.15, 2.5, "ok."}}},
        {"word-spaced fragment of several words",
         pair({1.0, 2.0, "Hello there"}, {2.05, 2.5, "my friend"}),
         {},
         {{1.0, 2.0, "Hello there"}, {2.05, 2.5, "my friend"}}},
        {"merged cue would last over 4.2 s",
         pair({0.0, 2.0, "Hello there"}, {2.05, 4.3, "ok."}),
         {},
         {{0.0, 2.0, "Hello there"}, {2.05, 4.3, "ok."}}},
    });
}

TEST(OriginSegments, WithoutWordsOrWithoutSegments) {
    // In the words-only case the first cue's end moves from 0.9 to 1.0 s, exactly where "a"
    // begins, so lengthening a cue does not make it overlap the next.
    run_build_cases({
        {"nothing", {}, {}, {}},
        {"segments only: sorted, timing kept",
         {{5.0, 6.0, "Second line"}, {1.0, 2.0, "First line"}},
         {},
         {{1.0, 2.0, "First line"}, {5.0, 6.0, "Second line"}}},
        // Grouped and split only: the near-empty last line is no artefact here.
        {"words only",
         {},
         {{0.0, 0.4, "Hello"}, {0.5, 0.9, "world."}, {1.0, 1.02, "a"}},
         {{0.0, 1.0, "Hello world."}, {1.0, 1.02, "a"}}},
    });
}

// A one-word line after a short pause, too short to read alone, joins the line before it:
// every word of the transcript stays in the cues.
TEST(OriginSegments, AOneWordLineAfterAShortPauseIsKept) {
    // "noon." lasts 0.03 s and starts 0.33 s after the previous end. That gap is over the 0.12 s
    // of the fragment merge, so the join has to come from the handling of ultra-short cues.
    const std::vector<WhisperSegment> segments = {
        {0.0, 2.0, "We met this afternoon."}, {2.33, 2.36, "noon."}, {4.0, 5.0, "Then we left."}};
    // These words cover the same times as the segments, so both runs must give the same cues.
    const std::vector<WhisperWord> words = {
        {0.0, 0.3, "We"},      {0.3, 0.6, "met"},  {0.6, 0.9, "this"}, {0.9, 2.0, "afternoon."},
        {2.33, 2.36, "noon."}, {4.0, 4.3, "Then"}, {4.3, 4.6, "we"},   {4.6, 5.0, "left."}};
    for (const bool with_words : {false, true}) {
        // Adds the current mode to any failure message, since both runs share the assertions
        // below.
        SCOPED_TRACE(with_words ? "segments and words" : "segments only");
        const std::vector<SubtitleSegment> cues = build_origin_segments_for_output(
            segments, with_words ? words : std::vector<WhisperWord>{});
        // Fatal, because the lines below index both cues.
        ASSERT_EQ(cues.size(), 2u);
        EXPECT_EQ(cues[0].text, "We met this afternoon. noon.");
        // The joined cue takes over the end of the fragment, 2.36 s instead of 2.0 s.
        EXPECT_NEAR(cues[0].end, 2.36, 1e-9);
        EXPECT_EQ(cues[1].text, "Then we left.");
    }
}

TEST(OriginSegments, LeavesTheInputsUnchanged) {
    // The first segment would be realigned to 1.0-2.1 s in the result, so work done in place would
    // show up as a difference here.
    const std::vector<WhisperSegment> segments = {{0.8, 2.5, "Hello world."}, {2.6, 2.7, "ok"}};
    const std::vector<WhisperWord> words = {{1.0, 1.4, "hello"}, {1.45, 2.1, "world"}};
    const auto segments_copy = segments;
    const auto words_copy = words;
    (void)build_origin_segments_for_output(segments, words);
    EXPECT_EQ(segments, segments_copy);
    EXPECT_EQ(words, words_copy);
}

TEST(OriginTimingRepair, UndefinedTimesSortLastAndAreRepaired) {
    // NaN compares false with everything, so a plain less-than on the starts would not be a valid
    // sort order; undefined starts need a fixed place, after all others and in input order.
    const std::vector<SubtitleSegment> cues = {
        {kNaN, 1.0, "n1"},  {2.0, 3.0, "b"},  {-1.0, 0.5, "a"},
        {kNaN, kNaN, "n2"}, {2.5, kNaN, "c"}, {2.9, -kInf, "d"},
    };
    // Each start is raised to at least the previous end, and an end that is undefined or not after
    // its start becomes start + 0.02. So "c" moves from 2.5 to 3.0 s and ends at 3.02 s, and "d"
    // follows from there to 3.04 s. The negative start of "a" becomes 0.
    expect_cues(order_and_repair_timing(cues),
                {{0.0, 0.5, "a"},
                 {2.0, 3.0, "b"},
                 {3.0, 3.02, "c"},
                 {3.02, 3.04, "d"},
                 {3.04, 3.06, "n1"},
                 {3.06, 3.08, "n2"}},
                "repair");

    // An undefined start sorts even after an infinite one. "n" then begins at the previous end,
    // which is infinity.
    const std::vector<SubtitleSegment> infinite =
        order_and_repair_timing({{kInf, kInf, "late"}, {-kInf, 1.0, "early"}, {kNaN, 2.0, "n"}});
    ASSERT_EQ(infinite.size(), 3u);
    EXPECT_EQ(infinite[0].text, "early");
    EXPECT_EQ(infinite[0].start, 0.0);
    EXPECT_EQ(infinite[1].text, "late");
    EXPECT_EQ(infinite[2].text, "n");
    EXPECT_EQ(infinite[2].start, kInf);
}

// Whatever the times, the origin cues come out ordered, without a time that is not a
// number, each at or after the previous one's end and never ending before it starts.
TEST(OriginTimingRepair, NonFiniteTimesComeOutOrdered) {
    // One defect per segment: undefined start, negative times, undefined end, infinite end, both
    // undefined, and an end before the start.
    const std::vector<WhisperSegment> segments = {
        {kNaN, 1.0, "first line here"}, {-2.0, -1.0, "negative line"}, {3.0, kNaN, "open end"},
        {4.0, kInf, "endless words"},   {kNaN, kNaN, "lost line"},     {6.0, 5.0, "backwards"},
    };
    const std::vector<WhisperWord> words = {
        {kNaN, 0.5, "first"}, {0.5, 0.8, "line"}, {-kInf, 0.9, "here"},
        {3.1, 3.5, "open"},   {3.5, kNaN, "end"}, {4.1, 4.4, "endless"},
    };
    // Starting previous_end at zero also rejects negative starts for the first cue.
    const auto check = [](const std::vector<SubtitleSegment>& cues, const char* name) {
        double previous_end = 0.0;
        for (const SubtitleSegment& cue : cues) {
            EXPECT_FALSE(std::isnan(cue.start) || std::isnan(cue.end)) << name << cue.text;
            EXPECT_GE(cue.start, previous_end) << name << cue.text;
            // Once a cue ends at infinity, the next one starts there and no end can be greater, so
            // a start at infinity is the one exception.
            EXPECT_TRUE(cue.end > cue.start || cue.start == kInf) << name << cue.text;
            previous_end = cue.end;
        }
    };
    check(build_origin_segments_for_output(segments, words), "segments and words: ");
    check(build_origin_segments_for_output(segments, {}), "segments: ");
    check(build_origin_segments_for_output({}, words), "words: ");
    // The check above accepts an empty list, so this makes sure that there were cues to look at.
    EXPECT_FALSE(build_origin_segments_for_output(segments, words).empty());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
