// The real program under Xvfb, driven through WebKitWebDriver: one app instance per test suite,
// each with a data folder of its own, ready once the interface's shell has drawn.
//
// A suite derives from DesktopFixture; its tests share the instance and run in the order
// written. Every wait is bounded.

#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing::desktop {

using nlohmann::json;

// Polls `done` every 100 ms until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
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

class DesktopFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { start_app(); }
    static void TearDownTestSuite() { stop_app(); }

    // A fresh data folder, the driver and a session on the program; returns once the shell is
    // ready and the bridge helper is installed. Failures are reported as test failures.
    static void start_app();
    static void stop_app();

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
    static const std::string& data_home() { return data_home_; }

  private:
    static inline std::string data_home_;
    static inline int port_ = 0;
    static inline pid_t driver_pid_ = -1;
    static inline std::unique_ptr<httplib::Client> client_;
    static inline std::string session_;
};

}  // namespace tarnwick::testing::desktop
