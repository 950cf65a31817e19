// The deprecated refine_subtitles command through a real headless host: every decodable call
// is rejected with the bare deprecation text and logs one warning; an undecodable one is the
// bridge's own rejection and logs nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using utils::Json;
using utils::OrderedJson;

// Makes each call on a host of its own and checks two things: the reply and the number of warnings
// in the log. call_once() removes old logs, sends the arguments, waits for the host to exit and
// returns both results as a pair, which the tests compare with the expected text and count. The
// data folder lasts for a whole test, so the order of these steps is what ties the count to a
// single call.
constexpr std::string_view kDeprecated =
    "This feature has been deprecated. Subtitle refinement is now integrated into the "
    "transcription workflow. Please use the AI Transcription module to transcribe and refine "
    "subtitles in one step.";
// Looked for anywhere in a log line, so whatever stands before the level does not matter.
constexpr std::string_view kWarning =
    " WARN [Refine] DEPRECATED: refine_subtitles command is deprecated. Use TranscribeWithRefine "
    "workflow instead.";

class DeprecatedRefineTest : public ::testing::Test {
  protected:
    // The reply to one call of a fresh host, and how many deprecation warnings its log holds
    // once it has stopped.
    std::pair<Json, long> call_once(const std::string& args) {
        // Without this the three calls of the first test could count 1, 2 and 3 warnings, as they
        // share the data folder.
        std::filesystem::remove_all(data_.app_data_dir() / "logs");
        // NO_COLOR asks for plain output, as colour codes inside a line would keep the warning
        // from matching.
        HeadlessHost host(headless_program(), {{"NO_COLOR", "1"}});
        const Json reply = host.call("refine_subtitles", OrderedJson::parse(args));
        EXPECT_EQ(host.wait_exit(), 0) << host.stderr_text();
        // Read only after the host has exited, when no further line can be added.
        const auto lines = read_log_lines(data_.app_data_dir());
        const long warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(kWarning) != std::string::npos;
        });
        return {reply, warnings};
    }

    TempDataDir data_;
};

TEST_F(DeprecatedRefineTest, DecodableCallsAreRejectedWithTheBareTextAndWarnOnce) {
    for (const std::string args : {
             R"({"req":{"input_path":"/x.srt"}})",
             R"({"req":{"input_path":"/x.srt","input_type":"srt","language":"en","model":"m"}})",
             R"({"req":{"input_path":"/x.srt","language":null,"speaker":"S1"}})",
         }) {
        SCOPED_TRACE(args);
        const auto [reply, warnings] = call_once(args);
        EXPECT_EQ(reply["ok"], Json(false)) << reply.dump();
        EXPECT_EQ(reply["error"], Json(std::string(kDeprecated))) << reply.dump();
        EXPECT_FALSE(reply.contains("value")) << reply.dump();
        EXPECT_EQ(warnings, 1);
    }
}

TEST_F(DeprecatedRefineTest, UndecodableCallsGetTheBridgeTextAndNoWarning) {
    struct Case {
        std::string args;
        std::string error;
    };
    // The calls fail at three depths: no req at all, a req without its required field, and a field
    // of the wrong type.
    const std::vector<Case> cases = {
        {R"({})", "invalid args `req` for command `refine_subtitles`: missing required key"},
        {R"({"req":{"input_type":"srt"}})",
         "invalid args `req` for command `refine_subtitles`: missing field `input_path` in "
         "struct RefineSubtitlesRequest"},
        {R"({"req":{"input_path":"/x.srt","model":5}})",
         "invalid args `req` for command `refine_subtitles`: invalid type: integer `5`, expected "
         "a string at `model` in struct RefineSubtitlesRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto [reply, warnings] = call_once(c.args);
        EXPECT_EQ(reply["ok"], Json(false)) << reply.dump();
        EXPECT_EQ(reply["error"], Json(c.error)) << reply.dump();
        EXPECT_EQ(warnings, 0);
    }
}

}  // namespace
}  // namespace tarnwick::testing
