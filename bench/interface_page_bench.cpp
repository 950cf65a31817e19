// The interface's start in the real window and its size on disk.
//
// FirstPaint: the built program (beside this benchmark in the build tree) launched through
// WebKitWebDriver on a private Xvfb display and D-Bus session, one launch per repetition, into
// one data folder (the first launch also creates the database). Reported from the moment the
// session is requested: the page's first paint entry and the shell's ready mark; the median of
// the repetitions is the figure to read.
//
// PageSize: ui/dist as the build embeds it: the entry chunk (the module index.html loads) and
// all files, raw and Brotli-compressed with the embedding's settings.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/temp_path.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

template <typename F>
bool eventually(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

fs::path build_dir() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

fs::path source_dir() {
    return fs::path(__FILE__).parent_path().parent_path();
}

// A child in a process group of its own, so that it goes with everything it started.
pid_t spawn_group(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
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
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

void end_group(pid_t pid) {
    if (pid <= 0)
        return;
    kill(-pid, SIGTERM);
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

int free_port() {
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
std::optional<std::string> http(int port, const std::string& method, const std::string& path,
                                const std::string& body = "") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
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
    const auto at = answer.find("\r\n\r\n");
    if (at == std::string::npos)
        return std::nullopt;
    return answer.substr(at + 4);
}

json value_of(const std::optional<std::string>& body) {
    if (!body)
        return nullptr;
    auto v = json::parse(*body, nullptr, false);
    return v.is_object() && v.contains("value") ? v["value"] : json(nullptr);
}

// Xvfb, a D-Bus session and WebKitWebDriver, for as long as the benchmark runs.
class Display {
  public:
    Display() {
        auto dir = tarnwick::utils::TempDir::create("tarnwick-page-bench");
        if (!dir)
            return;
        data_.emplace(std::move(*dir));
        int n = 90;
        while (fs::exists(fmt_lock(n)) && n < 190)
            ++n;
        display_ = ":" + std::to_string(n);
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
    ~Display() {
        end_group(driver_);
        end_group(xvfb_);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }

  private:
    static std::string fmt_lock(int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
    static std::string fmt_socket(int n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

    std::optional<tarnwick::utils::TempDir> data_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t driver_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

constexpr const char* kTimings = R"JS(
const paint = performance.getEntriesByType("paint");
const first = paint.find((e) => e.name === "first-paint") || paint.find((e) => e.name === "first-contentful-paint");
const ready = performance.getEntriesByName("tarnwick:shell-ready")[0];
return { origin: performance.timeOrigin, paint: first ? first.startTime : null, ready: ready ? ready.startTime : null };
)JS";

double epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void BM_FirstPaint(benchmark::State& state) {
    const fs::path app = build_dir() / "tarnwick";
    if (!fs::exists(app)) {
        state.SkipWithError("the program is not built beside the benchmarks");
        return;
    }
    static Display display;
    if (!display.ready()) {
        state.SkipWithError("no Xvfb or WebKitWebDriver");
        return;
    }
    const json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", app.string()}, {"args", json::array({"--automation"})}}}}}}}};
    double paint_sum = 0, ready_sum = 0;
    for (auto _ : state) {
        const double start = epoch_ms();
        auto session = value_of(http(display.port(), "POST", "/session", caps.dump()));
        if (!session.is_object() || !session.contains("sessionId")) {
            state.SkipWithError("the driver opened no session");
            return;
        }
        const std::string base = "/session/" + session["sessionId"].get<std::string>();
        json t;
        const auto timings = [&] {
            t = value_of(http(display.port(), "POST", base + "/execute/sync",
                              json{{"script", kTimings}, {"args", json::array()}}.dump()));
            return t.is_object();
        };
        const bool ready = eventually([&] { return timings() && t["ready"].is_number(); }, 30s);
        // The mark is set as the shell's first render commits; its paint may follow.
        if (ready)
            eventually([&] { return timings() && t["paint"].is_number(); }, 3s);
        http(display.port(), "DELETE", base);
        if (!ready) {
            state.SkipWithError("the shell did not become ready");
            return;
        }
        const double origin = t["origin"].get<double>();
        const double ready_ms = origin + t["ready"].get<double>() - start;
        const double paint_ms =
            t["paint"].is_number() ? origin + t["paint"].get<double>() - start : std::nan("");
        state.SetIterationTime(ready_ms / 1000.0);
        paint_sum += paint_ms;
        ready_sum += ready_ms;
        // The next launch must not hand over to this instance.
        std::this_thread::sleep_for(300ms);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["first_paint_ms"] = paint_sum / n;
    state.counters["shell_ready_ms"] = ready_sum / n;
}
BENCHMARK(BM_FirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The encoder is loaded at run time: the benchmarks link only the library.
using BrotliCompress = int (*)(int, int, int, std::size_t, const uint8_t*, std::size_t*, uint8_t*);

std::optional<std::size_t> brotli_size(const std::string& data) {
    static void* lib = dlopen("libbrotlienc.so.1", RTLD_NOW);
    static auto compress =
        lib ? reinterpret_cast<BrotliCompress>(dlsym(lib, "BrotliEncoderCompress")) : nullptr;
    if (!compress)
        return std::nullopt;
    std::size_t size = data.size() + 1024;
    std::vector<uint8_t> out(size);
    // Quality 9, the default window (22), generic mode: the embedding's settings.
    if (!compress(9, 22, 0, data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                  out.data()))
        return std::nullopt;
    return size;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void BM_PageSize(benchmark::State& state) {
    const fs::path dist = source_dir() / "ui" / "dist";
    const std::string index = read_file(dist / "index.html");
    const auto at = index.find("src=\"/assets/");
    if (at == std::string::npos) {
        state.SkipWithError("no interface build in ui/dist");
        return;
    }
    const auto from = at + 5;
    const fs::path entry = dist / index.substr(from + 1, index.find('"', from) - from - 1);
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
        if (e.is_regular_file())
            files.push_back(read_file(e.path()));
    const std::string entry_bytes = read_file(entry);

    double entry_br = 0, total_raw = 0, total_br = 0;
    for (auto _ : state) {
        entry_br = static_cast<double>(brotli_size(entry_bytes).value_or(0));
        total_raw = total_br = 0;
        for (const auto& f : files) {
            total_raw += static_cast<double>(f.size());
            total_br += static_cast<double>(brotli_size(f).value_or(0));
        }
    }
    state.counters["entry_raw_kb"] = static_cast<double>(entry_bytes.size()) / 1024;
    state.counters["entry_brotli_kb"] = entry_br / 1024;
    state.counters["total_raw_kb"] = total_raw / 1024;
    state.counters["total_brotli_kb"] = total_br / 1024;
}
BENCHMARK(BM_PageSize)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
