/*
 * Holds two start-up steps that treat failure differently: raising the window only logs it, while
 * the setup hook returns it to the caller.
 */
#include "main/app_start.h"

#include "logger/log.h"

namespace tarnwick::main {

namespace {
constexpr std::string_view kTarget = logger::targets::kApp;
}

void raise_main_window(MainWindowControl& window) {
    if (auto r = window.show(); !r) {
        logger::warn(kTarget, "[App:Window] Failed to show main window: " + r.error().text());
    }
    if (auto r = window.unminimize(); !r) {
        logger::warn(kTarget, "[App:Window] Failed to unminimize main window: " + r.error().text());
    }
    if (auto r = window.focus(); !r) {
        logger::warn(kTarget, "[App:Window] Failed to focus main window: " + r.error().text());
    }
}

Result<void> setup_hook(AppRuntime& runtime) {
    // The profile is always real_dev; like the PATH line, this comes before logging exists.
    logger::info(kTarget, "[DevProfile] Active profile on startup: real_dev");
    // Passed on unchanged, so a data folder or logging failure reaches the caller with its own
    // cause.
    return runtime.start();
}

}  // namespace tarnwick::main
