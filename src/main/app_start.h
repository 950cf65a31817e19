#pragma once

// The start-up steps of the desktop app that do not depend on the window toolkit: the setup
// hook (data directory, logging, start-up task) and raising the main window. The GTK layer
// (shell/gtk/gtk_app.h) calls them in the order of the start-up sequence:
//   PATH repair, window-state and opener set-up, menu, window-event hook (close hides),
//   setup hook, command table; then the event loop.

#include <functional>
#include <string>

#include "main/app_context.h"
#include "utils/result.h"

namespace tarnwick::main {

// The main window as the start-up code drives it.
class MainWindowControl {
  public:
    virtual ~MainWindowControl() = default;
    virtual Result<void> show() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> focus() = 0;
};

// Shows, unminimises and focuses the window; each step runs even when one before failed, and
// a failed step is logged as a warning.
void raise_main_window(MainWindowControl& window);

// The setup hook: logs the start-up profile, then starts the back end (data directory, logging
// with the window as the "log:message" sink, the app_start line, the start-up task). A failure
// stops the app. The caller raises the window afterwards; this platform has no vibrancy.
Result<void> setup_hook(AppRuntime& runtime);

}  // namespace tarnwick::main
