// The burn-in screen's live preview in the real window: the built program on a private Xvfb
// display through WebKitWebDriver, a generated plain-colour video and an SRT chosen through GTK's
// file dialog (answered with xdotool).
//
// RendererReady: from the renderer's creation to its `ready`, one new renderer per repetition
// (the font alternates between two DejaVu faces, which recreates it).
// StyleEdit: a text colour edit to the redrawn frame (track replaced, then rendered on demand);
// the median of the repetitions is the figure to read.
// Both read the preview's own diagnostics timestamps (performance.now()) from the console.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "window_session.h"

namespace {

using namespace tarnwick::bench;

// Drives the program's window from two sides and times it by the page's own clock. Screen opens
// the window, installs the recorder of diagnostic marks, makes the input files and picks them
// through the file dialog with xdotool, while clicks and queries in the page go through the
// WebDriver session. Both benchmarks share that one Screen. Each pass notes how many marks exist,
// causes a change, waits for a later mark and subtracts two page times, so the delay of polling
// and of the driver stays out of the figures.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        // Reads until the pipe ends. The command's exit status is not looked at, and a pipe that
        // cannot be opened gives an empty string.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The display the session's Xvfb serves: the newest X lock file.
std::string newest_display() {
    std::string best;
    fs::file_time_type newest{};
    // Tries displays :90 to :189; the result is empty when none of them has a lock file.
    for (int n = 90; n < 190; ++n) {
        const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::error_code ec;
        const auto t = fs::last_write_time(lock, ec);
        // The test for an empty `best` is needed because a default file time is not the oldest
        // possible: in libstdc++ the file clock's zero lies in the future, so no real file would
        // compare as newer.
        if (!ec && (best.empty() || t > newest)) {
            best = fmt::format(":{}", n);
            newest = t;
        }
    }
    return best;
}

// Records every preview diagnostic name with its time, without touching the page's code.
constexpr const char* kRecordMarks = R"JS(
if (!window.__marks) {
  window.__marks = [];
  const debug = console.debug.bind(console);
  console.debug = (...args) => {
    if (args[0] === "[Sub:Burn:Preview]") window.__marks.push([String(args[1]), performance.now()]);
    debug(...args);
  };
}
return true;
)JS";

// Its constructor does the whole setup and leaves the outcome in `error`: an empty text means the
// preview has drawn once, and otherwise the benchmarks must skip, as there may be no session to
// run scripts in.
struct Screen {
    // Declared before the session so that it is destroyed after it; the session is built on this
    // display.
    Display display{"tarnwick-burn-preview-bench"};
    std::unique_ptr<WindowSession> session;
    std::string x_display;
    std::string error;

    // Needs an existing session. The values in `args` reach the script as `arguments[0]` and
    // onward, which spares quoting them into its text.
    json run(const std::string& js, const json& args = json::array()) const {
        return session->execute(js, args);
    }

    // Finds the dialog as the window that was not there before the click, types the path into it
    // and then asks the page whether it took the file.
    bool choose(const std::string& slot, const fs::path& file) {
        // Each xdotool command gets the private display this way, whatever display the benchmark
        // itself was started from.
        const std::string env = "DISPLAY=" + x_display + " ";
        const auto windows = [&] {
            std::set<std::string> out;
            // The pattern '.' matches a visible window whose name has at least one character.
            std::istringstream lines(
                capture(env + "xdotool search --onlyvisible --name '.' 2>/dev/null"));
            for (std::string w; std::getline(lines, w);)
                if (!w.empty())
                    out.insert(w);
            return out;
        };
        // Must be taken before the click, or the dialog would count as an old window.
        const auto before = windows();
        run("document.querySelector(`[data-testid=\"${arguments[0]}\"] button`).click(); return "
            "true;",
            json::array({slot}));
        std::string window;
        if (!eventually(
                [&] {
                    for (const auto& w : windows())
                        if (!before.count(w))
                            window = w;
                    return !window.empty();
                },
                10s))
            return false;
        std::this_thread::sleep_for(500ms);
        capture(env + "xdotool windowfocus --sync " + window + " 2>&1");
        // Ctrl+L opens the path field of GTK's file chooser, so the full path can be typed instead
        // of browsing to it.
        capture(env + "xdotool key --clearmodifiers ctrl+l 2>&1");
        // The path stands in single quotes for the shell, so it must not contain one itself.
        capture(env + "xdotool type --delay 5 '" + file.string() + "' 2>&1");
        std::this_thread::sleep_for(300ms);
        capture(env + "xdotool key --clearmodifiers Return 2>&1");
        // The output of the xdotool commands is not checked; success means the slot's button shows
        // the full path as its title.
        return eventually(
            [&] {
                return run("const b = document.querySelector(`[data-testid=\"${arguments[0]}\"] "
                           "button`); return b ? b.title : '';",
                           json::array({slot})) == json(file.string());
            },
            10s);
    }

