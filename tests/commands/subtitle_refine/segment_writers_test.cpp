// The SRT and WebVTT documents of finished cues: time rounding and carries, times that are
// negative, not numbers or too large, text written as stored, the empty list.

#include "commands/subtitle_refine/segment_writers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::subtitle_refine::cue_timestamp;
using commands::subtitle_refine::segments_to_srt;
using commands::subtitle_refine::segments_to_vtt;
using segmentation::SubtitleSegment;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SegmentWriters, TimesRoundAndCarry) {
    struct TimeCase {
        double seconds;
        std::string srt;  // the VTT form has "." in place of ","
    };
    const std::vector<TimeCase> cases = {
        {0.0, "00:00:00,000"},
        {0.5, "00:00:00,500"},
        {3661.5, "01:01:01,500"},
        {12.3456, "00:00:12,346"},
        {1.9996, "00:00:02,000"},
        {59.9996, "00:01:00,000"},
        {3599.9996, "01:00:00,000"},
        {360000.0, "100:00:00,000"},
        {-3.0, "00:00:00,000"},
        {-0.9996, "00:00:00,000"},
        // Milliseconds come from the fraction alone, so a time stored just below a half
        // millisecond rounds down where t x 1000 would have rounded up.
        {1.1235, "00:00:01,123"},
        {1.0005, "00:00:01,000"},
        {59.9995, "00:00:59,999"},
        // Exact halves go away from zero, with the carry.
        {5.0625, "00:00:05,063"},
        {1.9995, "00:00:02,000"},
        // Large, infinite and not-a-number times.
        {1e12, "277777777:46:40,000"},
        {1e300, "1000000000000:00:00,000"},
        {kInf, "1000000000000:00:00,000"},
        {-kInf, "00:00:00,000"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00:00,000"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(fmt::format("{:.17g}", c.seconds));
        EXPECT_EQ(cue_timestamp(c.seconds, ','), c.srt);
        std::string vtt_time = c.srt;
        vtt_time[vtt_time.size() - 4] = '.';
        EXPECT_EQ(cue_timestamp(c.seconds, '.'), vtt_time);
    }
    const std::vector<SubtitleSegment> cue = {{3661.5, 3661.75, "x"}};
    EXPECT_EQ(segments_to_srt(cue), "1\n01:01:01,500 --> 01:01:01,750\nx\n\n");
    EXPECT_EQ(segments_to_vtt(cue), "WEBVTT\n\n01:01:01.500 --> 01:01:01.750\nx\n\n");
}

TEST(SegmentWriters, TextAsStoredButCheckedAndNumbering) {
    const std::vector<SubtitleSegment> cues = {
        {3.0, 4.0, ""}, {2.0, 1.0, " two\n \nlines "}, {4.0, 5.0, "a-->b --> c"}};
    EXPECT_EQ(segments_to_srt(cues),
              "1\n00:00:02,000 --> 00:00:02,100\n two\nlines \n\n"
              "2\n00:00:03,000 --> 00:00:04,000\n\n\n"
              "3\n00:00:04,000 --> 00:00:05,000\na->b -> c\n\n");
    EXPECT_EQ(segments_to_vtt(cues),
              "WEBVTT\n\n00:00:02.000 --> 00:00:02.100\n two\nlines \n\n"
              "00:00:03.000 --> 00:00:04.000\n\n\n"
              "00:00:04.000 --> 00:00:05.000\na--&gt;b --&gt; c\n\n");
    EXPECT_EQ(segments_to_srt({}), "");
    EXPECT_EQ(segments_to_vtt({}), "WEBVTT\n\n");
}

}  // namespace
}  // namespace tarnwick::testing
