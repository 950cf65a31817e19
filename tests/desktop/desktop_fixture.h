// The real program under Xvfb, driven through WebKitWebDriver: one app instance per test suite,
// each with a data folder of its own, ready once the interface's shell has drawn.
//
// A suite derives from DesktopFixture; its tests share the instance and run in the order
// written. Every wait is bounded, and lengthened by the suites' time scale (time_scale.h); a
// wait for what must happen (an element, a dialog, a state) has the long bound of
// kMustHappenWithin.

#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_manager_stand_in.h"
#include "support/fake_servers.h"
#include "support/time_scale.h"

namespace tarnwick::testing::desktop {

using nlohmann::json;

// Polls `done` every 100 ms until it holds or `limit` (times the time scale) passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = kMustHappenWithin) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

std::string run_capture(const std::string& command);
pid_t spawn(const std::vector<std::string>& args);
// Waits for a child we started, at most `limit`; kills it when it overstays.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit);
int free_port();
// "IsViewable", "IsUnMapped" or "" when the window is not there.
std::string map_state();
std::string percent_encode(const std::string& s);
// Drops the proxy variables so the program reaches the local fakes directly.
void clear_proxy_environment();
// The ids of the visible X windows.
std::set<std::string> visible_windows();

class DesktopFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_app(); }
    static void TearDownTestSuite() { stop_app(); }

    // A fresh data folder, the driver and a session on the program; returns once the shell is
    // ready and the bridge helper is installed. Failures are reported as test failures.
    static void start_app();
    static void stop_app();
    static void stop_driver();

    static json command(const std::string& method, const std::string& path,
                        const json& body = json::object());
    static json script(const std::string& source, const json& args = json::array());
    // Runs an asynchronous snippet; it calls `done(value)` (the last argument).
    static json async_script(const std::string& source, const json& args = json::array());
    // Invokes through the bridge: {"ok": bool, "value": ...}.
    static json invoke(const std::string& cmd, const json& args = json::object());
    // Reloads the page and waits for the shell again.
    static bool reload();
    static bool wait_for_shell();
    static std::string log_text();
    // Saves the page as the driver sees it under the build tree's desktop folder as `name`.
    static bool save_screenshot(const std::string& name);
    // Switches the stored theme ("light" or "dark") and reloads the page.
    static bool use_theme(const std::string& theme);

    // The key WebDriver names an element by in its answers.
    static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
    // The element found, or an empty text.
    static std::string find(const std::string& using_, const std::string& value);
    static std::string find(const std::string& xpath) { return find("xpath", xpath); }
    // `find`, waiting up to `limit` for the element to be there (a screen is loaded when its
    // module is first shown); "" when it never was.
    static std::string find_shown(const std::string& xpath,
                                  std::chrono::milliseconds limit = kMustHappenWithin);
    // A real click through the driver, retried until it lands (an element can be covered by a
    // popover still closing); false when it never did.
    static bool click(const std::string& xpath);
    // Moves the real pointer onto the middle of element `id`.
    static void hover(const std::string& id);
    static bool page_shows(const std::string& text,
                           std::chrono::milliseconds limit = kMustHappenWithin);
    // Clicks element `id`, which opens GTK's file chooser, and answers the chooser by typing
    // `file` into its location field; done when `chosen` holds. On a loaded machine the keys can
    // reach the chooser before it has the focus, or be lost: while `chosen` does not hold and the
    // chooser is still open, the location is typed again (three times at most). False when `id`
    // is empty, with a test failure when no dialog appeared, and when `chosen` never held.
    static bool answer_file_chooser(const std::string& id, const std::filesystem::path& file,
                                    const std::function<bool()>& chosen);
    static const std::string& data_home() { return data_home_; }
    // The text of the part `test_id` of subtask `id`'s card in the open task detail (its first
    // child matching `then` when given, such as "> p"), or "<none>".
    static std::string card_text(const std::string& id, const std::string& test_id,
                                 const std::string& then = "");

  private:
    static inline std::string data_home_;
    static inline int port_ = 0;
    static inline pid_t driver_pid_ = -1;
    static inline std::unique_ptr<httplib::Client> client_;
    static inline std::string session_;
};

// A suite whose program transcribes through a fake Groq service and shows files through the
// file manager stand-in.
class GroqDesktopFixture : public DesktopFixture {
  protected:
    // Starts the fakes (Groq takes only `key` and answers each transcription after `delay`),
    // then the program.
    static void start_with_groq(const std::string& key, std::chrono::milliseconds delay);
    static void stop_with_groq();
    // What a test held of Groq goes on, whatever way the test ended.
    void TearDown() override {
        if (groq_)
            groq_->release();
    }

    static inline std::unique_ptr<FakeGroq> groq_;
    static inline std::unique_ptr<FileManagerStandIn> file_manager_;
};

}  // namespace tarnwick::testing::desktop
