#pragma once

// The application menu as data: six submenus of standard items. The desktop layer turns it into
// the toolkit's menu model and actions; on Linux the items are reached through their keyboard
// accelerators, and the items that Linux has no counterpart for (Services, Hide, Hide Others)
// are kept in the model but do nothing there.

#include <string>
#include <vector>

namespace tarnwick::main {

enum class MenuAction {
    About,
    Services,
    Hide,
    HideOthers,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    FullScreen,
    Minimize,
    Maximize,
};

struct MenuItem {
    bool separator = false;
    MenuAction action = MenuAction::About;
    std::string label;
    // The accelerator in the toolkit's notation ("<Primary>q"); empty when the item has none of
    // its own.
    std::string accelerator;
    // Whether the item does anything on Linux.
    bool available = true;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
    bool window_menu = false;
    bool help_menu = false;
};

struct AboutData {
    std::string name;
    std::string version;
    std::string short_version;  // the build stamp; empty when the build has none
};

struct AppMenu {
    std::vector<Submenu> submenus;
    AboutData about;
};

// The menu bar: the application menu, File, Edit, View, Window and Help.
AppMenu build_macos_menu();

// The stable action name of an item, used for the toolkit's actions ("app.quit").
std::string menu_action_name(MenuAction action);

}  // namespace tarnwick::main
