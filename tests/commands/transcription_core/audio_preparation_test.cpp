/*
 * Runs the audio normalisation and conversion functions against fake ffprobe and ffmpeg programs,
 * then compares the recorded command lines, the errors and the files on disk. The fixture answers
 * the stream probe with one audio stream; a test adds ffmpeg rules that decide, by text in the
 * command line, which runs fail. Output names are built from the fixture's uuid, so a test can
 * work out the path a function should choose. TempFileGuard ties converted files to a scope, and
 * some tests look at the disk before and after that scope ends.
 */
#include "commands/transcription_core/audio_preparation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/ffmpeg_tools.h"
#include "logger/redaction.h"
#include "platform/run_temp_dir.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"
#include "utils/uuid.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using testing::FakeRule;

namespace fs = std::filesystem;
using testing::FakeMediaPrograms;
using Args = std::vector<std::string>;

const std::string kOneAudioStream = R"({"streams":[{"index":0}]})";

std::string tmp(const std::string& name) {
    return (platform::run_temp_dir() / name).string();
}

class AudioPreparation : public ::testing::Test {
  protected:
    // Fakes ffprobe alone; the empty match text fits any command line. ffmpeg stays absent until a
    // test fakes it, which MissingFfmpegStartsNothingAndWritesNothing depends on.
    void SetUp() override { programs_.fake("ffprobe", {FakeRule::prints("", kOneAudioStream)}); }

    FakeMediaPrograms programs_;
    // GoogleTest builds a new fixture object for each test, so each gets its own uuid and their
    // output names do not collide in the run folder.
    const std::string uuid_ = utils::new_uuid_v4();
};

TEST_F(AudioPreparation, NormalisationArgumentsAndTarget) {
    programs_.fake("ffmpeg");
    // Two targets show how the number is written into the filter: -23.0f becomes I=-23 without a
    // decimal part, -16.5f keeps its fraction.
    for (float target : {-23.0f, -16.5f}) {
        const fs::path out = tmp("tarnwick_test_" + uuid_ + ".mp3");
        ASSERT_TRUE(normalize_audio("/media/talk.mp4", out, target).has_value());
        fs::remove(out);
    }
    const std::vector<Args> calls = programs_.calls("ffmpeg");
    ASSERT_EQ(calls.size(), 2u);
    const Args expected = {"-y",
                           "-nostdin",
                           "-hide_banner",
                           "-loglevel",
                           "error",
                           "-i",
                           "/media/talk.mp4",
                           "-af",
                           "aresample=async=1:first_pts=0,loudnorm=I=-23:TP=-1.5:LRA=11",
                           "-ar",
                           "16000",
                           "-ac",
                           "1",
                           "-c:a",
                           "libmp3lame",
                           "-b:a",
                           "64k",
                           tmp("tarnwick_test_" + uuid_ + ".mp3")};
    EXPECT_EQ(calls[0], expected);
    // Index 8 is the value after -af, counting from -y at 0; a new argument placed before it
    // shifts this index.
    EXPECT_EQ(calls[1][8], "aresample=async=1:first_pts=0,loudnorm=I=-16.5:TP=-1.5:LRA=11");

    programs_.fake("ffmpeg", {FakeRule::says("", "", 1)});
    EXPECT_EQ(normalize_audio("/media/talk.mp4", tmp("x_" + uuid_), -23.0f).error().message,
              "Audio normalization failed");
}

