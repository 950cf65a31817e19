// Cold start: from exec to the first screen as it settles, the built program against a bare
// WebKitGTK window showing a one-line page (bare_webkit_window, built beside it), launched in
// turn on one private Xvfb display with one session bus.
//
// Each launch gets 6 s. The screen is read every few milliseconds; the start ends at the first
// reading from which on the screen stays as it is at 6 s. One untimed launch of each warms the
// file cache and gives the program its data folder (a user's second start, not the first), then
// five launches of each in turn; the medians and their ratio are reported.
//
// Beside them, the phases of each start (medians, milliseconds from exec), so that a slower
// start says where it lost its time: the window on the screen (the first reading that is not
// the blank screen), and what both programs mark in their start-up timeline
// (shell/start_timeline.h): the window mapped, the page committed, the page's first script,
// its first contentful paint. The program's other marks are printed in a table.
//
// A loaded machine stretches every phase and so hides a fixed cost; what each start cost is
// shown beside its times: the CPU time of each process of the launch (the program and the web
// view's processes) by the time the screen settled and over the whole window, which load
// hardly moves. Pin the run (taskset) to compare times across runs. The session bus's socket
// lies in a short folder of its own under /tmp, so that a long TMPDIR does not stop the run.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/start_timeline_script.h"
#include "window_session.h"

namespace {

using namespace tarnwick::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kTimelineVariable = TARNWICK_START_TIMELINE_VARIABLE;
constexpr auto kSettleWindow = 6s;
constexpr int kLaunches = 5;

// Milliseconds from exec: "settled" and "screen-window" from the screen, the rest from the
// program's timeline.
using Phases = std::map<std::string, double>;

// The timeline's lines, "<phase> <microseconds on the monotonic clock>", against `start`.
Phases read_timeline(const fs::path& file, Clock::time_point start) {
    Phases phases;
    std::ifstream in(file);
    std::string line;
    const auto start_us =
        std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string phase;
        long long us = 0;
        if (fields >> phase >> us)
            phases.emplace(phase, static_cast<double>(us - start_us) / 1000.0);
    }
    return phases;
}

// The CPU time (user and system, milliseconds) of every process still in group `group`, by
// process name ("cpu:<name>"; the kernel keeps 15 characters of it).
Phases group_cpu_ms(pid_t group) {
    Phases cpu;
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        // "pid (name) state ppid pgrp ... utime stime": the name may hold blanks and parentheses.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (!rest || pgrp != group)
            continue;
        std::string field;
        for (int skip = 0; skip < 8 && rest >> field; ++skip) {
        }
        long long utime = 0, stime = 0;
        if (rest >> utime >> stime)
            cpu["cpu:" + stat.substr(open + 1, close - open - 1)] +=
                static_cast<double>(utime + stime) * tick_ms;
    }
    return cpu;
}

// A folder of its own under /tmp for the session bus's socket: a socket's path holds at most
// 107 bytes, which a folder under a long TMPDIR may already pass. Removed with its contents.
class ShortFolder {
  public:
    ShortFolder() {
        char name[] = "/tmp/tarnwick-bus-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            path_ = name;
        else
            error_ = std::strerror(errno);
    }
    ~ShortFolder() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    ShortFolder(const ShortFolder&) = delete;
    ShortFolder& operator=(const ShortFolder&) = delete;
    const fs::path& path() const { return path_; }
    const std::string& error() const { return error_; }

  private:
    fs::path path_;
    std::string error_;
};

