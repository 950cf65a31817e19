// Splitting long cues: the limits, where cuts fall and how time is shared among the pieces,
// times that are not numbers or are too large to count pieces by, and the output order.

#include "commands/subtitle_refine/long_cue_split.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "segmentation/balanced_lines.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

// NaN compares unequal to itself, so expected values that use it need same_time and not a plain
// ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Cues = std::vector<SubtitleSegment>;

// Seventeen significant digits tell any two different doubles apart, so a mismatch in the last bit
// is visible in the failure output.
std::string describe(const Cues& cues) {
    std::string out;
    for (const SubtitleSegment& c : cues)
        out.append(fmt::format("  {{{:.17g}, {:.17g}, \"{}\"}}\n", c.start, c.end, c.text));
    return out;
}

// No tolerance: apart from NaN the values must be equal. Infinities of the same sign are equal
// under == and need no case of their own.
bool same_time(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Exact comparison in which NaN equals NaN.
::testing::AssertionResult same_cues(const Cues& actual, const Cues& expected) {
    // Sizes are compared first, and the loop runs only while `same` holds, so neither list is read
    // past its end when the lengths differ.
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        same = same_time(actual[i].start, expected[i].start) &&
               same_time(actual[i].end, expected[i].end) && actual[i].text == expected[i].text;
    }
    if (same)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got\n"
                                         << describe(actual) << "expected\n"
                                         << describe(expected);
}

// A single input cue with the pieces it must become. A cue that is to stay whole lists itself.
struct SplitCase {
    std::string name;
    SubtitleSegment cue;
    Cues expected;
};

// Exactly on the limit of 50 for text that is not mostly CJK, so adding one character is enough to
// force a split.
const std::string kFifty = "Fifty characters exactly, written out to the limit";
const std::string kMarket =
    "We went to the market early, bought fresh bread and then walked home slowly.";
// No punctuation, so spaces are the only places where it can be cut.
const std::string kCounting = "One two three four five six seven eight nine ten eleven twelve";
// 26 characters, 23 of them ideographs.
const std::string kChinese26 = "今天天气非常好，我们一起去公园散步，然后回家吃晚饭。";
// One ideograph fewer than kChinese26, which puts it exactly on the limit of 25.
const std::string kChinese25 = "今天天气非常好，我们一起去公园散步，然后回家吃饭。";

// Words of `text`, `gap` s apart, each lasting `length` s, from `from`.
std::vector<SubtitleWord> timed_words(std::string_view text, double from, double length,
                                      double gap) {
    // Expects single blanks between words, as two in a row would give an empty word. From 10.0
    // with length 0.3 and gap 0.12 the words start at 10.0, 10.42, 10.84 and so on.
    std::vector<SubtitleWord> out;
    std::size_t at = 0;
    double t = from;
    while (at < text.size()) {
        // The last word has no blank after it. find then returns npos, and the minimum turns that
        // into the end of the text.
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        out.push_back({std::string(text.substr(at, blank - at)), t, t + length});
        t += length + gap;
        // After the last word this is one past the end of the text, which ends the loop.
        at = blank + 1;
    }
    return out;
}

