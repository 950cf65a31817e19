#include "commands/transcription_core/probe_media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/checksum_fixture.h"
#include "support/fake_ffmpeg.h"
#include "utils/json_text.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using testing::FakeRule;

TEST(MediaProbeDuration, NumberOrNumericStringElseNull) {
    struct Case {
        std::string json;
        std::optional<double> expected;
    };
    // A wrong type at either level, such as a list for "format" or true for "duration", has to
    // give no value rather than an error. In the last case the bad byte sits in an unrelated key,
    // so the duration must still be read.
    const std::vector<Case> cases = {
        {R"({"format":{"duration":"12.5"}})", 12.5},
        {R"({"format":{"duration":7}})", 7.0},
        {R"({"format":{"duration":7.25}})", 7.25},
        {R"({"format":{"duration":"N/A"}})", std::nullopt},
        {R"({"format":{"duration":true}})", std::nullopt},
        {R"({"format":{}})", std::nullopt},
        {R"({"format":[]})", std::nullopt},
        {R"({})", std::nullopt},
        {"not json", std::nullopt},
        {"{\"format\":{\"duration\":\"3\"},\"tags\":\"\xff\"}", 3.0},  // invalid bytes replaced
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_media_duration(c.json), c.expected);
    }
}

TEST(MediaProbeResult, WritesBothKeysWithNullsForWhatIsMissing) {
    EXPECT_EQ(utils::dump_json(MediaProbeResult{std::nullopt, 1024}.to_json()),
              R"({"duration":null,"file_size":1024})");
    EXPECT_EQ(utils::dump_json(MediaProbeResult{2.5, std::nullopt}.to_json()),
              R"({"duration":2.5,"file_size":null})");
    // JSON has no way to write infinity, so a duration that is not finite comes out as null, just
    // like a missing one.
    EXPECT_EQ(
        utils::dump_json(MediaProbeResult{std::numeric_limits<double>::infinity(), 1}.to_json()),
        R"({"duration":null,"file_size":1})");
}

TEST(ProbeMediaCommand, AlwaysSucceedsAndFillsWhatItCan) {
    testing::FakeMediaPrograms programs;
    testing::TempFolder dir;
    const auto file = dir.path() / "clip.mp4";
    testing::write_file(file, std::string(1000, 'x'));

    // No ffprobe: the size alone, and nothing run.
    api_response::ApiResponse reply = probe_media(file.string());
    EXPECT_EQ(utils::dump_json(reply.to_json()),
              R"({"success":true,"data":{"duration":null,"file_size":1000},"error":null})");

    programs.fake("ffprobe", {FakeRule::prints("", R"({"format":{"duration":"4.04"}})")});
    reply = probe_media(file.string());
    EXPECT_EQ(utils::dump_json(reply.data), R"({"duration":4.04,"file_size":1000})");
    const std::vector<std::vector<std::string>> expected = {
        {"-v", "error", "-show_entries", "format=duration", "-of", "json", file.string()}};
    EXPECT_EQ(programs.calls("ffprobe"), expected);

    // What is no regular file is not probed at all (ffprobe would wait on a FIFO for a
    // writer): a success with nothing in it, at once.
    const auto fifo = dir.path() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Four ways of not being a regular file: no entry, a FIFO, a device and a folder. For the
    // folder too the size stays null.
    for (const std::filesystem::path& other :
         {dir.path() / "missing.mp4", fifo, std::filesystem::path("/dev/null"), dir.path()}) {
        reply = probe_media(other.string());
        EXPECT_TRUE(reply.success) << other;
        EXPECT_EQ(utils::dump_json(reply.data), R"({"duration":null,"file_size":null})") << other;
    }
    // Still the single call made for clip.mp4, so none of the four paths reached ffprobe.
    EXPECT_EQ(programs.calls("ffprobe"), expected);
}

}  // namespace
}  // namespace tarnwick::commands::transcription_core