// Xvfb and a session bus of their own; the programs inherit both.
class Screen {
  public:
    Screen() {
        auto dir = tarnwick::platform::TempDir::create("tarnwick-cold-start");
        if (!dir) {
            why_ = "no temporary folder: " + dir.error().text();
            return;
        }
        data_.emplace(std::move(*dir));
        int n = 190;
        while (fs::exists(fmt::format("/tmp/.X{}-lock", n)) && n < 290)
            ++n;
        name_ = fmt::format(":{}", n);
        xvfb_ = spawn_group({"Xvfb", name_, "-screen", "0", "1200x800x24", "-nolisten", "tcp"}, {});
        if (xvfb_ <= 0) {
            why_ = "Xvfb could not be started (is it installed?)";
            return;
        }
        if (!eventually([&] { return fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)); }, 10s)) {
            why_ = fmt::format("Xvfb did not open display {} within 10 s", name_);
            return;
        }
        if (bus_dir_.path().empty()) {
            why_ = "no folder for the session bus's socket under /tmp: " + bus_dir_.error();
            return;
        }
        const fs::path socket = bus_dir_.path() / "bus";
        if (socket.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
            why_ = fmt::format("the session bus's socket path is too long for a socket: {}",
                               socket.string());
            return;
        }
        bus_ = fmt::format("unix:path={}", socket.string());
        dbus_ = spawn_group({"dbus-daemon", "--session", "--nofork", "--address=" + bus_}, {});
        if (dbus_ <= 0) {
            why_ = "dbus-daemon could not be started (is it installed?)";
            return;
        }
        if (!eventually([&] { return fs::exists(socket); }, 10s)) {
            why_ = fmt::format("dbus-daemon did not open {} within 10 s", socket.string());
            return;
        }
        display_ = XOpenDisplay(name_.c_str());
        if (display_ == nullptr)
            why_ = fmt::format("display {} could not be opened", name_);
    }
    ~Screen() {
        if (display_ != nullptr)
            XCloseDisplay(display_);
        end_group(dbus_);
        end_group(xvfb_);
    }
    bool ready() const { return display_ != nullptr; }
    // Why the screen is not ready.
    const std::string& why() const { return why_; }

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

    // The phases of one start, or nothing when the program did not start.
    std::optional<Phases> launch(const fs::path& program) const {
        const fs::path home = data_->path() / "home";
        const fs::path timeline = data_->path() / "timeline";
        std::error_code ec;
        fs::remove(timeline, ec);
        for (const char* sub : {"data", "config", "cache"})
            fs::create_directories(home / sub, ec);
        const std::vector<std::string> env = {
            "DISPLAY=" + name_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "NO_AT_BRIDGE=1",
            "GTK_A11Y=none",
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            std::string(kTimelineVariable) + "=" + timeline.string()};
        std::vector<std::pair<Clock::time_point, std::size_t>> readings;
        const std::size_t blank = reading();
        const auto start = Clock::now();
        const pid_t pid = spawn_group({program.string()}, env);
        if (pid <= 0)
            return std::nullopt;
        // The processes' CPU time every so often, to tell what the start cost by the time it
        // settled from what ran after.
        std::vector<std::pair<Clock::time_point, Phases>> cpu_samples;
        while (Clock::now() - start < kSettleWindow) {
            readings.emplace_back(Clock::now(), reading());
            if (cpu_samples.empty() || readings.back().first - cpu_samples.back().first >= 50ms)
                cpu_samples.emplace_back(readings.back().first, group_cpu_ms(pid));
        }
        const Phases cpu = group_cpu_ms(pid);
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
        const auto since_start = [&](Clock::time_point t) {
            return std::chrono::duration<double, std::milli>(t - start).count();
        };
        Phases phases = read_timeline(timeline, start);
        phases["settled"] = since_start(first->first);
        const auto shown = std::find_if(readings.begin(), readings.end(),
                                        [&](const auto& r) { return r.second != blank; });
        phases["screen-window"] = since_start(shown->first);
        phases.insert(cpu.begin(), cpu.end());
        const auto at_settled =
            std::find_if(cpu_samples.begin(), cpu_samples.end(),
                         [&](const auto& c) { return c.first >= first->first; });
        if (at_settled != cpu_samples.end())
            for (const auto& [name, ms] : at_settled->second)
                phases["cpu-settled:" + name.substr(4)] = ms;
        return phases;
    }

  private:
    std::optional<tarnwick::platform::TempDir> data_;
    ShortFolder bus_dir_;
    std::string why_;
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

