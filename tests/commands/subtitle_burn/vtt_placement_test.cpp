// WebVTT cue settings as libass overrides.

#include "commands/subtitle_burn/vtt_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace burn = commands::subtitle_burn;

TEST(VttPlacement, SettingsBecomeAlignmentAndPosition) {
    struct Case {
        std::string settings;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"size:50% vertical:rl", ""},
        {"line:abc align:sideways position:120%", ""},
        {"align:start", "{\\an1}"},
        {"align:end line:0", "{\\an9}"},
        {"line:-1", "{\\an2}"},
        {"line:10%", "{\\an8\\pos(960,108)}"},
        // The box's top stands at the percentage unless the line's alignment says otherwise.
        {"line:80%", "{\\an8\\pos(960,864)}"},
        {"line:80%,end", "{\\an2\\pos(960,864)}"},
        {"position:25% align:start", "{\\an1\\pos(480,1040)}"},
        {"line:50%,center position:90%,line-right", "{\\an5\\pos(1728,540)}"},
    };
    const burn::DefaultPlacement style{2, 40};
    for (const Case& c : cases)
        EXPECT_EQ(burn::vtt_placement_override(c.settings, style, 1920, 1080), c.expected)
            << c.settings;
    // A column only keeps the style's row.
    EXPECT_EQ(burn::vtt_placement_override("align:right", {8, 30}, 1920, 1080), "{\\an9}");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