    Screen() {
        const fs::path app = build_dir() / "tarnwick";
        if (!fs::exists(app) || !display.ready()) {
            error = "no program, Xvfb or WebKitWebDriver";
            return;
        }
        session = std::make_unique<WindowSession>(display, app);
        // Looked up once the display is running, as the search relies on its lock file.
        x_display = newest_display();
        // The window being open is not enough: the page sets this attribute when its shell is
        // ready, and the clicks below need its elements.
        if (!session->open() ||
            !eventually(
                [&] {
                    return run("return "
                               "document.documentElement.hasAttribute(\"data-shell-ready\");") ==
                           json(true);
                },
                30s)) {
            error = "the window did not open";
            return;
        }
        const fs::path folder = display.data_home() / "burn-bench";
        fs::create_directories(folder);
        const fs::path video = folder / "blue.webm";
        const fs::path srt = folder / "words.srt";
        // Uses the ffmpeg on the search path. Two frames a second for 20 s make 40 frames of one
        // colour, quick to encode and to decode.
        const std::string make =
            "ffmpeg -v error -y -f lavfi -i color=c=0x2040c0:s=1280x720:r=2:d=20 "
            "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 100k '" +
            video.string() + "'";
        if (std::system(make.c_str()) != 0) {
            error = "ffmpeg failed";
            return;
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is chosen. Its single cue spans the video's whole 20 s, so there is text to draw at
        // any position.
        std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:20,000\nHELLO TARNWICK\nSECOND LINE\n";
        // Installed before the burn-in view is opened, so that the first renderer's marks are
        // recorded too.
        run(kRecordMarks);
        run("document.querySelector('[data-module=\"subtitle-burn\"]').click(); return true;");
        // Evaluated left to right and stopped at the first failure: video, subtitle, then the
        // first finished update, searched from index 0.
        if (!choose("burn-video-slot", video) || !choose("burn-subtitle-slot", srt) ||
            !wait_for_mark("veilcast:update:done", 0)) {
            error = "the preview did not start";
        }
    }

    // Taken before an action, the count is the index its first new mark will get. With 12 marks
    // recorded, a search from 12 finds nothing until a new one arrives.
    int mark_count() const {
        const json n = run("return window.__marks.length;");
        return n.is_number() ? n.get<int>() : 0;
    }

    // Time of the first mark `name` at or after index `from`.
    std::optional<double> mark_after(const std::string& name, int from) const {
        // Names are compared whole, so "veilcast:create" does not match "veilcast:create:ready".
        // No match gives null, which becomes an empty optional.
        const json t =
            run("const m = window.__marks.slice(arguments[1]).find((x) => x[0] === "
                "arguments[0]); return m ? m[1] : null;",
                json::array({name, from}));
        return t.is_number() ? std::optional(t.get<double>()) : std::nullopt;
    }

    bool wait_for_mark(const std::string& name, int from) const {
        return eventually([&] { return mark_after(name, from).has_value(); }, 30s);
    }
};

Screen& screen() {
    // Built on first use and kept to the program's end, so the window opens once and a failed
    // setup makes every later run skip as well.
    static Screen s;
    return s;
}

void BM_RendererReady(benchmark::State& state) {
    Screen& s = screen();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    int turn = 0;
    for (auto _ : state) {
        const int from = s.mark_count();
        // Five passes go Serif, Sans, Serif, Sans, Serif: each asks for a different face from the
        // pass before.
        const std::string face = (turn++ % 2 == 0) ? "DejaVu Serif" : "DejaVu Sans";
        // The font row's button shows the current face's name.
        s.run(
            "[...document.querySelectorAll('[data-testid=\"subtitle-burn-view\"] "
            "button[aria-expanded]')].find((b) => b.textContent.includes('DejaVu'))?.click(); "
            "return true;");
        // Polled because the list of options appears only after the button's click; the script
        // clicks the option in the same call that finds it, so it is chosen once.
        const bool picked = eventually(
            [&] {
                return s.run(
                           "const o = [...document.querySelectorAll('[role=\"option\"]')].find((x) "
                           "=> "
                           "x.textContent.trim() === arguments[0]); if (o) o.click(); return !!o;",
                           json::array({face})) == json(true);
            },
            10s);
        if (!picked || !s.wait_for_mark("veilcast:create:ready", from)) {
            state.SkipWithError("no new renderer became ready");
            return;
        }
        const auto created = s.mark_after("veilcast:create", from);
        const auto ready = s.mark_after("veilcast:create:ready", from);
        // Page times are in milliseconds and the library wants seconds: 1500 to 1740 gives 0.24 s.
        // The clicks that chose the font lie outside this span.
        state.SetIterationTime((*ready - *created) / 1000.0);
        // Lets the new renderer's first update finish, so that its marks fall before the next
        // pass's starting index.
        s.wait_for_mark("veilcast:update:done", from);
    }
}

void BM_StyleEdit(benchmark::State& state) {
    Screen& s = screen();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    int turn = 0;
    for (auto _ : state) {
        const int from = s.mark_count();
        // Ten passes end on white and the next repetition starts on red, so the colour changes
        // there too; an odd number of passes would repeat one.
        const std::string colour = (turn++ % 2 == 0) ? "#ff0000" : "#ffffff";
        // The prototype's setter is called directly to pass by a `value` property that page code
        // may have put on the element itself; the bubbling event then announces the edit. The
        // start time is read in the page just before, on the same clock as the marks.
        const json started = s.run(
            "const i = document.querySelector('input[type=\"color\"]'); const t = "
            "performance.now(); "
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, "
            "arguments[0]); i.dispatchEvent(new Event('input', {bubbles: true})); return t;",
            json::array({colour}));
        if (!started.is_number() || !s.wait_for_mark("veilcast:update:done", from)) {
            state.SkipWithError("the edit was not redrawn");
            return;
        }
        // The reuse mark shows that the existing renderer took the new track. Without this check a
        // recreated renderer would be timed as an edit.
        const auto reused = s.mark_after("veilcast:set-track:reuse", from);
        const auto drawn = s.mark_after("veilcast:manual-render:done", from);
        if (!reused || !drawn) {
            state.SkipWithError("the edit recreated the renderer");
            return;
        }
        // From the edit to the frame drawn on demand: 5200 to 5216.5 ms is 0.0165 s.
        state.SetIterationTime((*drawn - started.get<double>()) / 1000.0);
    }
}

BENCHMARK(BM_RendererReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// The counts are fixed, so the library does not search for its own; the repetitions provide the
// median.
BENCHMARK(BM_StyleEdit)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
