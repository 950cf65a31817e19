// The transcription workspace taking a drop of 1,000 media files, in chromium with the scripted
// shell stand-in (every probe answered at once).
//
// Drop: from the drop event until the list shows its count and first rows (milliseconds), and
// the probes the page sent: their number and how many paths were probed more than once.
// Scroll: the file list scrolled top to bottom, a fixed step per animation frame: frame times
// (median, 95th percentile) and the rows in the page. Drag: a row held and carried down through
// the list while it scrolls under the pointer: frame times and rows in the page.

#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "window_session.h"

namespace {

using namespace tarnwick::bench;

constexpr int kFiles = 1000;

std::string joined(std::string a, const std::string& b) {
    a += b;
    return a;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr const char* kPageScript = R"JS(
const files = Number(process.argv[2]);
const ok = (data) => ({ success: true, data, error: null });
const pages = await startPages();
const context = await pages.newContext({ viewport: { width: 1280, height: 800 } });
await installStandIn(context, {
  answers: {
    list_ai_task_groups: ok([]),
    get_api_key_status: ok({ configured: true }),
    probe_media: ok({ duration: 754.2, file_size: 1048576 }),
  },
  defaultAnswer: ok(null),
});
const page = await context.newPage();
await page.goto(`${pages.origin}/`);
await page.waitForSelector("html[data-shell-ready]", { state: "attached", timeout: 30000 });
await page.locator('[data-screen="ai-transcribe"]').waitFor({ timeout: 30000 });
await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === "plugin:event|listen" && c.args.event === "window:drag-drop"));

const paths = Array.from({ length: files }, (_, i) => `/media/clip-${String(i).padStart(4, "0")}.mp4`);
const drawnMs = await page.evaluate((paths) => new Promise((done) => {
  const at = { x: 200, y: 200 };
  const start = performance.now();
  window.__standIn.emit("window:drag-enter", { type: "enter", paths, position: at });
  window.__standIn.emit("window:drag-drop", { type: "drop", paths, position: at });
  const check = () => {
    const count = document.querySelector('[data-testid="file-count"]');
    if (count && count.textContent.startsWith(String(paths.length)) && document.querySelector('[data-testid="file-row"]')) {
      done(performance.now() - start);
      return;
    }
    requestAnimationFrame(check);
  };
  check();
}), paths);

await page.waitForFunction((n) => window.__standIn.calls.filter((c) => c.cmd === "probe_media").length >= n, files, { timeout: 60000 });
await page.waitForTimeout(300);
const probes = await page.evaluate(() => window.__standIn.calls.filter((c) => c.cmd === "probe_media").map((c) => c.args.path));
const seen = new Map();
for (const p of probes) seen.set(p, (seen.get(p) ?? 0) + 1);

const scroll = await page.evaluate(() => new Promise((done) => {
  const vp = document.querySelector('[data-testid="file-scroll"]');
  vp.scrollTop = 0;
  const frames = [];
  let last = null, most = 0;
  const tick = (t) => {
    if (last !== null) frames.push(t - last);
    last = t;
    most = Math.max(most, document.querySelectorAll('[data-testid="file-row"]').length);
    if (vp.scrollTop >= vp.scrollHeight - vp.clientHeight - 1) { done({ frames, most }); return; }
    vp.scrollTop += 88;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(() => requestAnimationFrame(tick));
}));

// Held by its middle, the first row goes down to the list's lower edge while the list scrolls
// two rows a frame beneath it, for 300 frames.
const drag = await page.evaluate(() => new Promise((done) => {
  const vp = document.querySelector('[data-testid="file-scroll"]');
  vp.scrollTop = 0;
  requestAnimationFrame(() => {
    const row = document.querySelector('[data-testid="file-row"]');
    const box = row.getBoundingClientRect();
    const list = vp.getBoundingClientRect();
    const x = box.left + 40;
    let y = box.top + box.height / 2;
    row.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, clientX: x, clientY: y, pointerId: 1 }));
    const frames = [];
    let last = null, most = 0, n = 0;
    const tick = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      most = Math.max(most, document.querySelectorAll('[data-testid="file-row"]').length);
      if (++n > 300) {
        window.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, button: 0, clientX: x, clientY: y, pointerId: 1 }));
        requestAnimationFrame(() => {
          const first = document.querySelector('[data-testid="file-row"]')?.dataset.path;
          done({ frames, most, moved: first !== "/media/clip-0000.mp4" });
        });
        return;
      }
      y = Math.min(list.bottom - 10, y + 4);
      vp.scrollTop += 88;
      window.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, clientX: x, clientY: y, pointerId: 1 }));
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}));

