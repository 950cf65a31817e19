#include "shell/access_list.h"

#include <gtest/gtest.h>

#include <set>

#include "main/command_table.h"

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

bool allowed(std::string_view cmd, std::string_view window = "main", bool local = true) {
    return application_access_list().allows(AccessRequest{cmd, window, local});
}

TEST(AccessListTest, MainWindowReachesTheApplicationCommandsAndTheImplementedOperations) {
    for (const auto& name : main_window_commands())
        EXPECT_TRUE(allowed(name)) << name;
    EXPECT_TRUE(allowed("log_frontend_event"));
    EXPECT_EQ(main_window_commands().size(), 39u);
    for (auto op :
         {ops::kWindowMinimize, ops::kWindowMaximize, ops::kWindowUnmaximize,
          ops::kWindowIsMaximized, ops::kWindowToggleMaximizeInternal, ops::kWindowClose,
          ops::kWindowTheme, ops::kWindowStartDragging, ops::kDialogOpen, ops::kAppVersion,
          ops::kProcessRestart, ops::kEventListen, ops::kEventUnlisten}) {
        EXPECT_TRUE(allowed(op)) << op;
    }
}

TEST(AccessListTest, RefusesEverythingElse) {
    const char* refused[] = {
        "Greet",                          // case differs
        "greet ",                         // trailing blank
        "no_such_command",                // unknown application command
        "plugin:window|toggle_maximize",  // not granted
        "plugin:window|set_title",        // an operation this shell leaves out
        "plugin:opener|open_url",         // no opener operation is granted
        "plugin:updater|check",           // nor any of the updater
        "plugin:event|emit",              // the page emits nothing
        "plugin:window|MINIMIZE",
        "",
    };
    for (const char* cmd : refused)
        EXPECT_FALSE(allowed(cmd)) << cmd;
    EXPECT_FALSE(allowed("greet", "settings"));     // another window
    EXPECT_FALSE(allowed("greet", "main", false));  // a remote page in the main window
    EXPECT_FALSE(allowed("plugin:window|minimize", "main2"));
}

TEST(AccessListTest, GrantedOperationsWithoutAHandlerAreToldApartFromRefusedOnes) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool granted_without_handler;
    };
    const Case cases[] = {
        {"plugin:window|set_title", "main", true, true},
        {"plugin:process|exit", "main", true, true},
        {"plugin:app|name", "main", true, true},
        {"plugin:menu|set_as_app_menu", "main", true, true},
        {"plugin:window|minimize", "main", true, false},  // implemented: in the list
        {"plugin:window|toggle_maximize", "main", true, false},
        {"plugin:window|set_effects", "main", true, false},
        {"plugin:opener|open_url", "main", true, false},
        {"plugin:window|SET_TITLE", "main", true, false},
        {"plugin:window|set_title", "settings", true, false},
        {"plugin:window|set_title", "main", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(granted_without_handler({c.command, c.window, c.local}),
                  c.granted_without_handler)
            << c.command << " " << c.window << " " << c.local;
        EXPECT_FALSE(allowed(c.command, c.window, c.local) && c.granted_without_handler);
    }
}

TEST(AccessListTest, RefusalTextsNameTheCommandAsSent) {
    EXPECT_EQ(command_not_allowed_text("plugin:window|toggle_maximize"),
              "Command plugin:window|toggle_maximize not allowed by ACL");
    EXPECT_EQ(command_not_found_text("greet"), "Command greet not found");
}

TEST(AccessListTest, ResolutionKeepsEveryGrantAndTheListenScope) {
    const auto& list = application_access_list();
    // "core:default" and "core:event:default" both grant listen, and allow-listen adds the scoped
    // grant: three grants, exactly one of them carrying scope 1.
    const auto& listen = list.allowed().at(std::string(ops::kEventListen));
    EXPECT_EQ(listen.size(), 3u);
    int scoped = 0;
    for (const auto& g : listen)
        scoped += g.scope == std::optional<std::uint64_t>(1);
    EXPECT_EQ(scoped, 1);
    EXPECT_EQ(list.scopes().at(1).allow.size(), 11u);
    EXPECT_EQ(list.scopes().at(2).allow.size(), 7u);
    // Scopes are declarations only: an event the scope does not name is still allowed to listen.
    EXPECT_TRUE(allowed(ops::kEventListen));
}

TEST(AccessListTest, ResolutionFailsOnUndeclaredPermissionsAndCycles) {
    Capability cap{"c", {"main"}, true, {{"missing", std::nullopt}}};
    EXPECT_FALSE(AccessList::resolve({cap}, {}).has_value());

    std::vector<Permission> loop = {{"a", {}, {"b"}}, {"b", {}, {"a"}}};
    Capability cap2{"c", {"main"}, true, {{"a", std::nullopt}}};
    EXPECT_FALSE(AccessList::resolve({cap2}, loop).has_value());

    Capability scoped{"c", {"main"}, true, {{"p", 9}}};
    EXPECT_FALSE(AccessList::resolve({scoped}, {{"p", {"x"}, {}}}).has_value());
}

TEST(AccessListTest, WindowPatternsAreGlobs) {
    std::vector<Permission> m = {{"p", {"cmd"}, {}}};
    auto list = AccessList::resolve({{"c", {"tool-*"}, true, {{"p", std::nullopt}}}}, m);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->allows({"cmd", "tool-1", true}));
    EXPECT_FALSE(list->allows({"cmd", "main", true}));
    EXPECT_TRUE(label_matches("m?in", "main"));
    EXPECT_TRUE(label_matches("*", ""));
    EXPECT_FALSE(label_matches("main", "mainx"));
}

TEST(AccessListTest, EveryCommandOfTheTableIsGranted) {
    // A command added to the table but not to the manifest could never be called from the page.
    for (const auto& name : main::command_table().names())
        EXPECT_TRUE(allowed(name)) << name;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::shell
