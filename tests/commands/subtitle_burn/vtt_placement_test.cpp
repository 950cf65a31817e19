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

// A box a percentage would put partly outside the frame is drawn at the margin of the edge it
// crosses; one that fits keeps its place.
TEST(VttPlacement, BoxesLeavingTheFrameComeBackInside) {
    struct Case {
        std::string settings;
        double text_height;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"line:84.67%", 52.0, "{\\an8\\pos(427,406)}"},
        // The same line wrapped in two: its second line would be cut.
        {"line:84.67%", 104.0, "{\\an2\\pos(427,451)}"},
        {"line:79.33%", 104.0, "{\\an2\\pos(427,451)}"},
        {"line:100%", 52.0, "{\\an2\\pos(427,451)}"},
        {"line:100%,end", 52.0, "{\\an2\\pos(427,480)}"},
        {"line:90%,end align:left", 52.0, "{\\an1\\pos(60,432)}"},
        {"line:0%,end align:right", 52.0, "{\\an9\\pos(794,29)}"},
        {"line:3%,center", 52.0, "{\\an8\\pos(427,29)}"},
        {"line:50%,center", 104.0, "{\\an5\\pos(427,240)}"},
        {"line:95%", 0.0, "{\\an8\\pos(427,456)}"},
    };
    const burn::DefaultPlacement style{2, 29};
    for (const Case& c : cases)
        EXPECT_EQ(burn::vtt_placement_override(c.settings, style, 854, 480, c.text_height),
                  c.expected)
            << c.settings << " " << c.text_height;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
