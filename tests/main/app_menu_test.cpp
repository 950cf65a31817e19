/*
 * Builds the macOS menu description and checks it as plain data, with no window or toolkit
 * involved. One test fixes the order and key items of the submenus by index, the other walks all
 * items for clashing accelerators.
 */
#include "main/app_menu.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

TEST(AppMenuTest, SixSubmenusInOrderWithTheStandardItems) {
    const auto menu = build_macos_menu();
    std::vector<std::string> titles;
    for (const auto& s : menu.submenus)
        titles.push_back(s.title);
    EXPECT_EQ(titles,
              (std::vector<std::string>{"Tarnwick", "File", "Edit", "View", "Window", "Help"}));
    EXPECT_TRUE(menu.submenus[5].items.empty());
    EXPECT_TRUE(menu.submenus[5].help_menu);
    EXPECT_TRUE(menu.submenus[4].window_menu);

    const auto& app = menu.submenus[0].items;
    // Ends the test on a wrong size, because the indexes below reach 7.
    ASSERT_EQ(app.size(), 8u);
    EXPECT_EQ(app[0].action, MenuAction::About);
    EXPECT_TRUE(app[1].separator);
    EXPECT_EQ(app[7].action, MenuAction::Quit);
    EXPECT_EQ(app[7].accelerator, "<Primary>q");
    // No Linux counterpart for these three.
    for (int i : {2, 4, 5})
        EXPECT_FALSE(app[i].available) << app[i].label;

    EXPECT_EQ(menu.submenus[1].items.at(0).action, MenuAction::CloseWindow);
    EXPECT_EQ(menu.submenus[2].items.size(), 7u);
    EXPECT_EQ(menu.about.name, "Tarnwick");
    EXPECT_EQ(menu.about.version, "0.8.10");
    EXPECT_TRUE(menu.about.short_version.empty());
}

TEST(AppMenuTest, OneAcceleratorPerAction) {
    // The same accelerator on two different actions would make one of them unreachable.
    std::map<std::string, MenuAction> seen;
    // The loop binds to a member of the returned temporary, which keeps the whole menu alive until
    // the loop ends.
    for (const auto& s : build_macos_menu().submenus) {
        for (const auto& it : s.items) {
            if (it.separator || it.accelerator.empty())
                continue;
            // emplace leaves the first entry in place, so a repeated accelerator is compared with
            // the action that claimed it first.
            auto [pos, inserted] = seen.emplace(it.accelerator, it.action);
            if (!inserted) {
                EXPECT_EQ(pos->second, it.action) << it.accelerator;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::main
