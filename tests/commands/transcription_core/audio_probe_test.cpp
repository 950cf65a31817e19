/*
 * Checks how ffprobe's JSON is read into a duration, a sample rate and a count of audio streams,
 * and how a failed probe becomes a coded error. The first tests hand JSON text straight to the
 * readers; the later ones go through the functions that launch ffprobe, with a fake in its place.
 * Those also compare recorded arguments, since the readers depend on the output those arguments
 * ask for.
 */
#include "commands/transcription_core/audio_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ffmpeg_tools.h"
#include "support/fake_ffmpeg.h"
#include "support/log_capture.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using testing::FakeMediaPrograms;
using testing::FakeRule;

TEST(AudioPropertiesReading, DurationAndFirstUsableAudioSampleRate) {
    struct Case {
        std::string name;
        std::string json;
        // Compared as a whole, so a case must state the fallbacks too: 0.0 without a readable
        // duration and 44100 without a readable rate.
        AudioProperties expected;
    };
    // A rate must be text holding a whole number that fits 32 bits, with a leading plus allowed.
    // In the unreadable case 44100.0 has a fraction, 4294967296 is one above the largest value,
    // 8000 is a JSON number and the next has a leading space, so the fifth stream's 11025 is
    // taken. The duration limit is inclusive: 48 * 3600 = 172800.
    const std::vector<Case> cases = {
        {"plain",
         R"({"format":{"duration":"12.5"},"streams":[{"codec_type":"audio","sample_rate":"16000"}]})",
         {12.5, 16000, {}}},
        {"first audio stream without a rate",
         R"({"format":{"duration":"3"},"streams":[{"codec_type":"video"},{"codec_type":"audio"},)"
         R"({"codec_type":"audio","sample_rate":"48000"}]})",
         {3.0, 48000, {}}},
        {"a rate of zero is a rate",
         R"({"streams":[{"codec_type":"audio","sample_rate":"0"}]})",
         {0.0, 0, {}}},
        {"leading plus",
         R"({"streams":[{"codec_type":"audio","sample_rate":"+22050"}]})",
         {0.0, 22050, {}}},
        {"unreadable rates are skipped",
         R"({"streams":[{"codec_type":"audio","sample_rate":"44100.0"},)"
         R"({"codec_type":"audio","sample_rate":"4294967296"},{"codec_type":"audio","sample_rate":8000},)"
         R"({"codec_type":"audio","sample_rate":" 8000"},{"codec_type":"audio","sample_rate":"11025"}]})",
         {0.0, 11025, {}}},
        {"no audio stream",
         R"({"format":{},"streams":[{"codec_type":"video","sample_rate":"1"}]})",
         {0.0, 44100, {}}},
        {"streams not a list", R"({"format":{"duration":"x"},"streams":{}})", {0.0, 44100, {}}},
        {"duration as a number is not read", R"({"format":{"duration":7.0}})", {0.0, 44100, {}}},
        {"exactly 48 hours", R"({"format":{"duration":"172800"}})", {172800.0, 44100, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<AudioProperties> props = read_audio_properties(c.json);
        ASSERT_TRUE(props.has_value()) << props.error().message;
        EXPECT_EQ(*props, c.expected);
    }
}

TEST(AudioPropertiesReading, RefusesDurationsThePlanningCannotUse) {
    // Text such as inf and nan can be read as a floating-point number, so it is refused, whereas
    // the text x above just gives 0.0. 172800.5 is half a second over the limit, and 1e300 is
    // finite but far beyond it.
    for (const char* bad : {"inf", "-inf", "nan", "NaN", "172800.5", "1e300"}) {
        SCOPED_TRACE(bad);
        Result<AudioProperties> props =
            read_audio_properties(std::string(R"({"format":{"duration":")") + bad + "\"}}");
        ASSERT_FALSE(props.has_value());
        EXPECT_EQ(props.error().message, std::string("Invalid media duration: ") + bad);
    }
    Result<AudioProperties> broken = read_audio_properties("{\"format\":");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message.starts_with("Failed to parse FFprobe output: "));
}

// Text that is not JSON is an error. Valid JSON without a streams array counts as 0, even when
// streams is an object or the top level is a list.
TEST(AudioStreamCount, CountsTheStreamsList) {
    EXPECT_EQ(read_audio_stream_count(R"({"streams":[{"index":1},{"index":2}]})").value(), 2u);
    EXPECT_EQ(read_audio_stream_count(R"({"programs":[]})").value(), 0u);
    EXPECT_EQ(read_audio_stream_count(R"({"streams":{"index":1}})").value(), 0u);
    EXPECT_EQ(read_audio_stream_count("[]").value(), 0u);
    Result<std::size_t> broken = read_audio_stream_count("not json");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(
        broken.error().message.starts_with("Failed to parse FFprobe audio stream output: "));
}

TEST(AudioPreflight, NoAudioStreamFailsWithTheCodedText) {
    FakeMediaPrograms programs;
    programs.fake("ffprobe", {FakeRule::prints("", R"({"programs":[],"streams":[]})")});
    testing::LogCapture logs;
    Result<std::size_t> count = ensure_audio_stream_available("/media/clip.mp4");
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message, "MEDIA_AUDIO_STREAM_MISSING: input media has no audio stream");
    EXPECT_TRUE(logs.has_message("[Sub:Transcribe] ffprobe audio_stream_count=0"));
    EXPECT_TRUE(logs.has_message(
        "[Sub:Transcribe] Audio preflight failed error_code=MEDIA_AUDIO_STREAM_MISSING"));
    // The option -select_streams a limits the listing to audio, so the length of the list is the
    // audio stream count.
    const std::vector<std::vector<std::string>> expected = {{"-v", "error", "-select_streams", "a",
                                                             "-show_entries", "stream=index", "-of",
                                                             "json", "/media/clip.mp4"}};
    EXPECT_EQ(programs.calls("ffprobe"), expected);
}

