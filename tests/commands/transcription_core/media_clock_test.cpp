/*
 * Checks the arithmetic that keeps decoded audio in its place relative to the start of its media.
 * Start times in a JSON report become an optional offset in seconds, and that offset, with or
 * without a span, becomes ffmpeg input arguments and a filter chain. The inputs are literals and
 * the arguments and filters are compared as exact text, so a change in decimals or filter order
 * fails here.
 */
#include "commands/transcription_core/media_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using Args = std::vector<std::string>;

// The offset is the first audio stream's start minus the format's start, so 2.278667 - 1.6 gives
// 0.678667 and two equal negative starts give 0. Streams of other types are passed over, and a
// later audio stream does not count even when it starts earlier.
TEST(MediaClockReading, TheFirstAudioStreamAgainstThePresentationStart) {
    struct Case {
        const char* name;
        const char* json;
        // Empty means no offset could be read, which differs from 0.0: a known zero still restamps
        // the audio in clocked_decode, an unknown one does not.
        std::optional<double> offset;
    };
    const Case cases[] = {
        {"MPEG-TS audio after its picture",
         R"({"format":{"start_time":"1.600000"},"streams":[{"codec_type":"video","start_time":)"
         R"("1.600000"},{"codec_type":"audio","start_time":"2.278667"}]})",
         2.278667 - 1.6},
        {"audio first",
         R"({"format":{"start_time":"1.4"},"streams":[{"codec_type":"audio",)"
         R"("start_time":"1.4"},{"codec_type":"video","start_time":"1.72"}]})",
         0.0},
        {"a negative start, as Opus in Matroska has",
         R"({"format":{"start_time":"-0.007000"},"streams":[{"codec_type":"audio","start_time":)"
         R"("-0.007000"}]})",
         0.0},
        {"the first of two audio streams",
         R"({"format":{"start_time":"0"},"streams":[{"codec_type":"audio","start_time":"0.5"},)"
         R"({"codec_type":"audio","start_time":"0.1"}]})",
         0.5},
        {"audio start not given",
         R"({"format":{"start_time":"0"},"streams":[{"codec_type":"audio","start_time":"N/A"}]})",
         std::nullopt},
        {"no format start", R"({"format":{},"streams":[{"codec_type":"audio","start_time":"1"}]})",
         std::nullopt},
        {"a start time as a number is not read",
         R"({"format":{"start_time":0},"streams":[{"codec_type":"audio","start_time":"1"}]})",
         std::nullopt},
        {"no audio stream", R"({"format":{"start_time":"0"},"streams":[{"codec_type":"video"}]})",
         std::nullopt},
        {"a broken time stamp",
         R"({"format":{"start_time":"0"},"streams":[{"codec_type":"audio","start_time":"1e12"}]})",
         std::nullopt},
        {"not an object", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaClock clock = read_media_clock(utils::Json::parse(c.json));
        // Stops the whole test on a mismatch, so the dereference below never meets an empty
        // offset.
        ASSERT_EQ(clock.audio_offset.has_value(), c.offset.has_value());
        if (c.offset) {
            EXPECT_NEAR(*clock.audio_offset, *c.offset, 1e-9);
        }
    }
}

TEST(MediaClockDecode, FromTheStartTheFirstSampleGoesToTheOffset) {
    // PTS-STARTPTS brings the first sample to zero, and the offset is divided by TB to turn
    // seconds into timestamp units. first_pts=0 then fills the 0.678667 s before it with silence.
    EXPECT_EQ(clocked_decode(MediaClock{0.678667}).filters,
              "asetpts=PTS-STARTPTS+0.678667/TB,aresample=async=1:first_pts=0");
    // With a negative offset the first 0.3 s fall before zero, and first_pts=0 trims them.
    EXPECT_EQ(clocked_decode(MediaClock{-0.3}).filters,
              "asetpts=PTS-STARTPTS-0.300000/TB,aresample=async=1:first_pts=0");
    EXPECT_EQ(clocked_decode(MediaClock{0.0}).filters,
              "asetpts=PTS-STARTPTS,aresample=async=1:first_pts=0");
    // Unknown: ffmpeg's own timeline, padded from zero.
    EXPECT_EQ(clocked_decode(MediaClock{}).filters, "aresample=async=1:first_pts=0");
    EXPECT_TRUE(clocked_decode(MediaClock{0.7}).input_args.empty());
}

// With an offset of 0.7, a start of 300.5 seeks. With 2.5, a start of 1.0 lies in the gap, so the
// decode runs from the beginning, atrim cuts 1 to 4 s, and the last asetpts restarts at zero,
// leaving 1.5 s of silence before the audio.
TEST(MediaClockDecode, ASpanSeeksOnlyWhenItBeginsAfterTheAudio) {
    struct Case {
        const char* name;
        MediaClock clock;
        double start;
        // A position on the same clock as start, not a length: 300.5 to 600.25 covers 299.75 s.
        double end;
        Args input_args;
        std::string filters;
    };
    const Case cases[] = {
        {"a later window seeks",
         MediaClock{0.7},
         300.5,
         600.25,
         {"-ss", "300.500", "-to", "600.250"},
         "aresample=async=1:first_pts=0"},
        {"unknown clock seeks",
         MediaClock{},
         4.0,
         8.0,
         {"-ss", "4.000", "-to", "8.000"},
         "aresample=async=1:first_pts=0"},
        {"the first window decodes from the start",
         MediaClock{0.7},
         0.0,
         300.0,
         {},
         "asetpts=PTS-STARTPTS+0.700000/TB,aresample=async=1:first_pts=0,atrim=end=300.000000"},
        {"a start a hair below zero is the start",
         MediaClock{},
         -0.0004,
         12.0,
         {},
         "aresample=async=1:first_pts=0,atrim=end=12.000000"},
        {"a window inside the leading gap is trimmed from a decode from the start",
         MediaClock{2.5},
         1.0,
         4.0,
         {},
         "asetpts=PTS-STARTPTS+2.500000/TB,aresample=async=1:first_pts=0,"
         "atrim=start=1.000000:end=4.000000,asetpts=PTS-STARTPTS"},
        {"audio before the presentation start",
         MediaClock{-0.3},
         2.0,
         4.0,
         {"-ss", "2.000", "-to", "4.000"},
         "aresample=async=1:first_pts=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockedDecode decode = clocked_decode(c.clock, c.start, c.end);
        EXPECT_EQ(decode.input_args, c.input_args);
        EXPECT_EQ(decode.filters, c.filters);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
