// The task center with a long history.
//
// 1,000 groups of three transcribe subtasks are written through tarnwick-headless into a data
// folder of their own and cancelled there, a history with nothing left to run; the built program
// then opens on that folder through WebKitWebDriver, shows the task center and scrolls its list
// from top to bottom, a fixed step per animation frame. Reported: frame times (median, 95th
// percentile, from requestAnimationFrame stamps) and the task rows in the page (most and mean
// per frame).
//
// Why cancelled: the page asks for a scheduler pass on its first list, so pending groups would
// start running as the window opens. Without a key every subtask fails at once, and the reload
// each failure event asks for keeps the page busy for minutes: the scroll script would never be
// answered, and the frames would time the reloads rather than the scroll. The seed fails when
// the list still holds a subtask a pass could start.
//
// Chromium: the same page served from ui/dist with the scripted shell stand-in answering
// list_ai_task_groups with the host's own reply, scrolled the same way; and 20 running subtasks
// receiving 50 progress events a second between them: frame times and the task rows whose
// markup changed per event.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "page_script.h"

namespace {

using namespace tarnwick::bench;

constexpr int kGroups = 1000;
constexpr int kSubtasksPerGroup = 3;
constexpr int kStepPx = 96;               // two rows a frame
constexpr int kListId = 2 * kGroups + 1;  // after the creations and the cancels

std::string fmt_clip(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "clip-%04d.wav", i);
    return name;
}

std::string fmt_error(int created) {
    std::string e = "the host created ";
    e += std::to_string(created);
    e += " groups or listed none";
    return e;
}

json group_request(const fs::path& media) {
    json subtasks = json::array();
    for (const char* language : {"en", "de", "fr"})
        subtasks.push_back({{"task_type", "transcribe"},
                            {"input", {{"type", "media"}, {"path", media.string()}}},
                            {"options",
                             {{"type", "transcribe"},
                              {"model", "groq:whisper-large-v3-turbo"},
                              {"language", language},
                              {"output_formats", {"srt"}}}}});
    return {{"req",
             {{"source_file", media.string()}, {"source_type", "media"}, {"subtasks", subtasks}}}};
}

// The host's work: every group created and cancelled, then the list the window will show.
struct Seeded {
    int created = 0;
    json list;  // the list_ai_task_groups reply value
    std::string error;
};

// The replies in `file` so far, by id.
std::vector<json> replies_in(const fs::path& file) {
    std::vector<json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line, nullptr, false);
        if (v.is_object() && v.contains("id") && v["id"].is_number())
            out.push_back(std::move(v));
    }
    return out;
}

bool succeeded(const json& reply) {
    return reply.value("ok", false) && reply["value"].is_object() &&
           reply["value"].value("success", false);
}

// Subtasks in a list_ai_task_groups reply that a scheduler pass could still start.
int runnable(const json& list) {
    int n = 0;
    for (const auto& g : list.value("data", json::array()))
        for (const auto& t : g.value("subtasks", json::array())) {
            const std::string status = t.value("status", "");
            n += status == "pending" || status == "processing" ? 1 : 0;
        }
    return n;
}

std::string quoted(const fs::path& p) {
    std::string q = "'";
    q += p.string();
    q += "'";
    return q;
}

