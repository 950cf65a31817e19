/*
 * Starts an X server without a screen, runs WebKitWebDriver on it and steers a program's window
 * through blocking HTTP requests to that driver. A Display must be built first, be ready(), and
 * outlive the WindowSession objects that copy its port; a session is usable while open() is true.
 * Failed requests travel as values: http gives nothing and value_of turns that into JSON null,
 * while a failed constructor leaves its object not ready or not open. Child processes run in their
 * own groups, which Display's destructor ends.
 */
#pragma once

// The real window in benchmarks: Xvfb, a D-Bus session and WebKitWebDriver on a private display,
// and a minimal WebDriver client (sessions, script execution) over plain HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_path.h"

extern char** environ;

namespace tarnwick::bench {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

template <typename F>
inline bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look catches a change during the final sleep, and gives a zero limit one check.
    return done();
}

inline fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

inline fs::path source_dir() {
    // Not __FILE__: a compiler cache may have made it relative to the build folder.
    return fs::path(TARNWICK_SOURCE_DIR);
}

// A child in a process group of its own, so that it goes with everything it started.
inline pid_t spawn_group(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // These arrays point into the strings of args and envs, so envs has to be complete before they
    // are filled: growing it later could move the strings.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : envs)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why end_group can signal
    // -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

inline void end_group(pid_t pid) {
    // Negating -1 would signal process 1, and 0 would signal the caller's own group.
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    int status = 0;
    // WNOHANG returns 0 while the child runs and its pid once it has been reaped. After 5 s the
    // whole group is killed, and the blocking wait collects the child so that it does not stay a
    // zombie.
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// sin_port stays 0, so bind lets the kernel pick a port and getsockname reads it back. The socket
// is closed before returning so that the driver can bind that number.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// One request on its own connection; the body of the answer, or nothing without one.
inline std::optional<std::string> http(int port, const std::string& method, const std::string& path,
                                       const std::string& body = "",
                                       std::chrono::seconds wait = 60s) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits each recv, not the whole exchange; when it expires recv fails and the loop below
    // stops.
    timeval limit{static_cast<time_t>(wait.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Asking the server to close lets the read loop run to the end of the stream instead of
    // working out the answer's length.
    request += "Connection: close\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    // The blank line's four bytes separate headers from body. The status line is not examined, so
    // an error status returns its body too.
    const auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos)
        return std::nullopt;
    return answer.substr(at + 4);
}

// WebDriver wraps results in a value member. Parsing is set not to throw, and malformed text ends
// as null. An error reply has a value as well, so callers can receive an error object here.
inline json value_of(const std::optional<std::string>& body) {
    if (!body)
        return nullptr;
    auto v = json::parse(*body, nullptr, false);
    return v.is_object() && v.contains("value") ? v["value"] : json(nullptr);
}

// Xvfb, a D-Bus session and WebKitWebDriver, for as long as the benchmark runs.
class Display {
  public:
    explicit Display(const std::string& name = "tarnwick-page-bench") {
        auto dir = tarnwick::platform::TempDir::create(name);
        if (!dir)
            return;
        data_.emplace(std::move(*dir));
        // A lock file marks a display number as taken: with .X90-lock present the next try is :91.
        int n = 90;
        while (fs::exists(fmt_lock(n)) && n < 190)
            ++n;
        display_ = fmt::format(":{}", n);
        xvfb_ =
            spawn_group({"Xvfb", display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {});
        if (xvfb_ <= 0 || !eventually([&] { return fs::exists(fmt_socket(n)); }, 10s))
            return;
        port_ = free_port();
        driver_ = spawn_group(
            {"dbus-run-session", "--", "WebKitWebDriver", "--port=" + std::to_string(port_)},
            {"DISPLAY=" + display_, "XDG_DATA_HOME=" + data_->path().string(), "NO_AT_BRIDGE=1",
             "GTK_A11Y=none"});
        ready_ = driver_ > 0 &&
                 eventually([&] { return http(port_, "GET", "/status").has_value(); }, 10s);
    }
    // The driver goes first, while its display still exists. data_ is destroyed after this body,
    // so the folder is removed only once both have been ended.
    ~Display() {
        end_group(driver_);
        end_group(xvfb_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    // XDG_DATA_HOME of every program the driver starts.
    fs::path data_home() const { return data_ ? data_->path() : fs::path(); }

  private:
    static std::string fmt_lock(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
    static std::string fmt_socket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

    std::optional<tarnwick::platform::TempDir> data_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t driver_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

// One WebDriver session of the built program; closed when it goes.
class WindowSession {
  public:
    WindowSession(const Display& display, const fs::path& app) : port_(display.port()) {
        const json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions",
                 {{"binary", app.string()}, {"args", json::array({"--automation"})}}}}}}}};
        // Without a sessionId, as in an error reply, base_ stays empty and later calls send
        // nothing.
        auto session = value_of(http(port_, "POST", "/session", caps.dump()));
        if (session.is_object() && session.contains("sessionId"))
            base_ = "/session/" + session["sessionId"].get<std::string>();
    }
    ~WindowSession() { close(); }
    // A copy would delete the same session a second time.
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;

    bool open() const { return !base_.empty(); }
    // Sets the driver's own limit for a script, separate from the wait of execute_async, which
    // bounds the HTTP read. A long script needs both raised.
    void set_script_timeout(std::chrono::milliseconds limit) const {
        if (!base_.empty())
            http(port_, "POST", base_ + "/timeouts", json{{"script", limit.count()}}.dump());
    }
    // Clearing base_ makes a second call, such as the destructor's after an explicit close, do
    // nothing.
    void close() {
        if (!base_.empty())
            http(port_, "DELETE", base_);
        base_.clear();
    }
    // The script's value; null when the call failed.
    json execute(const std::string& script, const json& args = json::array()) const {
        return call("/execute/sync", script, args);
    }
    // The value the script hands to its last argument, the callback; waits up to `wait`.
    json execute_async(const std::string& script, const json& args = json::array(),
                       std::chrono::seconds wait = 60s) const {
        return call("/execute/async", script, args, wait);
    }

  private:
    json call(const std::string& path, const std::string& script, const json& args,
              std::chrono::seconds wait = 60s) const {
        if (base_.empty())
            return nullptr;
        return value_of(http(port_, "POST", base_ + path,
                             json{{"script", script}, {"args", args}}.dump(), wait));
    }

    int port_;
    std::string base_;
};

}  // namespace tarnwick::bench
