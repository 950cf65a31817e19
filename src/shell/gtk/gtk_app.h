#pragma once

// The desktop app on GTK 3 and WebKitGTK: one GtkApplication (its id is the bundle identifier,
// so a second launch raises the running window instead of starting again) with the main window
// "main" showing the embedded interface.

namespace tarnwick::shell::gtk {

// Runs the app until it quits; returns the process exit status. Options of our own:
//   --automation   let WebKitWebDriver drive the window (the desktop tests)
int run(int argc, char** argv);

}  // namespace tarnwick::shell::gtk
