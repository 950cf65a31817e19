// The last check before a subtitle file is written: order, overlaps, lengths and texts.

#include "commands/transcription_core/cue_check.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using Cues = std::vector<services::whisper::WhisperSegment>;

// NaN compares false with every number, so a plain less-than gives a sort no consistent place for
// it; the rows using it fix where such a cue ends up.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With the default mode cues are sorted by start, and an overlap is removed by pulling back the
// earlier cue's end, never by moving the later start. Trimming gives way when it would leave too
// short a cue: an end of 2.0 before a start of 0.05 stays, so that pair still overlaps.
TEST(CueCheck, TimesComeOutSortedWithoutOverlapsAndWithALength) {
    struct Case {
        std::string name;
        Cues in;
        Cues out;
    };
    // Ends that are not after their start become start plus kMinCueSecs, even if that runs into a
    // cue with the same start. The cue whose start is NaN is sorted last and takes the previous
    // end, 5.0, as its start; its own end of 1.0 then lies before that and is replaced too.
    const std::vector<Case> cases = {
        {"sound cues stay as they are",
         {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}},
         {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}}},
        {"sorted by start", {{2.0, 3.0, "b"}, {0.0, 1.0, "a"}}, {{0.0, 1.0, "a"}, {2.0, 3.0, "b"}}},
        {"an overlap ends at the next start",
         {{0.0, 2.5, "a"}, {2.0, 3.0, "b"}},
         {{0.0, 2.0, "a"}, {2.0, 3.0, "b"}}},
        {"a cue inside another",
         {{0.0, 10.0, "a"}, {4.0, 5.0, "b"}, {6.0, 7.0, "c"}},
         {{0.0, 4.0, "a"}, {4.0, 5.0, "b"}, {6.0, 7.0, "c"}}},
        {"a word timed as a point", {{3.0, 3.0, "a"}}, {{3.0, 3.0 + kMinCueSecs, "a"}}},
        {"an end before the start",
         {{3.0, 1.0, "a"}, {5.0, 6.0, "b"}},
         {{3.0, 3.0 + kMinCueSecs, "a"}, {5.0, 6.0, "b"}}},
        {"two cues with one start keep it",
         {{1.0, 1.0, "a"}, {1.0, 2.0, "b"}},
         {{1.0, 1.0 + kMinCueSecs, "a"}, {1.0, 2.0, "b"}}},
        {"a start before the previous end stays, the end comes back",
         {{0.0, 2.0, "a"}, {1.95, 3.0, "b"}},
         {{0.0, 1.95, "a"}, {1.95, 3.0, "b"}}},
        {"an end past a start too near to trim to stays",
         {{0.0, 2.0, "a"}, {0.05, 3.0, "b"}},
         {{0.0, 2.0, "a"}, {0.05, 3.0, "b"}}},
        {"a negative start", {{-0.5, 1.0, "a"}}, {{0.0, 1.0, "a"}}},
        {"a start that is not a number goes last",
         {{kNaN, 1.0, "a"}, {4.0, 5.0, "b"}},
         {{4.0, 5.0, "b"}, {5.0, 5.0 + kMinCueSecs, "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cues out = checked_cues(c.in);
        // A wrong count stops the row here, before the loop indexes both lists.
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out[i].start, c.out[i].start) << i;
            EXPECT_DOUBLE_EQ(out[i].end, c.out[i].end) << i;
            EXPECT_EQ(out[i].text, c.out[i].text) << i;
        }
    }
}

// A user's file overlaps on purpose: a sign over two lines, two speakers at once, top and
// bottom captions. Only what is no time is mended.
TEST(CueCheck, KeptTimesStayAsReadInTheirOrder) {
    struct Case {
        std::string name;
        Cues in;
        Cues out;
    };
    // There is no neighbour to borrow a time from in this mode: a NaN start becomes 0.0 and not
    // the previous end, and order and overlaps are left alone.
    const std::vector<Case> cases = {
        {"a sign over two dialogue lines",
         {{1.0, 9.0, "sign"}, {2.0, 4.0, "a"}, {5.0, 8.0, "b"}},
         {{1.0, 9.0, "sign"}, {2.0, 4.0, "a"}, {5.0, 8.0, "b"}}},
        {"two speakers at one time",
         {{10.0, 12.5, "a"}, {10.0, 12.5, "b"}},
         {{10.0, 12.5, "a"}, {10.0, 12.5, "b"}}},
        {"a cue out of order stays where it is",
         {{5.0, 6.0, "b"}, {1.0, 2.0, "a"}, {7.0, 8.0, "c"}},
         {{5.0, 6.0, "b"}, {1.0, 2.0, "a"}, {7.0, 8.0, "c"}}},
        {"a negative start", {{-0.5, 1.0, "a"}}, {{0.0, 1.0, "a"}}},
        {"an end before the start",
         {{3.0, 1.0, "a"}, {2.0, 6.0, "b"}},
         {{3.0, 3.0 + kMinCueSecs, "a"}, {2.0, 6.0, "b"}}},
        {"times that are not numbers", {{kNaN, kNaN, "a"}}, {{0.0, kMinCueSecs, "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cues out = checked_cues(c.in, CueTimes::kept);
        ASSERT_EQ(out.size(), c.out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out[i].start, c.out[i].start) << i;
            EXPECT_DOUBLE_EQ(out[i].end, c.out[i].end) << i;
            EXPECT_EQ(out[i].text, c.out[i].text) << i;
        }
    }
    // Keeping the times does not exempt the text, which is cleaned in both modes.
    EXPECT_EQ(checked_cues(Cues{{0.0, 1.0, "a\r\n\nb"}}, CueTimes::kept)[0].text, "a\nb");
}

// A blank line ends a cue in SRT and WebVTT, so one left inside a text would cut the cue short and
// spoil what follows.
TEST(CueCheck, TextsLoseCarriageReturnsAndBlankLinesInside) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A line holding only whitespace counts as blank, including the full-width space U+3000. In
    // the fifth row the lines are "a", a space with a tab, an empty one, "b" and an empty one,
    // which leaves "a" and "b".
    const std::vector<Case> cases = {
        {"one line", "one line"},
        {"two\nlines", "two\nlines"},
        {"windows\r\nline ends\r", "windows\nline ends"},
        {"a\n\nb", "a\nb"},
        {"a\n \t\n\nb\n", "a\nb"},
        {"\n\nlead", "lead"},
        {"\u3000\nfull-width blank", "full-width blank"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(clean_cue_text(c.in), c.out);
        const Cues out = checked_cues(Cues{{0.0, 1.0, c.in}});
        // An empty text still yields a cue, otherwise front() would have nothing to refer to.
        EXPECT_EQ(out.front().text, c.out);
    }
}

TEST(CueCheck, ArrowsAreEscapedEverywhereInAText) {
    // Replacing can form a new arrow with the dash in front of it: "--->" turns into "-->" and
    // must be replaced again to give "->". The replacement itself must not contain an arrow, or
    // this would not end.
    EXPECT_EQ(escape_cue_arrow("a --> b -->c--->", "->"), "a -> b ->c->");
    EXPECT_EQ(escape_cue_arrow("a---->", "->"), "a->");
    EXPECT_EQ(escape_cue_arrow("--->", "--&gt;"), "---&gt;");
    EXPECT_EQ(escape_cue_arrow("no arrow -> here", "X"), "no arrow -> here");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