Seeded seed(const fs::path& data_home) {
    Seeded out;
    const fs::path media = data_home / "media";
    fs::create_directories(media);
    const fs::path replies = data_home / "replies.jsonl";
    std::string command = "XDG_DATA_HOME=";
    command += quoted(data_home);
    command += " NO_COLOR=1 exec ";
    command += quoted(build_dir() / "tarnwick-headless");
    command += " >";
    command += quoted(replies);
    command += " 2>";
    command += quoted(data_home / "headless.log");
    FILE* host = popen(command.c_str(), "w");
    if (!host) {
        out.error = "tarnwick-headless did not start";
        return out;
    }
    const auto send = [&](int id, const char* cmd, const json& args) {
        const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), host);
        std::fflush(host);
    };
    // Start-up opens the database after the host begins reading; probe until a listing works.
    int probe = 0;
    const bool open = eventually(
        [&] {
            send(--probe, "list_ai_task_groups", json::object());
            std::this_thread::sleep_for(30ms);
            for (const auto& r : replies_in(replies))
                if (r["id"].get<int>() < 0 && r.value("ok", false))
                    return true;
            return false;
        },
        30s);
    // Replies so far with ids in [from, to]; events and probes are no replies of those.
    const auto answered = [&](int from, int to) {
        int n = 0;
        std::ifstream in(replies);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("{\"id\":"))
                continue;
            const int id = std::atoi(line.c_str() + 6);
            n += id >= from && id <= to ? 1 : 0;
        }
        return n;
    };
    if (open) {
        for (int i = 0; i < kGroups; ++i) {
            const fs::path clip = media / fmt_clip(i);
            std::ofstream(clip).put('\0');
            send(i + 1, "create_ai_task_group", group_request(clip));
        }
        // Invocations run side by side: cancel only once every group is in, list once every
        // group is cancelled.
        eventually([&] { return answered(1, kGroups) == kGroups; }, 180s);
        int cancels = 0;
        for (const auto& r : replies_in(replies)) {
            const int id = r["id"].get<int>();
            if (id >= 1 && id <= kGroups && succeeded(r))
                send(kGroups + 1 + cancels++, "cancel_ai_task_group",
                     {{"groupId", r["value"]["data"]["group"]["id"]}});
        }
        eventually([&] { return answered(kGroups + 1, kGroups + cancels) == cancels; }, 180s);
        send(kListId, "list_ai_task_groups", json::object());
    }
    // The host answers everything, sees the end of its input and exits.
    pclose(host);
    int cancelled = 0;
    for (const auto& r : replies_in(replies)) {
        const int id = r["id"].get<int>();
        if (id == kListId)
            out.list = succeeded(r) ? r["value"] : json(nullptr);
        else if (id >= 1 && id <= kGroups && succeeded(r))
            ++out.created;
        else if (id > kGroups && succeeded(r))
            ++cancelled;
    }
    if (!open)
        out.error = "the host's database never opened";
    else if (out.created != kGroups || out.list.is_null())
        out.error = fmt_error(out.created);
    else if (cancelled != kGroups || runnable(out.list) > 0)
        out.error = "the host left subtasks a scheduler pass would start";
    return out;
}

// Other screens stay mounted (hidden) and hold task rows of their own, so every query is
// scoped to the task center.
// One pass over the list: the page scrolls `step` pixels per frame from the top until the end.
// Expects `step` and `done` in scope.
constexpr const char* kScroll = R"JS(
const vp = document.querySelector('[data-screen="task-center"] [data-testid="task-scroll"] [data-radix-scroll-area-viewport]');
if (!vp) { done({ error: "no task list viewport" }); return; }
vp.scrollTop = 0;
const rows = () => document.querySelectorAll('[data-screen="task-center"] [data-testid="task-row"]').length;
const end = () => vp.scrollHeight - vp.clientHeight;
const frames = [];
let last = null, most = 0, sum = 0, samples = 0, lastTop = -1;
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  const n = rows();
  most = Math.max(most, n); sum += n; samples += 1;
  // The end, or where the engine stops the scroll (WebKit may hold it a fraction short).
  if (vp.scrollTop >= end() - 1 || (frames.length > 0 && vp.scrollTop === lastTop)) {
    done({ frames, most, mean: sum / samples, height: vp.scrollHeight, viewport: vp.clientHeight,
           top: vp.scrollTop });
    return;
  }
  lastTop = vp.scrollTop;
  vp.scrollTop = Math.min(end(), vp.scrollTop + step);
  requestAnimationFrame(tick);
};
requestAnimationFrame(() => requestAnimationFrame(tick));
)JS";

// 20 running subtasks, 50 progress events a second between them for `seconds`; the rows whose
// markup changed are counted per event. Expects `ids`, `seconds` and `done` in scope.
constexpr const char* kProgress = R"JS(
const scroll = document.querySelector('[data-screen="task-center"] [data-testid="task-scroll"]');
if (!scroll) { done({ error: "no task list" }); return; }
let events = 0, touched = 0;
const observer = new MutationObserver((records) => {
  const rows = new Set();
  for (const r of records) {
    const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    const row = el && el.closest('[data-testid="task-row"]');
    if (row) rows.add(row);
  }
  touched += rows.size;
});
observer.observe(scroll, { subtree: true, childList: true, characterData: true, attributes: true });
const frames = [];
let last = null, stop = false;
const tick = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (!stop) requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
let step = 0;
const timer = setInterval(() => {
  const id = ids[step % ids.length];
  step += 1;
  events += 1;
  window.__standIn.emit("ai-subtask:progress", { subtask_id: id, phase: "transcribing", phase_label: "", progress: (step % 100) / 100, current_step: step % 100, total_steps: 100 });
}, 20);
setTimeout(() => {
  clearInterval(timer);
  stop = true;
  setTimeout(() => { observer.disconnect(); done({ frames, events, touched }); }, 100);
}, seconds * 1000);
)JS";

