// The interface's shell in the real window: default module, title bar under a window manager,
// real key presses, the stored theme across a reload.

#include <signal.h>

#include <filesystem>
#include <string>

#include "desktop_fixture.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing::desktop;

// Checks the application's window from outside: what its page shows at start, after window events,
// after key presses and after a reload. The suite first brings up a window manager, then one
// application that its tests share, so what one test leaves in the page or in storage is there for
// the next. Screens are told apart by the inline style of their wrappers: the one with display
// "contents" is showing.
constexpr const char* kVisibleScreen = R"JS(
const shown = [...document.querySelectorAll("[data-module-wrapper]")]
  .find((e) => e.style.display === "contents");
return shown ? shown.dataset.moduleWrapper : null;
)JS";

class DesktopShell : public DesktopFixture {
  protected:
    // X alone ignores maximise; a window manager on the display honours it.
    static void SetUpTestSuite() {
        wm_pid_ = spawn({"openbox", "--sm-disable"});
        ASSERT_GT(wm_pid_, 0) << "openbox did not start";
        // A started process does not yet manage windows. The property on the root window does show
        // that, so the application starts only after it appears.
        ASSERT_TRUE(eventually([] {
            return run_capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                       .find("window id") != std::string::npos;
        })) << "no window manager on the display";
        start_app();
    }

    static void TearDownTestSuite() {
        stop_app();
        // kill() with -1 signals every process the user may signal, so a window manager that never
        // started has to be skipped.
        if (wm_pid_ > 0) {
            kill(wm_pid_, SIGTERM);
            reap(wm_pid_, 5s);
        }
    }

    static json visible_screen() { return script(kVisibleScreen); }

    // Labels come in document order; the maximize test relies on the middle button being at index
    // 1.
    static json button_labels() {
        return script(
            "return [...document.querySelectorAll('.window-controls button')].map(b => "
            "b.getAttribute('aria-label'));");
    }

    static inline pid_t wm_pid_ = -1;
};

TEST_F(DesktopShell, OpensOnTheDefaultModuleWithTheLinuxTitleBar) {
    EXPECT_EQ(visible_screen(), "ai-transcribe");
    EXPECT_EQ(
        script("return document.querySelector('[data-screen=\"ai-transcribe\"] h1').textContent;"),
        "Transcription");
    EXPECT_EQ(script("return document.getElementById('root').classList.contains('macos');"),
              json(false));
    EXPECT_EQ(button_labels(), json::array({"Minimize", "Maximize", "Close"}));
}

TEST_F(DesktopShell, MaximizeBecomesRestoreAfterTheResizedEvent) {
    // Maximised by the shell, not by the page's button: the bar learns it from the event only.
    ASSERT_EQ(invoke("plugin:window|maximize", {{"label", "main"}})["ok"], true);
    EXPECT_TRUE(eventually([] { return button_labels()[1] == "Restore"; })) << button_labels();
    EXPECT_EQ(invoke("plugin:window|is_maximized", {{"label", "main"}})["value"], true);
    // Undone here so that the next tests get the window at its normal size.
    ASSERT_EQ(invoke("plugin:window|unmaximize", {{"label", "main"}})["ok"], true);
    EXPECT_TRUE(eventually([] { return button_labels()[1] == "Maximize"; })) << button_labels();
}

TEST_F(DesktopShell, RealKeyPressesSwitchModules) {
    // No window is named, so xdotool sends the keys to whichever window has the focus.
    run_capture("xdotool key --clearmodifiers ctrl+4 2>&1");
    EXPECT_TRUE(eventually([] { return visible_screen() == "task-center"; })) << visible_screen();
    run_capture("xdotool key --clearmodifiers ctrl+comma 2>&1");
    EXPECT_TRUE(eventually([] { return visible_screen() == "settings"; })) << visible_screen();
    run_capture("xdotool key --clearmodifiers ctrl+1 2>&1");
    EXPECT_TRUE(eventually([] { return visible_screen() == "ai-transcribe"; })) << visible_screen();
}

TEST_F(DesktopShell, AStoredDarkThemeSurvivesAReload) {
    script("localStorage.setItem('tarnwick-ui-theme', 'dark'); return true;");
    ASSERT_TRUE(reload());
    EXPECT_EQ(script("return document.documentElement.className;"), "dark");
    // The class alone would not prove that the styles follow it, so the computed background must
    // differ from white.
    EXPECT_NE(script("return getComputedStyle(document.body).backgroundColor;"),
              "rgb(255, 255, 255)");
    const auto shot = fs::path(TARNWICK_DESKTOP_OUT_DIR) / "shell-dark.png";
    run_capture("import -window root '" + shot.string() + "' 2>&1");
    // The file is looked for first because file_size() throws when it is missing.
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000);
}

}  // namespace TARNWICK_UNITY_ID
