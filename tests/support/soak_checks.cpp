/*
 * Helpers for long-running tests: they choose the run's size and seed from the environment, poll
 * for conditions, and afterwards inspect folders and the database for what a run left behind. The
 * inspections return lists or text for the caller to judge and do not fail a test themselves. The
 * last two print the result line and set up the fake services.
 */
#include "support/soak_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/run_temp_dir.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/time_scale.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

bool soak_long_form() {
    const char* v = std::getenv("TARNWICK_SOAK");
    return v != nullptr && std::string_view(v) == "1";
}

// The variable `name` counts only in the long form. There "500" gives 500, while "0", "-5" or
// "abc" fall back to long_value.
int soak_size(const char* name, int short_value, int long_value) {
    if (!soak_long_form())
        return short_value;
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        const int n = std::atoi(v);
        if (n > 0)
            return n;
    }
    return long_value;
}

// Unlike the sizes, the seed is also taken from the environment in the short form, so a run can be
// repeated with it.
std::uint64_t soak_seed(std::uint64_t fallback) {
    if (const char* v = std::getenv("TARNWICK_SOAK_SEED"); v != nullptr && *v != '\0')
        return std::strtoull(v, nullptr, 10);
    return fallback;
}

// Checks before looking at the clock, so `ready` runs at least once even with a limit of zero, and
// once more after the last sleep.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> leftover_temp_entries(const fs::path& tmp, pid_t live_pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), tmp);
        // The first part of the relative path decides the owner: for "x/a/b" it is "x". Whatever
        // lies below a folder is thus judged by that top-level name.
        const auto owner = platform::parse_run_temp_dir_name(rel.begin()->string());
        if (owner && owner->pid == live_pid) {
            // Skips the whole tree of the live process instead of visiting its files one by one.
            if (it.depth() == 0)
                it.disable_recursion_pending();
            continue;
        }
        out.push_back(rel.string());
    }
    // Directory order is unspecified; sorting makes the results comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// SQLite answers with the single row "ok" for an intact database, otherwise with a row per
// problem, joined here by "; ". A failed query returns its error text instead.
std::string integrity_check(database::Connection& db) {
    auto rows = db.query_all("PRAGMA integrity_check");
    if (!rows)
        return rows.error().text();
    std::string out;
    for (const auto& row : *rows) {
        if (!out.empty())
            out += "; ";
        out += row.get<std::string>(0).value_or("<not text>");
    }
    return out;
}

std::vector<std::string> subtask_ids_with_status(database::Connection& db,
                                                 std::string_view status) {
    std::vector<std::string> out;
    auto rows = db.query_all("SELECT id FROM ai_subtasks WHERE status = ? ORDER BY id",
                             std::string(status));
    // A failed query gives an empty list, just as no match does.
    if (!rows)
        return out;
    for (const auto& row : *rows)
        out.push_back(row.get<std::string>(0).value_or(""));
    return out;
}

std::vector<std::string> files_holding(const fs::path& root,
                                       const std::vector<std::string>& secrets) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec))
            continue;
        const std::string bytes = read_text_file(it->path());
        for (std::size_t i = 0; i < secrets.size(); ++i) {
            // An empty secret is skipped because it would be found in every file. The entry names
            // the secret by its index, which keeps the text itself out of test output; a file
            // holding secrets 0 and 2 gives two entries.
            if (!secrets[i].empty() && bytes.find(secrets[i]) != std::string::npos)
                out.push_back(
                    fmt::format("{}: secret {}", fs::relative(it->path(), root).string(), i));
        }
    }
    return out;
}

std::vector<std::string> files_named(const fs::path& folder, std::string_view suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Compares the end of the entry's own name, so folders can match as well as files.
        if (name.ends_with(suffix))
            out.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

void print_soak_summary(const SoakSummary& s) {
    std::printf(
        "[soak] %s inputs=%llu crashes=%llu kills_survived=%llu rows_lost=%llu "
        "temp_files_left=%llu secrets_found=%llu%s%s\n",
        s.harness.c_str(), static_cast<unsigned long long>(s.inputs),
        static_cast<unsigned long long>(s.crashes),
        static_cast<unsigned long long>(s.kills_survived),
        static_cast<unsigned long long>(s.rows_lost),
        static_cast<unsigned long long>(s.temp_files_left),
        static_cast<unsigned long long>(s.secrets_found), s.extra.empty() ? "" : " ",
        s.extra.c_str());
    // Standard output may be buffered when it is not a terminal; flushing gets the line out even
    // if the process dies soon after.
    std::fflush(stdout);
}

void answer_calmly(FakeProviders& fakes, std::string_view groq_key, std::string_view gemini_key) {
    constexpr const char* kAnalysis = R"({"primary_language":"en","glossary":[],
    "speakers":[{"id":"Speaker 1","voice_description":"A steady tone"}]})";
    // The word times lie within their segments: "Hello" and "world." cover 1.0 to 2.5, as the
    // first segment does. Keep the two lists in step when changing either.
    constexpr const char* kWhisperAnswer =
        R"({"text":" Hello world. Bye now.","segments":[{"start":1.0,"end":2.5,"text":" Hello world."},)"
        R"({"start":3.0,"end":4.0,"text":" Bye now."}],"words":[{"word":"Hello","start":1.0,"end":1.4},)"
        R"({"word":"world.","start":1.5,"end":2.5},{"word":"Bye","start":3.0,"end":3.4},)"
        R"({"word":"now.","start":3.5,"end":4.0}]})";
    fakes.groq.accept_only_key(std::string(groq_key));
    fakes.gemini.accept_only_key(std::string(gemini_key));
    fakes.gemini.set_generation({kAnalysis});
    fakes.gemini.set_audio_refining_answer(FakeGemini::echo_cues);
    fakes.gemini.set_refining_answer({});
    // The lambda needs no capture, since the answer is a constant pointer to a literal that
    // outlives this function.
    fakes.groq.whisper().set_answer(
        [](const RecordedRequest&) { return FakeReply::json(200, kWhisperAnswer); });
}

}  // namespace tarnwick::testing