TEST(AudioPreflight, FailuresOfTheProbeItself) {
    FakeMediaPrograms programs;
    // Has to run before the first fake call, while there is no ffprobe to be found.
    EXPECT_EQ(ensure_audio_stream_available("/a.mp4").error().message, engine::kFfprobeNotFound);

    programs.fake("ffprobe", {FakeRule::says("", "dll missing c0000135\n", 1)});
    EXPECT_EQ(ensure_audio_stream_available("/a.mp4").error().message,
              "FFMPEG_RUNTIME_DEPENDENCY_MISSING: ffprobe audio stream probe failed");

    // ffprobe ran and could not read the file as media: the media's code, not a retry.
    programs.fake("ffprobe", {FakeRule::says("", "moov atom not found\n", 1)});
    const Error unreadable = probe_audio_stream_count("/a.mp4").error();
    EXPECT_EQ(unreadable.message,
              "MEDIA_AUDIO_STREAM_MISSING: ffprobe audio stream probe failed: the file cannot be "
              "read as media");
    EXPECT_EQ(unreadable.service.reason, "MEDIA_AUDIO_STREAM_MISSING");

    // Empty objects still count as streams: the length of the list matters, not the index in each
    // entry.
    programs.fake("ffprobe", {FakeRule::prints("", R"({"streams":[{},{}]})")});
    EXPECT_EQ(ensure_audio_stream_available("/a.mp4").value(), 2u);
}

TEST(AudioPropertyProbe, RunsFfprobeAndJudgesItsExit) {
    FakeMediaPrograms programs;
    // The first rule fits the command line naming bad.mp3 and exits with 1; the good file falls
    // through to the second. Its answer has no streams, hence the 44100 below.
    programs.fake("ffprobe", {FakeRule::says("bad.mp3", "x", 1),
                              FakeRule::prints("", R"({"format":{"duration":"2.5"}})")});
    EXPECT_EQ(probe_audio_properties("/tmp/bad.mp3").error().service.reason,
              "MEDIA_AUDIO_STREAM_MISSING");
    EXPECT_EQ(probe_audio_properties("/tmp/good.mp3").value(), (AudioProperties{2.5, 44100, {}}));
    const std::vector<std::string> expected = {
        "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", "/tmp/good.mp3"};
    ASSERT_EQ(programs.calls("ffprobe").size(), 2u);
    EXPECT_EQ(programs.calls("ffprobe")[1], expected);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