console.log(JSON.stringify({
  drawnMs,
  probes: probes.length,
  repeated: [...seen.values()].filter((c) => c > 1).length,
  scroll,
  drag,
}));
await pages.close();
)JS";

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::vector<double> frames_of(const json& phase) {
    std::vector<double> out;
    for (const auto& t : phase["frames"])
        out.push_back(t.get<double>());
    return out;
}

// Runs the page script once; its JSON line, or null.
json run_page() {
    auto temp = tarnwick::utils::TempDir::create("tarnwick-workspaces-bench");
    if (!temp)
        return nullptr;
    const fs::path dir = temp->path();
    const fs::path support = source_dir() / "tests" / "ui" / "support";
    const fs::path script = dir / "workspaces.mjs";
    std::ofstream(script) << "import { startPages } from '" << (support / "browser.mjs").string()
                          << "';\nimport { installStandIn } from '"
                          << (support / "ipc-stand-in.mjs").string() << "';\n"
                          << kPageScript;
    const fs::path out = dir / "result.json";
    const fs::path err = dir / "result.log";
    const fs::path ui = source_dir() / "ui";
    const fs::path pages = build_dir() / "ui-pages";
    const pid_t pid =
        spawn_group({"sh", "-c", "exec node \"$0\" \"$1\" >\"$2\" 2>\"$3\"", script.string(),
                     std::to_string(kFiles), out.string(), err.string()},
                    {joined("TARNWICK_UI_ROOT=", ui.string()),
                     joined("TARNWICK_UI_DIST=", (ui / "dist").string()),
                     joined("TARNWICK_UI_GALLERY=", (pages / "gallery").string()),
                     joined("TARNWICK_UI_POLICY=", (pages / "policy.txt").string()),
                     "TARNWICK_CHROMIUM=/usr/bin/chromium"});
    int status = 0;
    if (pid <= 0 || !eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180s)) {
        end_group(pid);
        return nullptr;
    }
    const std::string text = read_file(out);
    const auto v = json::parse(text.substr(0, text.find('\n')), nullptr, false);
    return v.is_object() ? v : json(nullptr);
}

void BM_DropOfAThousandFiles(benchmark::State& state) {
    if (!fs::exists("/usr/bin/chromium") || !fs::exists(source_dir() / "ui" / "node_modules") ||
        !fs::exists(build_dir() / "ui-pages" / "policy.txt")) {
        state.SkipWithError("no chromium, ui/node_modules or page policy");
        return;
    }
    json r;
    for (auto _ : state) {
        r = run_page();
        if (r.is_null()) {
            state.SkipWithError("the page script failed");
            return;
        }
    }
    state.counters["files"] = kFiles;
    state.counters["drawn_ms"] = r["drawnMs"].get<double>();
    state.counters["probes"] = r["probes"].get<double>();
    state.counters["paths_probed_twice"] = r["repeated"].get<double>();
    const auto scroll = frames_of(r["scroll"]);
    state.counters["scroll_frame_median_ms"] = percentile(scroll, 0.5);
    state.counters["scroll_frame_p95_ms"] = percentile(scroll, 0.95);
    state.counters["scroll_rows_most"] = r["scroll"]["most"].get<double>();
    const auto drag = frames_of(r["drag"]);
    state.counters["drag_frame_median_ms"] = percentile(drag, 0.5);
    state.counters["drag_frame_p95_ms"] = percentile(drag, 0.95);
    state.counters["drag_rows_most"] = r["drag"]["most"].get<double>();
    state.counters["drag_moved_row"] = r["drag"]["moved"].get<bool>() ? 1 : 0;
}
BENCHMARK(BM_DropOfAThousandFiles)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
