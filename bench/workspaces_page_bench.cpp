// The transcription workspace taking a drop of 1,000 media files, in chromium with the scripted
// shell stand-in (every probe answered at once).
//
// Drop: from the drop event until the list shows its count and first rows (milliseconds), and
// the probes the page sent: their number and how many paths were probed more than once.
// Scroll: the file list scrolled top to bottom, a fixed step per animation frame: frame times
// (median, 95th percentile) and the rows in the page. Drag: a row held and carried down through
// the list while it scrolls under the pointer: frame times and rows in the page.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_script.h"

namespace {

using namespace tarnwick::bench;

// Sent to the script as its one argument and shown as the "files" counter, so the size of the drop
// and the reported size can't drift apart. The script takes the drop as drawn when the count's
// text starts with these digits, so a count written with a thousands separator would never match.
constexpr int kFiles = 1000;

// The drop is emitted only once the page has registered its drag-drop listener; sent earlier, it
// would reach nobody. After the thousandth probe the script waits 300 ms more, so that late
// repeats are counted too. Repeats are counted by path: if one path is probed three times and the
// rest once, there are 1,002 probes and 1 repeated path. A frame time is the gap between two
// ticks, so the first tick adds none. The drag lets go on tick 301, which gives 300 gaps and 300
// steps of 88 pixels, 26,400 in all.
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

// Runs the page script once; its JSON line, or null.
json run_page() {
    // Node puts its own path and the script's first in process.argv, so the count given here is
    // what the script reads as process.argv[2].
    const auto run = run_page_once("tarnwick-workspaces-bench", "workspaces.mjs", kPageScript,
                                   {std::to_string(kFiles)});
    // A run without a result and a line that is not a JSON object both become null, so the caller
    // has a single failure to test before it reads keys.
    return run && run->line.is_object() ? run->line : json(nullptr);
}

// The counters carry the measurements, taken inside the page. The time the library reports covers
// the whole script with its page load and fixed waits, so it says little about the drop itself.
void BM_DropOfAThousandFiles(benchmark::State& state) {
    // Returning ahead of the loop also keeps the counters below from reading a result that was
    // never filled.
    if (skipped_without_page_tools(state))
        return;
    // Declared outside the loop because the counters are read from it after the timing has ended.
    json r;
    for (auto _ : state) {
        r = run_page();
        if (r.is_null()) {
            // SkipWithError only marks the run and does not leave the function. Without the
            // return, the reads below would ask a null value for numbers and throw.
            state.SkipWithError("the page script failed");
            return;
        }
    }
    state.counters["files"] = kFiles;
    // Already in milliseconds from the page's own clock; the unit set at the registration does not
    // apply to counters.
    state.counters["drawn_ms"] = r["drawnMs"].get<double>();
    state.counters["probes"] = r["probes"].get<double>();
    // Zero when the page asked about no path more than once.
    state.counters["paths_probed_twice"] = r["repeated"].get<double>();
    const auto scroll = numbers(r["scroll"]["frames"]);
    state.counters["scroll_frame_median_ms"] = percentile(scroll, 0.5);
    state.counters["scroll_frame_p95_ms"] = percentile(scroll, 0.95);
    // The highest number of rows found at any tick of the scroll, not an average. A value near
    // kFiles would mean the page holds a row for nearly every file instead of those around the
    // visible part.
    state.counters["scroll_rows_most"] = r["scroll"]["most"].get<double>();
    const auto drag = numbers(r["drag"]["frames"]);
    state.counters["drag_frame_median_ms"] = percentile(drag, 0.5);
    state.counters["drag_frame_p95_ms"] = percentile(drag, 0.95);
    state.counters["drag_rows_most"] = r["drag"]["most"].get<double>();
    state.counters["drag_moved_row"] = r["drag"]["moved"].get<bool>() ? 1 : 0;
}
// The fixed count stops the library from choosing its own number of iterations, each of which
// would run the whole script again.
BENCHMARK(BM_DropOfAThousandFiles)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
