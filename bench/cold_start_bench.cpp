// Cold start: from exec to the first screen as it settles, the built program against a bare
// WebKitGTK window showing a one-line page (bare_webkit_window, built beside it), launched in
// turn on one private Xvfb display with one session bus.
//
// Each launch gets 6 s. The screen is read every few milliseconds; the start ends at the first
// reading from which on the screen stays as it is at 6 s. One untimed launch of each warms the
// file cache and gives the program its data folder (a user's second start, not the first), then
// five launches of each in turn; the medians and their ratio are reported.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window_session.h"

namespace {

using namespace tarnwick::bench;
using Clock = std::chrono::steady_clock;

constexpr auto kSettleWindow = 6s;
constexpr int kLaunches = 5;

// Xvfb and a session bus of their own; the programs inherit both.
class Screen {
  public:
    Screen() {
        auto dir = tarnwick::utils::TempDir::create("tarnwick-cold-start");
        if (!dir)
            return;
        data_.emplace(std::move(*dir));
        int n = 190;
        while (fs::exists(fmt::format("/tmp/.X{}-lock", n)) && n < 290)
            ++n;
        name_ = fmt::format(":{}", n);
        xvfb_ = spawn_group({"Xvfb", name_, "-screen", "0", "1200x800x24", "-nolisten", "tcp"}, {});
        if (xvfb_ <= 0 ||
            !eventually([&] { return fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)); }, 10s))
            return;
        bus_ = fmt::format("unix:path={}", (data_->path() / "bus").string());
        dbus_ = spawn_group({"dbus-daemon", "--session", "--nofork", "--address=" + bus_}, {});
        if (dbus_ <= 0 || !eventually([&] { return fs::exists(data_->path() / "bus"); }, 10s))
            return;
        display_ = XOpenDisplay(name_.c_str());
    }
    ~Screen() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
        end_group(dbus_);
        end_group(xvfb_);
    }
    bool ready() const { return display_ != nullptr; }

    // A hash of every pixel on the screen.
    std::size_t reading() const {
        const Window root = DefaultRootWindow(display_);
        XWindowAttributes attrs{};
        XGetWindowAttributes(display_, root, &attrs);
        XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(attrs.width),
                                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (image == nullptr)
            return 0;
        const std::size_t hash = std::hash<std::string_view>{}(std::string_view(
            image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height));
        XDestroyImage(image);
        return hash;
    }

    // Milliseconds from exec to the settled screen, or nothing when the program did not start.
    std::optional<double> launch(const fs::path& program) const {
        const fs::path home = data_->path() / "home";
        std::error_code ec;
        for (const char* sub : {"data", "config", "cache"})
            fs::create_directories(home / sub, ec);
        const std::vector<std::string> env = {"DISPLAY=" + name_,
                                              "DBUS_SESSION_BUS_ADDRESS=" + bus_,
                                              "NO_AT_BRIDGE=1",
                                              "GTK_A11Y=none",
                                              "XDG_DATA_HOME=" + (home / "data").string(),
                                              "XDG_CONFIG_HOME=" + (home / "config").string(),
                                              "XDG_CACHE_HOME=" + (home / "cache").string()};
        std::vector<std::pair<Clock::time_point, std::size_t>> readings;
        const std::size_t blank = reading();
        const auto start = Clock::now();
        const pid_t pid = spawn_group({program.string()}, env);
        if (pid <= 0)
            return std::nullopt;
        while (Clock::now() - start < kSettleWindow)
            readings.emplace_back(Clock::now(), reading());
        end_group(pid);
        // The window is gone before the next launch reads its blank screen.
        eventually([&] { return reading() == blank; }, 5s);
        const std::size_t settled = readings.back().second;
        if (settled == blank) {
            std::fprintf(stderr, "%s: %zu readings, none but the blank screen\n",
                         program.filename().c_str(), readings.size());
            return std::nullopt;
        }
        auto first = readings.end();
        while (first != readings.begin() && std::prev(first)->second == settled)
            --first;
        return std::chrono::duration<double, std::milli>(first->first - start).count();
    }

  private:
    std::optional<tarnwick::utils::TempDir> data_;
    std::string name_;
    std::string bus_;
    pid_t xvfb_ = -1;
    pid_t dbus_ = -1;
    ::Display* display_ = nullptr;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_ColdStart(benchmark::State& state) {
    const fs::path app = build_dir() / "tarnwick";
    const fs::path bare = build_dir() / "bench" / "bare_webkit_window";
    if (!fs::exists(app) || !fs::exists(bare)) {
        state.SkipWithError("the program or the bare window is not built beside the benchmarks");
        return;
    }
    const Screen screen;
    if (!screen.ready()) {
        state.SkipWithError("no Xvfb or dbus-daemon");
        return;
    }
    for (auto _ : state) {
        std::vector<double> program_ms, bare_ms;
        for (int i = 0; i <= kLaunches; ++i) {
            auto p = screen.launch(app);
            auto b = screen.launch(bare);
            if (!p || !b) {
                state.SkipWithError("a launch showed nothing");
                return;
            }
            if (i == 0)
                continue;  // warming up
            program_ms.push_back(*p);
            bare_ms.push_back(*b);
        }
        state.counters["tarnwick_ms"] = median(program_ms);
        state.counters["bare_ms"] = median(bare_ms);
        state.counters["ratio"] = median(program_ms) / median(bare_ms);
    }
}
BENCHMARK(BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
