// The preview commands' own paths that the host cannot reach: a machine without fonts, and
// the result's JSON form.

#include "commands/subtitle_burn/preview_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/subtitle_burn/font_cache.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;
namespace fs = std::filesystem;

// Two kinds of check share this program: one test drives the font list command through the
// process-wide font cache, and the other two only turn structs into JSON or JSON into structs. The
// cache test swaps in a source folder that does not exist and puts the default sources back as its
// last step, because other tests in the same process use the same cache.
TEST(BurnPreviewCommands, NoFontsFailsAndListsAgainNextTime) {
    TempFolder root;
    // The lambda holds a reference to root, so root has to outlive each listing made through this
    // source; the reset at the end of the test drops the lambda first.
    burn::system_font_cache().reset({[&] { return std::vector<fs::path>{root.path() / "none"}; },
                                     burn::fontconfig_font_loader()});
    LogCapture logs;
    // Two rounds show that a failed listing is not remembered: the second call lists again and
    // logs its own warning, which is why two are expected below.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(burn::list_subtitle_burn_fonts().to_json_text(),
                  R"({"success":false,"data":null,"error":{"code":"SUBTITLE_BURN_FONTS_FAILED",)"
                  R"("message":"Subtitle burn fonts could not be loaded","details":null}})");
    }
    std::size_t warnings = 0;
    for (const auto& r : logs.records()) {
        warnings += r.level == logger::Level::Warn &&
                    r.message == "[Sub:Burn] Failed to list fonts: Failed to list system fonts";
    }
    EXPECT_EQ(warnings, 2u);
    burn::system_font_cache().reset(burn::default_font_sources());
}

TEST(BurnPreviewCommands, ResultJson) {
    burn::LoadSubtitleBurnCuesResult result;
    result.cues = {{0.5, 1.0, "a\nb"}};
    result.format = "ass";
    result.styled = true;
    result.ass_content = "[Events]";
    EXPECT_EQ(result.to_json().dump(),
              R"({"cues":[{"start":0.5,"end":1.0,"text":"a\nb"}],"format":"ass","styled":true,)"
              R"("ass_content":"[Events]"})");
    // An unset ass_content leaves its key out of the JSON altogether, while an empty cue list is
    // still written as an empty array.
    result.styled = false;
    result.ass_content.reset();
    result.cues.clear();
    EXPECT_EQ(result.to_json().dump(), R"({"cues":[],"format":"ass","styled":false})");
}

TEST(BurnPreviewCommands, RequestIgnoresOtherKeys) {
    const auto node = utils::parse_json_node(R"({"subtitle_path":"/a.srt","extra":[1]})");
    ASSERT_TRUE(node.has_value());
    const auto req = burn::LoadSubtitleBurnCuesRequest::from_json(*node);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->subtitle_path, "/a.srt");
    // An object without subtitle_path parses as JSON but gives no request.
    EXPECT_FALSE(
        burn::LoadSubtitleBurnCuesRequest::from_json(*utils::parse_json_node("{}")).has_value());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
