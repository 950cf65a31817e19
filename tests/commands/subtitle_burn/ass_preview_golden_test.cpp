// The burn-in writer against the golden scripts that the interface's live preview is also
// checked against, so the preview shows what a burn draws.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/ai_subtitles/model/burn_in_options.h"
#include "commands/subtitle_burn/ass_writer.h"
#include "support/golden.h"
#include "utils/json_text.h"
#include "utils/strict_json.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace ai = commands::ai_subtitles;

const std::string kDir = std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/ass_preview/";

std::optional<std::uint32_t> size_of(const nlohmann::json& value) {
    if (value.is_null())
        return std::nullopt;
    return value.get<std::uint32_t>();
}

TEST(AssPreviewGolden, WriterMatchesEveryCase) {
    const auto table = nlohmann::json::parse(read_text_file(kDir + "cases.json"));
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        const std::string name = c.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const auto style =
            ai::BurnInStyle::from_json(utils::JsonNode::from(utils::Json(c.at("style"))));
        ASSERT_TRUE(style.has_value()) << style.error().message;
        std::vector<burn::SubtitleCue> cues;
        for (const auto& cue : c.at("cues"))
            cues.push_back({cue.at("start").get<double>(), cue.at("end").get<double>(),
                            cue.at("text").get<std::string>()});
        const std::string expected = read_text_file(kDir + name + ".ass");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(burn::cues_to_ass_with_resolution(cues, *style, size_of(c.at("width")),
                                                    size_of(c.at("height"))),
                  expected);
    }
}

}  // namespace
}  // namespace tarnwick::testing
