// The preview command against the golden scripts whose requests the interface's test checks
// it sends, so the live preview shows what a burn draws.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "commands/subtitle_burn/preview_script.h"
#include "support/golden.h"
#include "utils/json_text.h"
#include "utils/strict_json.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;

// Built from the source directory given at compile time, so the tests do not depend on the working
// directory.
const std::string kDir = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/ass_preview/";

// Each named case pairs a request in cases.json with a script in "<name>.ass", compared byte for
// byte.
TEST(AssPreviewGolden, CommandAnswersEveryCaseWithItsScript) {
    const auto table = nlohmann::json::parse(read_text_file(kDir + "cases.json"));
    // Without this an empty table would skip the loop and the test would pass having checked
    // nothing.
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        const std::string name = c.at("name").get<std::string>();
        SCOPED_TRACE(name);
        // The request is written back to text so that it goes through the command's own parser and
        // from_json, like a real one.
        const auto node = utils::parse_json_node(c.at("request").dump());
        ASSERT_TRUE(node.has_value());
        const auto req = burn::BuildSubtitleBurnPreviewRequest::from_json(*node);
        ASSERT_TRUE(req.has_value()) << req.error().message;
        const std::string expected = read_text_file(kDir + name + ".ass");
        ASSERT_FALSE(expected.empty());
        const auto reply =
            nlohmann::json::parse(burn::build_subtitle_burn_preview(*req).to_json_text());
        // Asserted before "data" is read, so a refused request prints the whole reply.
        ASSERT_TRUE(reply.at("success").get<bool>()) << reply.dump();
        EXPECT_EQ(reply.at("data").at("script").get<std::string>(), expected);
    }
}

// Every text is valid JSON, so parsing must succeed and the refusal must come from from_json.
TEST(AssPreviewGolden, RequestsTheWriterCannotTakeAreRefused) {
    for (const char* text : {
             R"({"style":{},"width":1,"height":1})",          // no cues
             R"({"cues":[{"start":0,"end":1}],"style":{}})",  // cue without text
             R"({"cues":[],"style":{"font_size":40.5}})",     // not whole
             R"({"cues":[],"style":{},"width":-1})",          // negative size
             R"({"cues":[{"start":0,"end":1,"text":"a","settings":3}],"style":{}})",
         }) {
        SCOPED_TRACE(text);
        const auto node = utils::parse_json_node(text);
        ASSERT_TRUE(node.has_value());
        EXPECT_FALSE(burn::BuildSubtitleBurnPreviewRequest::from_json(*node).has_value());
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
