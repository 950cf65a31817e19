#pragma once

// How a run ended when its row could not be told so. A completion is noted for the next start
// before its first try (the run's ledger and the data folder), so a quit, kill or crash at any
// point leaves it to be stored there. The final write of a run (completed or failed) is
// retried a few times with growing waits, for a disk that is full for a moment or a database
// another program holds, but not past a quit; when it still cannot be stored, the end is
// remembered here.
// A remembered row is an orphan: it holds no lane, the retry may reset it, and it is tried
// again every few seconds, at each scheduler pass and at quit (scheduler/end_retry.h); after a
// restart, recovery marks it interrupted.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/subtask_output.h"
#include "core/event_sink.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

class AiSubtitlesManager;

struct UnstoredEnd {
    std::string subtask_id;
    std::string group_id;
    // Completed with this output; without one the run failed with `error`.
    std::optional<SubTaskOutput> output;
    Error error;
    // Where the end is announced once it is stored.
    core::EventSink* window = nullptr;
    // The run's output ledger, kept while the completion waits, so that a kill before it is
    // stored leaves the run's files to the next start's sweep (platform/output_ledger.h);
    // dropped once the end leaves memory.
    std::filesystem::path ledger;
    // The same end noted in the data folder (unstored_end_note_of), which outlives a reboot
    // that empties the temporary folder; dropped with the ledger.
    std::filesystem::path note;
};

class UnstoredEnds {
  public:
    // Replaces an earlier end of the same subtask. The ledger of an end that is replaced,
    // forgotten or reset is dropped.
    void remember(UnstoredEnd end);
    bool contains(std::string_view subtask_id) const;
    std::vector<UnstoredEnd> all() const;
    void forget(std::string_view subtask_id);
    void reset();

  private:
    std::vector<UnstoredEnd> ends_;
};

// The process's ends, never destroyed. Thread-safe.
UnstoredEnds& unstored_ends();

// Whether a remembered end of `subtask_id` holds `note` as its data folder's note.
bool unstored_end_holds_note(std::string_view subtask_id, const std::filesystem::path& note);

// True for a "processing" row whose run has ended without storing it (and no new run holds it).
bool is_orphaned_run(std::string_view subtask_id);

// In the application every run is registered before its row reads "processing", so a row that
// reads so with no run of this process behind it (its run ended on an error that left it, or
// a killed run's row not cleaned yet) holds no lane: new work never waits for it. Off by
// default, for tools and tests that stand rows in for runs.
void set_only_live_runs_hold_lanes(bool on);
// Whether the processing row of `subtask_id` holds its lanes: it has a live run, or rows stand
// in for runs.
bool processing_row_holds_lanes(std::string_view subtask_id);

// The waits between tries of a final write: their number bounds the tries. Tests shorten them
// or give a sleeper that costs nothing.
struct FinalWriteRetry {
    std::vector<std::chrono::milliseconds> waits{std::chrono::milliseconds(500),
                                                 std::chrono::seconds(1), std::chrono::seconds(2),
                                                 std::chrono::seconds(4), std::chrono::seconds(8)};
    utils::Sleeper* sleeper = nullptr;

    // Sleeps in short steps, ending early at a quit.
    void sleep(std::chrono::milliseconds wait) const;
};
FinalWriteRetry& final_write_retry();

// Whether the application quits: no final write is tried again from then on.
bool final_writes_stop();

// Tries `write` until it succeeds, the waits are used up or the application quits; the last
// result.
template <typename Write>
auto retry_final_write(Write&& write) -> decltype(write()) {
    const FinalWriteRetry& retry = final_write_retry();
    auto result = write();
    for (const std::chrono::milliseconds wait : retry.waits) {
        if (result || final_writes_stop())
            break;
        retry.sleep(wait);
        if (final_writes_stop())
            break;
        result = write();
    }
    return result;
}

// Stores one end: true when the row took it, false when it has moved on (or is gone), nothing
// when the database still refuses it.
std::optional<bool> store_unstored_end(const AiSubtitlesManager& manager, const UnstoredEnd& end);

// The files a completion names that its run wrote (never a burn's inputs).
std::vector<std::filesystem::path> files_of_end(const SubTaskOutput& output);

// Stores every remembered end the database takes now (returning skipped dependants to pending
// after a completion, skipping pending ones after a failure, deriving the group) and forgets
// it. One try each; what still fails stays remembered. The ends stored.
std::vector<UnstoredEnd> store_unstored_ends(const AiSubtitlesManager& manager);

}  // namespace tarnwick::commands::ai_subtitles