void report_frames(benchmark::State& state, const std::vector<double>& frames) {
    state.counters["frame_median_ms"] = percentile(frames, 0.5);
    state.counters["frame_p95_ms"] = percentile(frames, 0.95);
    state.counters["frames"] = static_cast<double>(frames.size());
}

// The data folder, its groups and the display, once for every benchmark here.
struct Fixture {
    Display display{"tarnwick-task-center-bench"};
    Seeded seeded;
    Fixture() {
        if (display.ready())
            seeded = seed(display.data_home());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WindowScroll(benchmark::State& state) {
    const fs::path app = build_dir() / "tarnwick";
    if (!fs::exists(app) || !fs::exists(build_dir() / "tarnwick-headless")) {
        state.SkipWithError("the programs are not built beside the benchmarks");
        return;
    }
    auto& f = fixture();
    if (!f.display.ready()) {
        state.SkipWithError("no Xvfb or WebKitWebDriver");
        return;
    }
    if (!f.seeded.error.empty()) {
        state.SkipWithError(f.seeded.error.c_str());
        return;
    }
    WindowSession session(f.display, app);
    if (!session.open()) {
        state.SkipWithError("the driver opened no session");
        return;
    }
    session.set_script_timeout(150s);
    const auto shown = [&](const char* script) {
        return eventually([&] { return session.execute(script) == json(true); }, 60s);
    };
    if (!shown("return document.documentElement.hasAttribute('data-shell-ready');")) {
        state.SkipWithError("the shell did not become ready");
        return;
    }
    session.execute("document.querySelector('[data-module=\"task-center\"]').click();");
    std::string listed =
        "const c = document.querySelector('[role=\"tab\"][data-filter=\"all\"] "
        "[data-testid=\"count\"]'); return !!c && c.textContent.replace(/\\D/g, '') === '";
    listed += std::to_string(kGroups);
    listed +=
        "' && !!document.querySelector('[data-screen=\"task-center\"] "
        "[data-testid=\"task-row\"]');";
    if (!shown(listed.c_str())) {
        state.SkipWithError("the task center did not list the groups");
        return;
    }
    std::string script =
        "const step = arguments[0]; const done = arguments[arguments.length - 1];\n";
    script += kScroll;
    std::vector<double> frames;
    double most = 0, mean = 0, viewport = 0;
    for (auto _ : state) {
        // Past the script timeout, so that WebDriver's own error comes back rather than none.
        const json r = session.execute_async(script, json::array({kStepPx}), 165s);
        if (!r.is_object() || !r.contains("frames")) {
            // The script's own error, or WebDriver's (a script timeout, say).
            std::string why = r.is_object() && r.contains("error") && r["error"].is_string()
                                  ? r["error"].get<std::string>()
                                  : std::string("no answer");
            if (r.is_object() && r.contains("message") && r["message"].is_string())
                why += " (" + r["message"].get<std::string>().substr(0, 200) + ")";
            state.SkipWithError(("the scroll script failed: " + why).c_str());
            return;
        }
        for (const auto& t : r["frames"])
            frames.push_back(t.get<double>());
        most = std::max(most, r["most"].get<double>());
        mean = r["mean"].get<double>();
        viewport = r["viewport"].get<double>();
    }
    report_frames(state, frames);
    state.counters["rows_most"] = most;
    state.counters["rows_mean"] = mean;
    state.counters["viewport_px"] = viewport;
    state.counters["groups"] = static_cast<double>(f.seeded.created);
}
BENCHMARK(BM_WindowScroll)->Unit(benchmark::kSecond)->Iterations(2);

// Runs the chromium script on the host's list; its JSON line, or null.
json run_chromium(const std::string& mode) {
    auto& f = fixture();
    const fs::path dir = f.display.data_home();
    const fs::path groups = dir / "groups.json";
    std::ofstream(groups) << f.seeded.list.dump();
    const fs::path script = dir / "chromium.mjs";
    write_page_script(script, R"JS(
const [mode, groupsFile, scrollFile, progressFile] = process.argv.slice(2);
const ok = (data) => ({ success: true, data, error: null });
const listed = JSON.parse(readFileSync(groupsFile, "utf8"));
let groups = listed.data;
let ids = [];
if (mode === "progress") {
  groups = groups.slice(0, 20).map((g) => ({
    group: { ...g.group, status: "processing" },
    subtasks: g.subtasks.map((s, i) => ({ ...s, status: i === 0 ? "processing" : "pending", phase: i === 0 ? "transcribing" : null })),
  }));
  ids = groups.map((g) => g.subtasks[0].id);
}
const pages = await startPages();
const context = await pages.newContext({ viewport: { width: 1280, height: 800 } });
await installStandIn(context, {
  answers: { list_ai_task_groups: ok(groups), start_ai_scheduler: ok("No schedulable pending subtasks") },
  defaultAnswer: ok(null),
});
const page = await context.newPage();
await page.goto(`${pages.origin}/`);
await page.waitForSelector("html[data-shell-ready]", { state: "attached", timeout: 30000 });
await page.locator('[data-module="task-center"]').click();
await page.locator('[data-screen="task-center"] [data-testid="task-row"]').first().waitFor({ timeout: 30000 });
const body = readFileSync(mode === "progress" ? progressFile : scrollFile, "utf8");
const head = mode === "progress" ? `const ids = ${JSON.stringify(ids)}; const seconds = 4;` : "const step = 96;";
const result = await page.evaluate(`new Promise((done) => { ${head}\n${body} })`);
console.log(JSON.stringify(result));
await pages.close();
)JS",
                      "import { readFileSync } from 'node:fs';\n");
    std::ofstream(dir / "scroll.js") << kScroll;
    std::ofstream(dir / "progress.js") << kProgress;
    const auto v = run_page_script(
        script,
        {mode, groups.string(), (dir / "scroll.js").string(), (dir / "progress.js").string()},
        dir / joined(joined("chromium-", mode), ".json"),
        dir / joined(joined("chromium-", mode), ".log"));
    if (v && v->is_object() && !v->contains("error"))
        return *v;
    // The script's own output says why.
    std::fprintf(stderr, "chromium %s: %s\n%s\n", mode.c_str(), v ? v->dump().c_str() : "-",
                 read_file(dir / joined(joined("chromium-", mode), ".log")).c_str());
    return json(nullptr);
}

bool chromium_ready(benchmark::State& state) {
    auto& f = fixture();
    if (skipped_without_page_tools(state))
        return false;
    if (!f.seeded.error.empty() || f.seeded.list.is_null()) {
        state.SkipWithError("no groups from the host");
        return false;
    }
    return true;
}

void BM_ChromiumScroll(benchmark::State& state) {
    if (!chromium_ready(state))
        return;
    std::vector<double> frames;
    double most = 0, mean = 0;
    for (auto _ : state) {
        const json r = run_chromium("scroll");
        if (r.is_null()) {
            state.SkipWithError("the chromium script failed");
            return;
        }
        for (const auto& t : r["frames"])
            frames.push_back(t.get<double>());
        most = std::max(most, r["most"].get<double>());
        mean = r["mean"].get<double>();
    }
    report_frames(state, frames);
    state.counters["rows_most"] = most;
    state.counters["rows_mean"] = mean;
}
BENCHMARK(BM_ChromiumScroll)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ChromiumProgress(benchmark::State& state) {
    if (!chromium_ready(state))
        return;
    json r;
    for (auto _ : state) {
        r = run_chromium("progress");
        if (r.is_null()) {
            state.SkipWithError("the chromium script failed");
            return;
        }
    }
    report_frames(state, numbers(r["frames"]));
    const double events = r["events"].get<double>();
    state.counters["events"] = events;
    state.counters["rows_redrawn_per_event"] = events > 0 ? r["touched"].get<double>() / events : 0;
}
BENCHMARK(BM_ChromiumProgress)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