// The word-level split breaks where the first pass breaks its lines: no piece ends on an
// article or a preposition, none is one brief word, and every piece keeps to the limits.
TEST(LongCueSplit, ARefinedCueIsSplitAtBalancedWordBreaks) {
    // Each text is over 50 characters. The first has 56 characters and, with its 12 words, lasts
    // 12 * 0.3 + 11 * 0.12 = 4.92 s, so its length alone forces the split. The second has 14 words
    // and lasts 5.76 s, which is over the 5 s limit as well.
    const std::vector<std::string_view> texts = {
        "Jack and Jill went up to fetch nine baskets at the hill.",
        "We went to the market early, bought fresh bread and then walked home slowly.",
        "So the old system kept failing every night and nobody could tell us why it happened.",
    };
    for (const std::string_view text : texts) {
        SCOPED_TRACE(text);
        const std::vector<SubtitleWord> words = timed_words(text, 10.0, 0.3, 0.12);
        Cues out;
        // The cue spans from the first word's start to the last word's end. The pieces are
        // delivered through `out`.
        split_long_segment_at_words({words.front().start, words.back().end, std::string(text)},
                                    words, out);
        ASSERT_GE(out.size(), 2u) << describe(out);
        std::string joined;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const SubtitleSegment& piece = out[i];
            // The pieces joined by single blanks must give the text back, which shows that no word
            // was lost, repeated or moved.
            joined += (joined.empty() ? "" : " ") + piece.text;
            // size() counts bytes, which equals characters here because the texts are plain ASCII.
            EXPECT_LE(piece.text.size(), 50u) << piece.text;
            EXPECT_LE(piece.end - piece.start, 5.0) << piece.text;
            const std::size_t blank = piece.text.rfind(' ');
            const std::string last =
                blank == std::string::npos ? piece.text : piece.text.substr(blank + 1);
            // The last piece is exempt, since it ends where the text ends and not at a chosen
            // break.
            if (i + 1 < out.size()) {
                EXPECT_FALSE(segmentation::is_function_word(last)) << piece.text;
                EXPECT_LE(piece.end, out[i + 1].start);
            }
            // A piece without a blank is one word. Each word lasts 0.3 s here, so a piece of a
            // single word cannot pass.
            EXPECT_FALSE(blank == std::string::npos && piece.end - piece.start < 1.0) << piece.text;
        }
        EXPECT_EQ(joined, text);
    }
}

// Where refinement falls through, the first pass is written split by the same rule: long
// lines over their words, and a line the words do not reach by shares of its time.
TEST(LongCueSplit, AFirstPassFallbackKeepsToTheLimits) {
    // Twenty words. The lines below cut it after the tenth, "nobody", so words[9] and words[10]
    // are the two sides of that cut.
    const std::string long_line =
        "so the old system kept failing every night and nobody could "
        "tell us why it happened until one engineer looked";
    const std::vector<SubtitleWord> words = timed_words(long_line, 0.0, 0.25, 0.1);
    // The first two lines have 53 and 55 characters and are over the limit by length only. The
    // third starts at 40 s while the words end at about 6.9 s, so no word can time its pieces.
    const Cues lines = {{0.0, words[9].end,
                         "so the old system kept failing every night and "
                         "nobody"},
                        {words[10].start, words.back().end,
                         "could tell us why it happened until one engineer looked"},
                        {40.0, 44.0, kMarket}};
    const Cues out = split_first_pass(lines, words);
    std::string joined;
    for (const SubtitleSegment& piece : out) {
        joined += (joined.empty() ? "" : " ") + piece.text;
        EXPECT_LE(piece.text.size(), 50u) << piece.text;
        // A little slack for rounding, since a piece's end may be computed as a share of the
        // line's time.
        EXPECT_LE(piece.end - piece.start, 5.0 + 1e-9) << piece.text;
    }
    EXPECT_EQ(joined, long_line + " " + kMarket);
}

