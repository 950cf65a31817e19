/*
 * Builds the menu bar as plain data and gives each menu action a fixed text name. Two small
 * helpers fill in the items, build_macos_menu() groups them into submenus held in locals, and the
 * last step puts those in bar order. No toolkit is called here: the flags and accelerators only
 * describe what the menu should offer.
 */
#include "main/app_menu.h"

#include "app_config.h"

namespace tarnwick::main {

namespace {

// The values are positional and must follow the member order of MenuItem. Services, for example,
// passes {} as its accelerator only to reach the fourth argument, false, which marks it as
// unavailable.
MenuItem item(MenuAction action, std::string label, std::string accel = {}, bool available = true) {
    return MenuItem{false, action, std::move(label), std::move(accel), available};
}

// The action is just a filler, so test the separator flag before reading it, or the line passes
// for an About item.
MenuItem separator() {
    return MenuItem{true, MenuAction::About, {}, {}, true};
}

}  // namespace

AppMenu build_macos_menu() {
    AppMenu menu;
    // This build carries no build stamp, so the about data has no short version.
    menu.about = AboutData{config::kAppName, config::kAppVersion, {}};

    // The two closing flags are window_menu and help_menu: true, false here, and false, true for
    // Help, which has a title but no items.
    Submenu window{"Window",
                   {item(MenuAction::Minimize, "Minimize"), item(MenuAction::Maximize, "Maximize"),
                    separator(), item(MenuAction::CloseWindow, "Close Window", "<Primary>w")},
                   true,
                   false};
    Submenu help{"Help", {}, false, true};

    Submenu app{config::kAppName,
                {item(MenuAction::About, std::string("About ") + config::kAppName), separator(),
                 item(MenuAction::Services, "Services", {}, false), separator(),
                 item(MenuAction::Hide, std::string("Hide ") + config::kAppName, {}, false),
                 item(MenuAction::HideOthers, "Hide Others", {}, false), separator(),
                 item(MenuAction::Quit, std::string("Quit ") + config::kAppName, "<Primary>q")},
                false,
                false};
    // Close Window stands both here and under Window, with the same action and accelerator; change
    // the two together.
    Submenu file{
        "File", {item(MenuAction::CloseWindow, "Close Window", "<Primary>w")}, false, false};
    // The web view handles these keys itself in text fields; the accelerators are shown for the
    // record and the actions run the same editing commands.
    Submenu edit{
        "Edit",
        {item(MenuAction::Undo, "Undo", "<Primary>z"),
         item(MenuAction::Redo, "Redo", "<Primary><Shift>z"), separator(),
         item(MenuAction::Cut, "Cut", "<Primary>x"), item(MenuAction::Copy, "Copy", "<Primary>c"),
         item(MenuAction::Paste, "Paste", "<Primary>v"),
         item(MenuAction::SelectAll, "Select All", "<Primary>a")},
        false,
        false};
    Submenu view{"View", {item(MenuAction::FullScreen, "Toggle Full Screen", "F11")}, false, false};

    // This list alone sets the order on the bar, whatever the order in which the locals were
    // built.
    menu.submenus = {app, file, edit, view, window, help};
    return menu;
}

std::string menu_action_name(MenuAction action) {
    // Without a default case, a compiler that checks enum switches can point out an action that
    // has no name yet. The return below the switch serves values outside the enumerators.
    switch (action) {
        case MenuAction::About:
            return "about";
        case MenuAction::Services:
            return "services";
        case MenuAction::Hide:
            return "hide";
        case MenuAction::HideOthers:
            return "hide-others";
        case MenuAction::Quit:
            return "quit";
        case MenuAction::CloseWindow:
            return "close-window";
        case MenuAction::Undo:
            return "undo";
        case MenuAction::Redo:
            return "redo";
        case MenuAction::Cut:
            return "cut";
        case MenuAction::Copy:
            return "copy";
        case MenuAction::Paste:
            return "paste";
        case MenuAction::SelectAll:
            return "select-all";
        case MenuAction::FullScreen:
            return "full-screen";
        case MenuAction::Minimize:
            return "minimize";
        case MenuAction::Maximize:
            return "maximize";
    }
    return "unknown";
}

}  // namespace tarnwick::main
