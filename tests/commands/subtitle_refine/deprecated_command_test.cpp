// The deprecated refinement command: how strictly its argument reads, and that it only warns
// and fails.

#include "commands/subtitle_refine/deprecated_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

// Feeds JSON texts to the request's own reader and compares either the fields it fills or the
// exact error text, then calls the command and checks its reply and its log record. The helper
// below passes `from_json` to the JSON reader, so a test sees one Result for the whole way from
// text to request.
Result<RefineSubtitlesRequest> read(std::string_view text) {
    return utils::read_json_text(
        text, [](const utils::JsonNode& n) { return RefineSubtitlesRequest::from_json(n); });
}

TEST(DeprecatedRefineCommand, RequestReadsStrictly) {
    struct Case {
        std::string json;
        std::string error;  // empty: readable
    };
    // Null counts as absent for the three optional fields but is a type error for `input_path`.
    // Unknown keys are skipped whatever they hold, as with the number in `output_path` and the
    // nested `extra`, while a repeated known key is refused.
    const std::vector<Case> cases = {
        {R"({"input_path":"/x.srt"})", ""},
        {R"({"input_path":"/x.srt","input_type":"srt","language":"en","model":"m"})", ""},
        {R"({"input_path":"/x.srt","input_type":null,"language":null,"model":null})", ""},
        {R"({"input_path":"/x.srt","output_path":7,"extra":{"a":[1]}})", ""},
        {R"({})", "missing field `input_path` in struct RefineSubtitlesRequest"},
        {R"({"input_path":null})",
         "invalid type: null, expected a string at `input_path` in struct "
         "RefineSubtitlesRequest"},
        {R"({"input_path":"/x.srt","model":3})",
         "invalid type: integer `3`, expected a string at `model` in struct "
         "RefineSubtitlesRequest"},
        {R"({"input_path":"/a","input_path":"/b"})",
         "duplicate field `input_path` in struct RefineSubtitlesRequest"},
        {R"(["/x.srt"])", "invalid type: sequence, expected struct RefineSubtitlesRequest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto req = read(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(req.has_value()) << req.error().text();
            // One path is expected for the whole table, so a readable case added here has to use
            // "/x.srt" too.
            EXPECT_EQ(req->input_path, "/x.srt");
        } else {
            ASSERT_FALSE(req.has_value());
            EXPECT_EQ(req.error().text(), c.error);
        }
    }
    const auto full = read(R"({"input_path":"/x.srt","input_type":"srt","language":"en"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->input_type, "srt");
    EXPECT_EQ(full->language, "en");
    // A key left out reads as no value, not as an empty string.
    EXPECT_EQ(full->model, std::nullopt);
}

TEST(DeprecatedRefineCommand, WarnsOnceAndFailsWithTheBareText) {
    // The capture is set up before the call so that the warning is recorded.
    tarnwick::testing::LogCapture log;
    const auto reply = refine_subtitles({"/x.srt", "srt", "en", "gemini-2.5-flash"});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(),
              "This feature has been deprecated. Subtitle refinement is now integrated into the "
              "transcription workflow. Please use the AI Transcription module to transcribe and "
              "refine subtitles in one step.");
    const auto records = log.records();
    // Stops the test before `records[0]` is read from an empty list.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Warn);
    EXPECT_EQ(records[0].message,
              "[Refine] DEPRECATED: refine_subtitles command is deprecated. Use "
              "TranscribeWithRefine workflow instead.");
}

}  // namespace
}  // namespace tarnwick::commands::subtitle_refine
