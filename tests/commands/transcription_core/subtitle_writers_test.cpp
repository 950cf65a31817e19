/*
 * Pins the exact text of the SRT, VTT and plain-text writers and of the timestamp formatter. The
 * same segments go through several writers, so the tests show where the formats differ: cue
 * numbers, the millisecond separator, arrow escaping, line splitting and segment order.
 */
#include "commands/transcription_core/subtitle_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using Segments = std::vector<services::whisper::WhisperSegment>;

// Rounding happens on whole milliseconds before the split into fields: 0.9995 s is 999.5 ms, which
// becomes 1000 and carries into the seconds. Negative and NaN times give zero, and hours may grow
// past two digits.
TEST(SubtitleTimestamps, RoundHalfAwayFromZeroAndCarry) {
    struct Case {
        double seconds;
        const char* srt;
    };
    for (const Case& c : {
             Case{3661.5, "01:01:01,500"},
             Case{0.0, "00:00:00,000"},
             Case{0.0004, "00:00:00,000"},
             Case{0.0005, "00:00:00,001"},
             Case{0.9995, "00:00:01,000"},
             Case{59.9999, "00:01:00,000"},
             Case{7199.9995, "02:00:00,000"},
             Case{-0.2, "00:00:00,000"},
             Case{360000.0, "100:00:00,000"},
             Case{0.0 / 0.0, "00:00:00,000"},
         }) {
        EXPECT_EQ(format_timestamp(c.seconds, ','), c.srt) << c.seconds;
        std::string vtt = c.srt;
        // The separator sits fourth from the end because three millisecond digits follow it,
        // however wide the hours are.
        vtt[vtt.size() - 4] = '.';
        EXPECT_EQ(format_timestamp(c.seconds, '.'), vtt) << c.seconds;
    }
}

TEST(SubtitleWriters, SrtVttAndText) {
    const Segments segments = {{0.0, 1.5, "  Hello  "}, {1.5, 3.25, "World"}};
    EXPECT_EQ(generate_srt(segments),
              "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n"
              "2\n00:00:01,500 --> 00:00:03,250\nWorld\n\n");
    EXPECT_EQ(generate_vtt(segments),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:01.500\nHello\n\n"
              "00:00:01.500 --> 00:00:03.250\nWorld\n\n");
    EXPECT_EQ(generate_txt(segments), "Hello World");

    EXPECT_EQ(generate_srt({}), "");
    EXPECT_EQ(generate_vtt({}), "WEBVTT\n\n");
    EXPECT_EQ(generate_txt({}), "");
}

TEST(SubtitleWriters, CuesAreCheckedBeforeTheyAreWrittenAndTheTextKeepsItsOrder) {
    const Segments segments = {
        {5.0, 6.0, "late\r\n\nsecond --> line"}, {1.0, 2.5, " "}, {2.0, 3.0, "x"}};
    // Cues are sorted by start, and the one ending at 2.5 is cut to 2.0, where the next begins.
    // The blank cue keeps its number. Line breaks in a row shrink to one, since an empty line
    // would end the cue early.
    EXPECT_EQ(generate_srt(segments),
              "1\n00:00:01,000 --> 00:00:02,000\n\n\n"
              "2\n00:00:02,000 --> 00:00:03,000\nx\n\n"
              "3\n00:00:05,000 --> 00:00:06,000\nlate\nsecond -> line\n\n");
    EXPECT_EQ(generate_vtt(segments),
              "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n\n\n"
              "00:00:02.000 --> 00:00:03.000\nx\n\n"
              "00:00:05.000 --> 00:00:06.000\nlate\nsecond --&gt; line\n\n");
    // Input order stays and inner line breaks survive. The blank segment trims to nothing but
    // still gets its joining space, hence two spaces before x.
    EXPECT_EQ(generate_txt(segments), "late\r\n\nsecond --> line  x");
}

TEST(SubtitleWriters, OnlySrtSplitsChineseLines) {
    const Segments segments = {{0.0, 2.0, "\u4f60\u597d \u4e16\u754c"}};
    // The space divides the text into two cues, and the two seconds are shared as one second each.
    EXPECT_EQ(generate_srt(segments),
              "1\n00:00:00,000 --> 00:00:01,000\n\u4f60\u597d\n\n"
              "2\n00:00:01,000 --> 00:00:02,000\n\u4e16\u754c\n\n");
    EXPECT_EQ(generate_vtt(segments),
              "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n\u4f60\u597d \u4e16\u754c\n\n");
}

}  // namespace
}  // namespace tarnwick::commands::transcription_core
