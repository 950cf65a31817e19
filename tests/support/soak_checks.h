#pragma once

// Checks shared by the long-running reliability harnesses: what a host run may leave behind
// (temporary files, rows, secrets), bounded waits, the sizes chosen by the environment, and
// the one summary line per harness that scripts/soak collects.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.h"
#include "support/time_scale.h"

namespace tarnwick::testing {

// Whether the long forms were asked for (TARNWICK_SOAK=1).
bool soak_long_form();
// The number in environment variable `name` when the long forms run and it is set, else
// `long_value` for the long forms, else `short_value`.
int soak_size(const char* name, int short_value, int long_value);
// TARNWICK_SOAK_SEED when set, else `fallback`.
std::uint64_t soak_seed(std::uint64_t fallback);

// Polls `ready` every few milliseconds until it holds or `limit` (times the suites' time
// scale) passes. The default is the bound for what must happen; a shorter limit is only for
// a wait that is allowed to end without it.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::milliseconds limit = kMustHappenWithin);

// Every file and folder under `tmp` except the run folder of the live process `live_pid`
// (and what it holds); pass -1 when no host runs. Paths relative to `tmp`.
std::vector<std::string> leftover_temp_entries(const std::filesystem::path& tmp, pid_t live_pid);

// "ok" when SQLite finds the file sound, else its findings joined by "; ".
std::string integrity_check(database::Connection& db);

// The ids of the subtasks in `status`.
std::vector<std::string> subtask_ids_with_status(database::Connection& db, std::string_view status);

// Where any of `secrets` occurs in the bytes of a file under `root` (recursively): one
// "<relative path>: <which secret index>" per finding.
std::vector<std::string> files_holding(const std::filesystem::path& root,
                                       const std::vector<std::string>& secrets);

// Files under `folder` whose name ends in `suffix`, relative, sorted.
std::vector<std::string> files_named(const std::filesystem::path& folder, std::string_view suffix);

struct FakeProviders;
// Fakes that take only these keys and answer every call well: an English analysis, a
// two-cue transcript with word times, and refinement that hands the cues back.
void answer_calmly(FakeProviders& fakes, std::string_view groq_key, std::string_view gemini_key);

struct SoakSummary {
    std::string harness;
    std::uint64_t inputs = 0;  // groups, kills, or fuzz inputs tried
    std::uint64_t crashes = 0;
    std::uint64_t kills_survived = 0;
    std::uint64_t rows_lost = 0;
    std::uint64_t temp_files_left = 0;
    std::uint64_t secrets_found = 0;
    std::string extra{};  // free-form figures, "key=value ..."
};

// Prints "[soak] <harness> inputs=.. crashes=.. kills_survived=.. rows_lost=.. temp_files_left=..
// secrets_found=.. <extra>" on standard output.
void print_soak_summary(const SoakSummary& summary);

}  // namespace tarnwick::testing