TEST_F(AudioPreparation, RefusedMp3EncoderFallsBackToAacUnderTheSameUuid) {
    // The rule fails just the run whose command line contains libmp3lame, so the aac run succeeds.
    // The message spells the encoder with capitals, unlike the argument, and must still count as a
    // refused encoder.
    programs_.fake("ffmpeg",
                   {FakeRule::says("libmp3lame", "[aost#0:0] Unknown encoder 'LibMp3Lame'\n", 1)});
    testing::LogCapture logs;
    const fs::path mp3 = tmp("tarnwick_pipeline_" + uuid_ + "_converted.mp3");
    const fs::path m4a = tmp("tarnwick_pipeline_" + uuid_ + "_converted.m4a");
    {
        TempFileGuard guard;
        Result<fs::path> converted =
            convert_first_audio_with_fallback("/media/talk.mp4", uuid_, guard);
        ASSERT_TRUE(converted.has_value()) << converted.error().message;
        EXPECT_EQ(*converted, m4a);
        EXPECT_TRUE(fs::exists(m4a));
        EXPECT_TRUE(fs::exists(mp3));  // the refused try's file, still held by the guard
        // Paths are held in the order they were tried, and the failed mp3 stays in the list, so
        // cleanup covers its output too.
        EXPECT_EQ(guard.paths(), (std::vector<fs::path>{mp3, m4a}));
    }
    EXPECT_FALSE(fs::exists(m4a));
    EXPECT_FALSE(fs::exists(mp3));

    const std::vector<Args> calls = programs_.calls("ffmpeg");
    ASSERT_EQ(calls.size(), 2u);
    auto conversion = [](const std::string& codec, const std::string& out) {
        Args args{"-y",
                  "-nostdin",
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-i",
                  "/media/talk.mp4",
                  "-map",
                  "0:a:0",
                  "-af",
                  "aresample=async=1:first_pts=0",
                  "-ar",
                  "16000",
                  "-ac",
                  "1",
                  "-c:a",
                  codec,
                  "-b:a",
                  "64k",
                  out};
        args.insert(args.end(), {"-progress", "pipe:1"});
        return args;
    };
    EXPECT_EQ(calls[0], conversion("libmp3lame", mp3.string()));
    EXPECT_EQ(calls[1], conversion("aac", m4a.string()));
    EXPECT_TRUE(
        logs.has_message("[Sub:Transcribe] MP3 encoder unavailable, retrying with AAC "
                         "error_code=FFMPEG_AUDIO_ENCODER_UNAVAILABLE"));
    EXPECT_TRUE(logs.has_message("[Sub:Transcribe] Audio conversion start codec=libmp3lame"));
    EXPECT_TRUE(logs.has_message("[Sub:Transcribe] Audio conversion done codec=aac"));
    EXPECT_FALSE(logs.has_message("[Sub:Transcribe] Audio conversion done codec=libmp3lame"));
}