// The median of each phase over the launches that marked it.
Phases median_phases(const std::vector<Phases>& launches) {
    std::map<std::string, std::vector<double>> all;
    for (const auto& l : launches)
        for (const auto& [phase, ms] : l)
            all[phase].push_back(ms);
    Phases out;
    for (const auto& [phase, values] : all)
        out[phase] = median(values);
    return out;
}

// The counters of one program's start: what a regression is first looked for in.
void report_phases(benchmark::State& state, const std::string& who, const Phases& phases) {
    static const std::vector<std::pair<std::string, std::string>> named = {
        {"screen-window", "window"},       {"page-committed", "committed"},
        {"page-loaded", "loaded"},         {"page:tarnwick:page-script", "script"},
        {"startup-task-done", "database"}, {"page:first-contentful-paint", "paint"}};
    for (const auto& [phase, name] : named) {
        if (auto it = phases.find(phase); it != phases.end())
            state.counters[who + "_" + name + "_ms"] = it->second;
    }
    double cpu = 0, settled = 0;
    for (const auto& [phase, ms] : phases) {
        if (phase.starts_with("cpu:"))
            cpu += ms;
        if (phase.starts_with("cpu-settled:"))
            settled += ms;
    }
    state.counters[who + "_cpu_ms"] = cpu;
    state.counters[who + "_cpu_settled_ms"] = settled;
}

bool is_cpu(const std::string& phase) {
    return phase.starts_with("cpu");
}

// Every phase of both, in the program's order of time.
void print_phase_table(const Phases& program, const Phases& bare) {
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [phase, ms] : program)
        if (!is_cpu(phase))
            order.emplace_back(ms, phase);
    for (const auto& [phase, ms] : bare)
        if (!is_cpu(phase) && !program.contains(phase))
            order.emplace_back(ms, phase);
    std::sort(order.begin(), order.end());
    std::fprintf(stderr, "%-34s %12s %12s\n", "phase (median ms from exec)", "tarnwick", "bare");
    for (const auto& [ms, phase] : order) {
        const auto cell = [&](const Phases& p) {
            auto it = p.find(phase);
            return it == p.end() ? std::string("-") : fmt::format("{:.1f}", it->second);
        };
        std::fprintf(stderr, "%-34s %12s %12s\n", phase.c_str(), cell(program).c_str(),
                     cell(bare).c_str());
    }
    std::fprintf(stderr, "%-34s %12s %12s\n", "process (median CPU ms)", "by settled", "in 6 s");
    for (const auto& [who, phases] : {std::pair{"tarnwick", &program}, std::pair{"bare", &bare}})
        for (const auto& [phase, ms] : *phases) {
            if (!phase.starts_with("cpu:"))
                continue;
            const std::string name = phase.substr(4);
            const auto settled = phases->find("cpu-settled:" + name);
            std::fprintf(
                stderr, "%-34s %12s %12.0f\n", fmt::format("{}: {}", who, name).c_str(),
                settled == phases->end() ? "-" : fmt::format("{:.0f}", settled->second).c_str(),
                ms);
        }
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
        state.SkipWithError(screen.why().c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<double> program_ms, bare_ms;
        std::vector<Phases> program_phases, bare_phases;
        for (int i = 0; i <= kLaunches; ++i) {
            auto p = screen.launch(app);
            auto b = screen.launch(bare);
            if (!p || !b) {
                state.SkipWithError("a launch showed nothing");
                return;
            }
            if (i == 0)
                continue;  // warming up
            program_ms.push_back(p->at("settled"));
            bare_ms.push_back(b->at("settled"));
            program_phases.push_back(std::move(*p));
            bare_phases.push_back(std::move(*b));
        }
        state.counters["tarnwick_ms"] = median(program_ms);
        state.counters["bare_ms"] = median(bare_ms);
        state.counters["ratio"] = median(program_ms) / median(bare_ms);
        const Phases program = median_phases(program_phases);
        const Phases plain = median_phases(bare_phases);
        report_phases(state, "tarnwick", program);
        report_phases(state, "bare", plain);
        print_phase_table(program, plain);
    }
}
BENCHMARK(BM_ColdStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