TEST(LongCueSplit, SplitsByLengthAndDurationAtTheBestBreaks) {
    // Nothing in it marks a break, so the cut at 30 comes from the even fill alone.
    const std::string sixty_x(60, 'x');
    // More than 50 characters of blanks, including the ideographic and the no-break space.
    // Splitting it would leave only blank pieces, and the cue has to survive.
    const std::string blank = "   \t \u3000 \u00A0  " + std::string(50, ' ');
    // A cut's time is start + position / length * duration, in characters. In kMarket the clause
    // ends at 28 of 76, so over 4 s from 10.0 the cut falls at 10 + 28 / 76 * 4, about 11.47. A
    // cut at a space lies behind the space: "Short " is 6 of 10 characters, so 12 s are cut at
    // 7.2. In "Go!  Now" the cuts at 3 and 5 of 8 give 7.5 and 12.5, and the blanks between them
    // are dropped. The fractions are left unreduced because the comparison is exact.
    const std::vector<SplitCase> cases = {
        {"50 characters over exactly 5 s stay", {0.0, 5.0, kFifty}, {{0.0, 5.0, kFifty}}},
        {"one character more splits at the clause break",
         {0.0, 5.0, kFifty + "!"},
         {{0.0, 25.0 / 51.0 * 5.0, "Fifty characters exactly,"},
          {25.0 / 51.0 * 5.0, 5.0, "written out to the limit!"}}},
        {"any longer duration splits",
         {0.0, 5.001, kFifty},
         {{0.0, 25.0 / 50.0 * 5.001, "Fifty characters exactly,"},
          {25.0 / 50.0 * 5.001, 5.001, "written out to the limit"}}},
        {"a clause break beats spaces; punctuation stays with the piece before",
         {10.0, 14.0, kMarket},
         {{10.0, 10.0 + 28.0 / 76.0 * 4.0, "We went to the market early,"},
          {10.0 + 28.0 / 76.0 * 4.0, 14.0, "bought fresh bread and then walked home slowly."}}},
        {"equal spaces tie on the distance to mid-piece and the earlier wins",
         {20.0, 23.0, kCounting},
         {{20.0, 20.0 + 14.0 / 62.0 * 3.0, "One two three"},
          {20.0 + 14.0 / 62.0 * 3.0, 23.0, "four five six seven eight nine ten eleven twelve"}}},
        {"a sentence end beats a better placed clause break",
         {0.0, 4.0, "Yes, we did it. Then we all went home together, late at night."},
         {{0.0, 15.0 / 62.0 * 4.0, "Yes, we did it."},
          {15.0 / 62.0 * 4.0, 4.0, "Then we all went home together, late at night."}}},
        {"a sentence end too close to an accepted cut is passed over for a space",
         {0.0, 12.0, "Wait. Stop. We should all go back home now before it is dark"},
         {{0.0, 11.0 / 60.0 * 12.0, "Wait. Stop."},
          {11.0 / 60.0 * 12.0, 50.0 / 60.0 * 12.0, "We should all go back home now before"},
          {50.0 / 60.0 * 12.0, 12.0, "it is dark"}}},
        {"a comma or point inside a number is no break",
         {0.0, 5.9, "We counted exactly 300,000 visitors and 2.5 tons this summer"},
         {{0.0, 44.0 / 60.0 * 5.9, "We counted exactly 300,000 visitors and 2.5"},
          {44.0 / 60.0 * 5.9, 5.9, "tons this summer"}}},
        {"the even fill stops at the first position already taken",
         {0.0, 12.0, "Short line"},
         {{0.0, 6.0 / 10.0 * 12.0, "Short"}, {6.0 / 10.0 * 12.0, 12.0, "line"}}},
        {"without breaks the fill cuts at multiples of the ideal length",
         {0.0, 3.0, sixty_x},
         {{0.0, 1.5, std::string(30, 'x')}, {1.5, 3.0, std::string(30, 'x')}}},
        {"blank pieces are dropped and their time left uncovered",
         {0.0, 20.0, "Go!  Now"},
         {{0.0, 7.5, "Go!"}, {12.5, 20.0, "Now"}}},
        {"mostly CJK text has the limit 25, counted in characters",
         {0.0, 4.0, kChinese26},
         {{0.0, 8.0 / 26.0 * 4.0, "今天天气非常好，"},
          {8.0 / 26.0 * 4.0, 4.0, "我们一起去公园散步，然后回家吃晚饭。"}}},
        {"25 CJK characters stay", {0.0, 4.0, kChinese25}, {{0.0, 4.0, kChinese25}}},
        {"a negative span splits by length, its pieces ordered by their interpolated starts",
         {14.0, 10.0, kMarket},
         {{14.0 + 28.0 / 76.0 * -4.0, 10.0, "bought fresh bread and then walked home slowly."},
          {14.0, 14.0 + 28.0 / 76.0 * -4.0, "We went to the market early,"}}},
        {"an empty text stays", {0.0, 60.0, ""}, {{0.0, 60.0, ""}}},
        {"a single character stays", {0.0, 60.0, "A"}, {{0.0, 60.0, "A"}}},
        {"a white-space-only text stays", {0.0, 60.0, blank}, {{0.0, 60.0, blank}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each cue is split by itself, so the order of the pieces depends on their own starts
        // alone. Ordering across cues has its own test.
        EXPECT_TRUE(same_cues(split_long_segments({c.cue}), c.expected));
    }
}

// Piece counts are derived from the duration, and a double that is NaN or too large has no valid
// conversion to an integer. These rows pin what happens instead.
TEST(LongCueSplit, TimesThatAreNotNumbersOrTooLargeNeitherTrapNorWrap) {
    const std::string text = "Hello there. How are you?";
    // A duration of 1e300 or infinity saturates the piece count: every break becomes a cut.
    const auto at = [](double c) { return c / 25.0 * 1e300; };
    // With a NaN start each interpolated time is NaN, and only the cue's own end of 3.0 remains.
    // With an infinite end each cut lies at infinity, while the first start stays 0. Under the
    // huge duration the blank between positions 12 and 13 is a piece of its own and is dropped,
    // which leaves a gap between "there." and "How".
    const std::vector<SplitCase> cases = {
        {"a start that is not a number splits by length only",
         {kNaN, 3.0, kCounting},
         {{kNaN, kNaN, "One two three"},
          {kNaN, 3.0, "four five six seven eight nine ten eleven twelve"}}},
        {"an end that is not a number leaves a short cue alone",
         {1.0, kNaN, "Short"},
         {{1.0, kNaN, "Short"}}},
        {"a huge duration",
         {0.0, 1e300, text},
         {{0.0, at(6), "Hello"},
          {at(6), at(12), "there."},
          {at(13), at(17), "How"},
          {at(17), at(21), "are"},
          {at(21), 1e300, "you?"}}},
        {"an infinite duration",
         {0.0, kInf, text},
         {{0.0, kInf, "Hello"},
          {kInf, kInf, "there."},
          {kInf, kInf, "How"},
          {kInf, kInf, "are"},
          {kInf, kInf, "you?"}}},
        {"an infinite duration over two characters keeps the cue whole",
         {-kInf, 0.0, "Hi"},
         {{-kInf, 0.0, "Hi"}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(same_cues(split_long_segments({c.cue}), c.expected));
    }
}

TEST(LongCueSplit, OutputIsOrderedByStartWithTiesKeptAndNaNLast) {
    // The cues are out of order on purpose, with two starting at 1.0 and two without a usable
    // start. "Short line" lasts 12 s and is the only one that splits.
    const Cues input = {
        {kNaN, 1.0, "no start"},   {5.0, 6.0, "later"},      {1.0, 2.0, "first tie"},
        {0.0, 12.0, "Short line"}, {1.0, 1.5, "second tie"}, {kNaN, 2.0, "no start either"},
    };
    // Sorting works on pieces and not on whole cues: "line" starts at 7.2 and lands behind "later"
    // at 5.0, away from "Short". Equal starts and NaN starts keep their input order, so the sort
    // has to be stable and must handle NaN separately, as a plain < gives it no consistent place.
    EXPECT_TRUE(same_cues(split_long_segments(input), {
                                                          {0.0, 6.0 / 10.0 * 12.0, "Short"},
                                                          {1.0, 2.0, "first tie"},
                                                          {1.0, 1.5, "second tie"},
                                                          {5.0, 6.0, "later"},
                                                          {6.0 / 10.0 * 12.0, 12.0, "line"},
                                                          {kNaN, 1.0, "no start"},
                                                          {kNaN, 2.0, "no start either"},
                                                      }));
    // No cues in, no cues out.
    EXPECT_TRUE(split_long_segments({}).empty());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
