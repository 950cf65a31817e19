// The pieces every page benchmark shares: the node script that drives chromium against the
// built page through the scripted shell stand-in, and the sums over the frame times it prints.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window_session.h"

namespace tarnwick::bench {

// "a" + b without the temporary that trips -Wrestrict.
inline std::string joined(std::string a, const std::string& b) {
    a += b;
    return a;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The nearest-rank value at fraction `p` (0.5 the median); 0 for no values.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// A JSON array of numbers, such as a script's frame times.
inline std::vector<double> numbers(const json& a) {
    std::vector<double> out;
    for (const auto& t : a)
        out.push_back(t.get<double>());
    return out;
}

// Chromium, the page's node packages and the built page policy: without any of them no page
// script can run, so the benchmark is skipped (true) rather than failed.
inline bool skipped_without_page_tools(benchmark::State& state) {
    if (fs::exists("/usr/bin/chromium") && fs::exists(source_dir() / "ui" / "node_modules") &&
        fs::exists(build_dir() / "ui-pages" / "policy.txt"))
        return false;
    state.SkipWithError("no chromium, ui/node_modules or page policy");
    return true;
}

// Writes `body` to `script` behind the imports of the page-test support (startPages,
// installStandIn); `imports` comes first, for the few scripts that need more.
inline void write_page_script(const fs::path& script, const std::string& body,
                              const std::string& imports = {}) {
    const fs::path support = source_dir() / "tests" / "ui" / "support";
    std::ofstream(script) << imports << "import { startPages } from '"
                          << (support / "browser.mjs").string()
                          << "';\nimport { installStandIn } from '"
                          << (support / "ipc-stand-in.mjs").string() << "';\n"
                          << body;
}

// Runs `node script args...` with the settings tests/ui/support reads, stdout to `out` and
// stderr to `err`, for three minutes at most. The first line of `out` parsed (discarded when it
// is no JSON), or nothing when the script did not start or finish in time.
inline std::optional<json> run_page_script(const fs::path& script,
                                           const std::vector<std::string>& args,
                                           const fs::path& out, const fs::path& err) {
    // sh does the redirections; the paths travel as positional arguments, never quoted inline.
    std::string command = "exec node \"$0\"";
    for (std::size_t i = 1; i <= args.size() + 2; ++i) {
        command += i == args.size() + 1 ? " >" : i == args.size() + 2 ? " 2>" : " ";
        command += "\"$";
        command += std::to_string(i);
        command += "\"";
    }
    std::vector<std::string> argv{"sh", "-c", command, script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    argv.push_back(err.string());
    const fs::path ui = source_dir() / "ui";
    const fs::path pages = build_dir() / "ui-pages";
    const pid_t pid =
        spawn_group(argv, {joined("TARNWICK_UI_ROOT=", ui.string()),
                           joined("TARNWICK_UI_DIST=", (ui / "dist").string()),
                           joined("TARNWICK_UI_GALLERY=", (pages / "gallery").string()),
                           joined("TARNWICK_UI_POLICY=", (pages / "policy.txt").string()),
                           "TARNWICK_CHROMIUM=/usr/bin/chromium"});
    int status = 0;
    if (pid <= 0 || !eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180s)) {
        end_group(pid);
        return std::nullopt;
    }
    const std::string text = read_file(out);
    return json::parse(text.substr(0, text.find('\n')), nullptr, false);
}

// One run of a page script: the first line it printed, parsed (discarded when it is no JSON),
// and all it wrote to stderr, where its errors are.
struct PageRun {
    json line;
    std::string log;
};

// Writes `body` as `name` into a folder of its own (removed afterwards) and runs it with `args`;
// nothing when there was no folder or the script did not finish.
inline std::optional<PageRun> run_page_once(std::string_view prefix, const std::string& name,
                                            const std::string& body,
                                            const std::vector<std::string>& args) {
    auto temp = platform::TempDir::create(prefix);
    if (!temp)
        return std::nullopt;
    const fs::path dir = temp->path();
    write_page_script(dir / name, body);
    auto line = run_page_script(dir / name, args, dir / "result.json", dir / "result.log");
    if (!line)
        return std::nullopt;
    return PageRun{std::move(*line), read_file(dir / "result.log")};
}

}  // namespace tarnwick::bench
