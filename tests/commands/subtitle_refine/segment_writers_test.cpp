// The SRT and WebVTT documents of finished cues: time rounding and carries, text written as
// stored, the empty list.

#include "commands/subtitle_refine/segment_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using commands::segmentation::SubtitleSegment;
using commands::subtitle_refine::segments_to_srt;
using commands::subtitle_refine::segments_to_vtt;

TEST(SegmentWriters, TimesRoundAndCarry) {
    struct TimeCase {
        double seconds;
        std::string srt;  // the VTT form has "." in place of ","
    };
    const std::vector<TimeCase> cases = {
        {0.0, "00:00:00,000"},       {0.5, "00:00:00,500"},       {3661.5, "01:01:01,500"},
        {12.3456, "00:00:12,346"},   {1.9996, "00:00:02,000"},    {59.9996, "00:01:00,000"},
        {3599.9996, "01:00:00,000"}, {360000.0, "100:00:00,000"}, {-3.0, "00:00:00,000"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        const std::vector<SubtitleSegment> cue = {{c.seconds, c.seconds, "x"}};
        EXPECT_EQ(segments_to_srt(cue), "1\n" + c.srt + " --> " + c.srt + "\nx\n\n");
        std::string vtt_time = c.srt;
        vtt_time[vtt_time.size() - 4] = '.';
        EXPECT_EQ(segments_to_vtt(cue), "WEBVTT\n\n" + vtt_time + " --> " + vtt_time + "\nx\n\n");
    }
}

TEST(SegmentWriters, TextAsStoredAndNumbering) {
    const std::vector<SubtitleSegment> cues = {{2.0, 1.0, " two\nlines "}, {3.0, 4.0, ""}};
    EXPECT_EQ(segments_to_srt(cues),
              "1\n00:00:02,000 --> 00:00:01,000\n two\nlines \n\n"
              "2\n00:00:03,000 --> 00:00:04,000\n\n\n");
    EXPECT_EQ(segments_to_vtt(cues),
              "WEBVTT\n\n00:00:02.000 --> 00:00:01.000\n two\nlines \n\n"
              "00:00:03.000 --> 00:00:04.000\n\n\n");
    EXPECT_EQ(segments_to_srt({}), "");
    EXPECT_EQ(segments_to_vtt({}), "WEBVTT\n\n");
}

}  // namespace
}  // namespace tarnwick::testing
