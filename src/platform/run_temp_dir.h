#pragma once

// Every temporary file of a run lives in one folder of this process in the system temporary
// directory, "tarnwick-run-<pid>-<start>", where <start> is the process's start time as the
// kernel counts it (clock ticks since boot). The pair names one process for good, even after
// its pid is reused, so the next start can tell folders whose process has gone (killed or
// crashed) from folders of processes still running, and remove only the former.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output_ledger.h"
#include "utils/result.h"

namespace tarnwick::platform {

inline constexpr std::string_view kRunTempDirPrefix = "tarnwick-run-";

// The system temporary directory as it is now ($TMPDIR, else /tmp).
std::filesystem::path system_temp_dir();

// "tarnwick-run-<pid>-<start>"; a name with the fallback's "-XXXXXX" reads back too.
std::string run_temp_dir_name(std::int64_t pid, std::uint64_t start_ticks);

// The process named by a folder name; absent when the name is not one of ours.
struct RunTempDirOwner {
    std::int64_t pid = 0;
    std::uint64_t start_ticks = 0;
};
std::optional<RunTempDirOwner> parse_run_temp_dir_name(std::string_view name);

// The start time of process `pid` (field 22 of /proc/<pid>/stat); absent when no such process.
std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);

// This process's folder under the current system temporary directory, made (owner only) when
// missing. Its name is public, so when someone else holds it (or it is not a 0700 folder of
// ours) a private folder "<name>-XXXXXX" is made instead and used from then on. A normal
// exit removes it. Fails with a clear text when no private folder can be made; the files of a
// run never go to the shared folder itself.
Result<std::filesystem::path> try_run_temp_dir();
// The same for callers inside a run, whose failure must end it: throws std::runtime_error
// with that text (a run's body turns it into its error).
std::filesystem::path run_temp_dir();

// This process's folder when it exists already; never made here.
std::optional<std::filesystem::path> existing_run_temp_dir();

// Removes this process's folders with everything in them (at quit), but for output ledgers
// still kept for results not stored yet (platform/output_ledger.h): those, in their folder, are
// left to the next start's sweep.
void remove_run_temp_dir();

// Removes the run folders in `root` whose process has ended; never one of a running process,
// and nothing that does not carry our folder name. Before a folder goes, the children its
// process noted that still run are killed, and the outputs its ledgers name are added to
// `unfinished` when given (platform/output_ledger.h), for the caller to remove those no stored
// result owns, and the ends they note to `ends` when given (their files are not to go); the
// ledgers that name any are moved into this process's folder in `root` first and stay there
// until drop_adopted_output_ledgers. Returns how many folders were removed.
std::size_t remove_stale_run_temp_dirs(const std::filesystem::path& root,
                                       std::vector<NotedOutput>* unfinished = nullptr,
                                       std::vector<NotedEnd>* ends = nullptr);

}  // namespace tarnwick::platform
