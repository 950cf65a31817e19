// The burn-in screen's font picker with 3,000 fonts, in chromium with the scripted shell
// stand-in answering list_subtitle_burn_fonts.
//
// Open: from the click on the picker's trigger until its list's rows are on screen (the first
// task after the frame that drew them), the first time and the median of later opens.
// Scroll: the list scrolled top to bottom, a fixed step per animation frame: frame times
// (median, 95th percentile, from requestAnimationFrame stamps) and the most rows in the page,
// beside the median frame of the list held still.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "page_script.h"

namespace {

using namespace tarnwick::bench;

// Starts a browser script once, takes the one JSON object it prints, and turns the timings in it
// into benchmark counters. The script does all the measuring inside the page: repeated opens, then
// frames with the list still, then a scroll to the end. The C++ side passes in the three sizes,
// tells a run that failed from one that never finished, and works out medians and percentiles.
constexpr int kFonts = 3000;
constexpr int kOpens = 5;
constexpr int kStepPx = 96;  // three rows a frame

// The list is "DejaVu Sans", which the trigger is found by, then "Family 0000" to "Family 2998".
// An open ends in a message posted from an animation frame callback, because that message is
// handled as a task of its own after the callback, while stopping the clock in the callback would
// leave out the drawing. The still list is sampled for 120 frame gaps. The scroll tick tests for
// the end before it moves, so the last rows get a frame to appear before they are searched for the
// last family; the 1 px slack allows for fractional scroll positions.
constexpr const char* kPageScript = R"JS(
const [fonts, opens, step] = process.argv.slice(2).map(Number);
const ok = (data) => ({ success: true, data, error: null });
// Every font names a file of its own, as on a machine with that many installed. Nothing serves
// them here: the rows' faces fall back, so this is the list's own cost without face loading.
const font = (i, family) => ({ id: `font-${i}`, family, display_name: family, source: "system", path: `/fonts/${i}/DejaVuSans.ttf`, font_index: 0, search_names: [] });
const list = [font(0, "DejaVu Sans"), ...Array.from({ length: fonts - 1 }, (_, i) => font(i + 1, `Family ${String(i).padStart(4, "0")}`))];
const pages = await startPages();
const context = await pages.newContext();
await installStandIn(context, {
  answers: { list_subtitle_burn_fonts: ok(list), list_ai_task_groups: ok([]) },
  defaultAnswer: ok(null),
});
const page = await context.newPage();
await page.goto(`${pages.origin}/`);
await page.waitForSelector("html[data-shell-ready]", { state: "attached", timeout: 30000 });
await page.getByRole("button", { name: "Subtitle Burn" }).click();
await page.getByTestId("subtitle-burn-view").waitFor({ timeout: 30000 });
const trigger = page.getByRole("button", { name: "DejaVu Sans" });
await trigger.waitFor({ timeout: 30000 });
await trigger.evaluate((el) => { el.dataset.benchTrigger = ""; });

// One click on the trigger; milliseconds until the task after the frame that drew the rows.
const openOnce = () => page.evaluate(() => new Promise((done) => {
  const button = document.querySelector("[data-bench-trigger]");
  const after = new MessageChannel();
  const start = performance.now();
  after.port1.onmessage = () => done(performance.now() - start);
  const check = () => {
    if (document.querySelector('[role="listbox"] [role="option"]')) after.port2.postMessage(0);
    else requestAnimationFrame(check);
  };
  button.click();
  requestAnimationFrame(check);
}));
const closeOnce = async () => {
  await page.evaluate(() => document.querySelector("[data-bench-trigger]").click());
  await page.waitForFunction(() => !document.querySelector('[role="listbox"]'));
  await page.waitForTimeout(100);
};

const openMs = [];
for (let i = 0; i < opens; i += 1) {
  if (i > 0) await closeOnce();
  openMs.push(await openOnce());
}

// The page's frames with the list open and still, as the measure of this machine's own pace.
const idle = await page.evaluate(() => new Promise((done) => {
  const frames = [];
  let last = null;
  const tick = (t) => {
    if (last !== null) frames.push(t - last);
    last = t;
    if (frames.length >= 120) done(frames);
    else requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}));

const lastFamily = list[list.length - 1].family;
const scroll = await page.evaluate(([step, lastFamily]) => new Promise((done) => {
  const vp = document.querySelector('[role="listbox"]');
  vp.scrollTop = 0;
  const end = () => vp.scrollHeight - vp.clientHeight;
  const frames = [];
  let last = null, most = 0;
  const tick = (t) => {
    if (last !== null) frames.push(t - last);
    last = t;
    most = Math.max(most, document.querySelectorAll('[role="option"]').length);
    if (vp.scrollTop >= end() - 1) {
      const shown = [...vp.querySelectorAll('[role="option"]')].map((o) => o.textContent);
      done({ frames, most, height: vp.clientHeight, reachedLast: shown.some((s) => s.includes(lastFamily)) });
      return;
    }
    vp.scrollTop = Math.min(end(), vp.scrollTop + step);
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(() => requestAnimationFrame(tick));
}), [step, lastFamily]);

console.log(JSON.stringify({ openMs, idle, scroll }));
await pages.close();
)JS";

// Runs the page script once; its JSON line, null, or {failed: why}.
json run_page() {
    // The script reads its arguments by position as fonts, opens and step, so this order must
    // match its first line.
    const auto run =
        run_page_once("tarnwick-font-picker-bench", "font_picker.mjs", kPageScript,
                      {std::to_string(kFonts), std::to_string(kOpens), std::to_string(kStepPx)});
    if (!run)
        return nullptr;
    if (run->line.is_object())
        return run->line;
    // The script's first error line says which step broke.
    std::istringstream log(run->log);
    std::string why = "the page script failed";
    // The match is case-sensitive and stops at the first hit, since lines after it tend to be
    // stack trace. A log without such a line keeps the general message.
    for (std::string line; std::getline(log, line);)
        if (line.find("Error") != std::string::npos) {
            why = line;
            break;
        }
    // The inner braces hold a string and a value, which the JSON library reads as a key and its
    // value, so this is an object and not an array.
    return json{{"failed", why}};
}

void BM_FontPickerOfThreeThousand(benchmark::State& state) {
    if (skipped_without_page_tools(state))
        return;
    // Declared outside the loop because the counters are read from it afterwards; each iteration
    // overwrites it.
    json r;
    for (auto _ : state) {
        r = run_page();
        if (!r.is_object() || r.contains("failed")) {
            // The type is tested again because a null result has no "failed" text, and reading one
            // as a string would throw.
            state.SkipWithError(r.is_object() ? r["failed"].get<std::string>().c_str()
                                              : "the page script did not start or finish");
            return;
        }
    }
    const auto opens = numbers(r["openMs"]);
    state.counters["fonts"] = kFonts;
    state.counters["open_first_ms"] = opens.empty() ? 0 : opens.front();
    // The first open is reported on its own, so with five opens this is the median of the last
    // four. With a single open the counter is left out.
    if (opens.size() > 1)
        state.counters["open_again_median_ms"] =
            percentile(std::vector<double>(opens.begin() + 1, opens.end()), 0.5);
    state.counters["idle_frame_median_ms"] = percentile(numbers(r["idle"]), 0.5);
    // These are gaps between frames, one fewer than the ticks. At three rows a frame, 3,000 rows
    // take about 1,000 of them.
    const auto frames = numbers(r["scroll"]["frames"]);
    state.counters["scroll_frames"] = static_cast<double>(frames.size());
    state.counters["scroll_frame_median_ms"] = percentile(frames, 0.5);
    state.counters["scroll_frame_p95_ms"] = percentile(frames, 0.95);
    // The highest count seen at any tick. A value near 3,000 means the page holds the whole list
    // at once; a list that draws only what is in view stays near the list height divided by the
    // row height, 32 px going by the step.
    state.counters["rows_most"] = r["scroll"]["most"].get<double>();
    state.counters["list_height_px"] = r["scroll"]["height"].get<double>();
    // A 0 means the scroll ended without the last family among the rows, so the scroll figures do
    // not cover the whole list.
    state.counters["reached_last_font"] = r["scroll"]["reachedLast"].get<bool>() ? 1 : 0;
}
// One iteration is enough, as the script repeats its own measurements. The benchmark's own time
// covers the whole script run, not only the picker, so the counters are the figures to compare.
BENCHMARK(BM_FontPickerOfThreeThousand)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