TEST_F(AudioPreparation, FallbackErrorsAndWhatRuns) {
    struct Case {
        std::string name;
        std::vector<testing::FakeRule> rules;
        std::string error;
        std::size_t conversions;
    };
    // In the first case 0xc0000135 maps to a missing runtime dependency, not to a refused encoder,
    // so one run is made. In the second, "Encoder not found" does count as a refusal, aac is
    // tried, and its unrecognised text "other" leaves the final message without a code.
    const std::vector<Case> cases = {
        {"another failure is not retried",
         {FakeRule::says("libmp3lame", "error 0xc0000135\n", 1)},
         "Audio conversion failed: FFMPEG_RUNTIME_DEPENDENCY_MISSING: audio conversion failed",
         1},
        {"AAC fails too",
         {FakeRule::says("libmp3lame", "Encoder not found\n", 1),
          FakeRule::says("aac", "other\n", 1)},
         "Audio conversion failed: audio conversion failed",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded calls outlast a case because the fixture lives through the loop. Without the
        // removal the second case would count 1 + 2 = 3 runs instead of 2.
        fs::remove(programs_.folder() / "ffmpeg.calls");
        programs_.fake("ffmpeg", c.rules);
        TempFileGuard guard;
        Result<fs::path> converted =
            convert_first_audio_with_fallback("/media/talk.mp4", uuid_, guard);
        ASSERT_FALSE(converted.has_value());
        EXPECT_EQ(converted.error().message, c.error);
        EXPECT_EQ(programs_.calls("ffmpeg").size(), c.conversions);
    }

    // No audio stream: ffmpeg never starts.
    fs::remove(programs_.folder() / "ffmpeg.calls");
    // Replaces the answer set in SetUp. The stream check comes before any path is handed to the
    // guard, hence the empty guard below.
    programs_.fake("ffprobe", {FakeRule::prints("", R"({"streams":[]})")});
    TempFileGuard guard;
    EXPECT_EQ(convert_first_audio_with_fallback("/media/video.mp4", uuid_, guard).error().message,
              "MEDIA_AUDIO_STREAM_MISSING: input media has no audio stream");
    EXPECT_TRUE(programs_.calls("ffmpeg").empty());
    EXPECT_TRUE(guard.paths().empty());
}

TEST_F(AudioPreparation, PlainConversionFallsBackFromAacToMp3) {
    const std::string first_stderr = "/home/ann/talk.mp4: aac encoder refused\n";
    struct Case {
        std::string name;
        std::vector<testing::FakeRule> rules;
        std::string result;  // file name, or the error text
        bool ok;
    };
    // The rules match aac with a space on each side: a uuid is written in hex and may itself
    // contain aac, so the bare letters could also fail the mp3 run through its output name. With
    // no rules the fake ffmpeg succeeds.
    const std::vector<Case> cases = {
        {"aac works", {}, "tarnwick_transcribe_" + uuid_ + ".m4a", true},
        {"mp3 after aac",
         {FakeRule::says(" aac ", first_stderr, 1)},
         "tarnwick_transcribe_" + uuid_ + ".mp3",
         true},
        // The error carries the first try's error output, redacted.
        {"both fail",
         {FakeRule::says(" aac ", first_stderr, 1),
          FakeRule::says("libmp3lame", "mp3 says no\n", 1)},
         "FFmpeg conversion failed: " + logger::safe_stderr_summary(first_stderr),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        programs_.fake("ffmpeg", c.rules);
        TempFileGuard guard;
        Result<fs::path> converted =
            convert_audio_for_transcription("/media/talk.mp4", uuid_, false, -23.0f, guard);
        ASSERT_EQ(converted.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(converted->filename(), c.result);
        } else {
            EXPECT_EQ(converted.error().message, c.result);
            // The expected text comes from the same redaction helper, so equality alone would not
            // notice a path that the helper let through.
            EXPECT_EQ(converted.error().message.find("/home/ann"), std::string::npos);
        }
    }
    const std::vector<Args> calls = programs_.calls("ffmpeg");
    ASSERT_FALSE(calls.empty());
    // With normalisation off the filter has no loudnorm part and the -23.0f target leaves no
    // trace. Unlike the pipeline conversion, this one sets no sample rate, channel count or
    // bitrate.
    const Args expected = {"-y",
                           "-nostdin",
                           "-hide_banner",
                           "-loglevel",
                           "error",
                           "-i",
                           "/media/talk.mp4",
                           "-vn",
                           "-af",
                           "aresample=async=1:first_pts=0",
                           "-acodec",
                           "aac",
                           tmp("tarnwick_transcribe_" + uuid_ + ".m4a")};
    EXPECT_EQ(calls[0], expected);
}

TEST_F(AudioPreparation, NormalisedConversionIsHeldByTheGuardEvenWhenItFails) {
    const fs::path converted = tmp("tarnwick_transcribe_" + uuid_ + "_converted.mp3");
    programs_.fake("ffmpeg", {FakeRule::says("", "", 1)});  // writes a partial file, fails
    {
        TempFileGuard guard;
        EXPECT_EQ(convert_audio_for_transcription("/media/talk.mp4", uuid_, true, -23.0f, guard)
                      .error()
                      .message,
                  "Audio normalization failed");
        // The failing function leaves the partial file in place; removal is left to the guard, so
        // a caller must keep the guard alive as long as it needs the file.
        EXPECT_TRUE(fs::exists(converted));
    }
    EXPECT_FALSE(fs::exists(converted));
}

TEST_F(AudioPreparation, MissingFfmpegStartsNothingAndWritesNothing) {
    TempFileGuard guard;
    EXPECT_EQ(normalize_audio("/a.mp4", tmp("x"), -23.0f).error().message, engine::kFfmpegNotFound);
    EXPECT_EQ(ffmpeg_convert("/a.mp4", tmp("x"), "aac").error().message, engine::kFfmpegNotFound);
    EXPECT_EQ(convert_first_audio_for_transcription("/a.mp4", tmp("x"), "aac").error().message,
              engine::kFfmpegNotFound);
    // ffprobe is still faked, so the stream check passes and the error comes from the missing
    // ffmpeg, with this function's own prefix before it.
    EXPECT_EQ(convert_first_audio_with_fallback("/a.mp4", uuid_, guard).error().message,
              "Audio conversion failed: " + std::string(engine::kFfmpegNotFound));
    EXPECT_EQ(
        convert_audio_for_transcription("/a.mp4", uuid_, false, -23.0f, guard).error().message,
        "FFmpeg invocation failed: " + std::string(engine::kFfmpegNotFound));
    // The guard may hold paths registered before the failed start, so what matters is that none of
    // them exists on disk.
    for (const fs::path& p : guard.paths())
        EXPECT_FALSE(fs::exists(p)) << p;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
