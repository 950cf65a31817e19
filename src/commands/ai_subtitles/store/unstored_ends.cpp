/*
 * Holds the ends of runs whose final database write did not go through, and writes them later. The
 * ends wait in one process-wide list behind a single mutex; store_unstored_ends walks a copy of
 * it, tries each end whose subtask has no active run, and forgets those the database answered.
 * Ledger paths are collected under the lock and dropped after it is released. The same list,
 * together with the active subtasks, decides whether a processing row still holds its lanes.
 */
#include "commands/ai_subtitles/store/unstored_ends.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "logger/log.h"
#include "platform/output_ledger.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

std::mutex& ends_mutex() {
    // Allocated once and not deleted, so it stays usable while other statics are destroyed at
    // exit.
    static auto* mu = new std::mutex();
    return *mu;
}

}  // namespace

// An end without output is written as a failure, one with output as a completion. Nullopt means
// the write itself failed and may be tried again; otherwise the value is the manager's own answer.
std::optional<bool> store_unstored_end(const AiSubtitlesManager& manager, const UnstoredEnd& end) {
    if (!end.output) {
        auto failed = manager.fail_subtask(end.subtask_id, build_subtask_error(end.error));
        if (!failed)
            return std::nullopt;
        return *failed;
    }
    auto stored = manager.complete_subtask(end.subtask_id, *end.output);
    if (!stored)
        return std::nullopt;
    // A refinement that fell back keeps its answers for refining again, as at a stored end.
    if (*stored && !end.output->refinement_fell_back()) {
        if (const auto folder = kept_chunks_folder_of(end.subtask_id)) {
            std::error_code ignored;
            // The end is already stored at this point, so a folder that cannot be removed does not
            // change the result.
            std::filesystem::remove_all(*folder, ignored);
        }
    }
    return *stored;
}

std::vector<std::filesystem::path> files_of_end(const SubTaskOutput& output) {
    std::vector<std::filesystem::path> files;
    const auto add = [&](const std::optional<std::string>& path) {
        if (path && !path->empty())
            files.emplace_back(*path);
    };
    if (const auto* t = output.transcription()) {
        add(t->srt_path);
        add(t->vtt_path);
        add(t->txt_path);
        add(t->verbose_json_path);
    } else if (const auto* r = output.refinement()) {
        add(r->refined_srt_path);
    } else if (const auto* tr = output.translation()) {
        add(tr->translated_srt_path);
        add(tr->vtt_path);
    } else if (const auto* md = output.transcript()) {
        add(md->markdown_path);
        add(md->docx_path);
        add(md->txt_path);
    } else if (const auto* burn = output.subtitle_burn()) {
        add(burn->output_video_path);
    }
    // Only what stands: a name the record carries that was never written is no file of it.
    std::erase_if(files, [](const std::filesystem::path& f) {
        // With the error code, a path that cannot be examined is left out instead of throwing.
        std::error_code ec;
        return !std::filesystem::is_regular_file(f, ec);
    });
    return files;
}

namespace {

// The ledgers of the ends `which` picks.
template <typename Which>
std::vector<std::filesystem::path> take_ledgers(const std::vector<UnstoredEnd>& ends,
                                                Which&& which) {
    // Only copies the paths, so callers must run it under the lock and before they erase the ends.
    // An empty path means there is nothing to drop.
    std::vector<std::filesystem::path> out;
    for (const UnstoredEnd& e : ends) {
        if (!which(e))
            continue;
        for (const std::filesystem::path* file : {&e.ledger, &e.note})
            if (!file->empty())
                out.push_back(*file);
    }
    return out;
}

// Outside the lock: they are files.
void drop_ledgers(const std::vector<std::filesystem::path>& ledgers) {
    for (const std::filesystem::path& ledger : ledgers)
        platform::drop_output_ledger(ledger);
}

}  // namespace

// Keeps at most one end per subtask: a new one replaces the earlier one.
void UnstoredEnds::remember(UnstoredEnd end) {
    std::vector<std::filesystem::path> ledgers;
    {
        std::lock_guard lock(ends_mutex());
        ledgers = take_ledgers(
            ends_, [&](const UnstoredEnd& e) { return e.subtask_id == end.subtask_id; });
        // What the new end still holds stays.
        std::erase_if(ledgers, [&](const std::filesystem::path& f) {
            return f == end.ledger || f == end.note;
        });
        // Must come before the push, which would otherwise have its new entry erased too, and
        // which moves from the end whose id is compared here.
        std::erase_if(ends_, [&](const UnstoredEnd& e) { return e.subtask_id == end.subtask_id; });
        ends_.push_back(std::move(end));
    }
    drop_ledgers(ledgers);
}

bool UnstoredEnds::contains(std::string_view subtask_id) const {
    std::lock_guard lock(ends_mutex());
    return std::any_of(ends_.begin(), ends_.end(),
                       [&](const UnstoredEnd& e) { return e.subtask_id == subtask_id; });
}

// Returns a copy, so a caller can loop over it and call forget, which takes the same mutex,
// without deadlock.
std::vector<UnstoredEnd> UnstoredEnds::all() const {
    std::lock_guard lock(ends_mutex());
    return ends_;
}

void UnstoredEnds::forget(std::string_view subtask_id) {
    std::vector<std::filesystem::path> ledgers;
    {
        std::lock_guard lock(ends_mutex());
        const auto of_subtask = [&](const UnstoredEnd& e) { return e.subtask_id == subtask_id; };
        ledgers = take_ledgers(ends_, of_subtask);
        std::erase_if(ends_, of_subtask);
    }
    drop_ledgers(ledgers);
}

void UnstoredEnds::reset() {
    std::vector<std::filesystem::path> ledgers;
    {
        std::lock_guard lock(ends_mutex());
        ledgers = take_ledgers(ends_, [](const UnstoredEnd&) { return true; });
        ends_.clear();
    }
    drop_ledgers(ledgers);
}

UnstoredEnds& unstored_ends() {
    static auto* ends = new UnstoredEnds();
    return *ends;
}

bool unstored_end_holds_note(std::string_view subtask_id, const std::filesystem::path& note) {
    for (const UnstoredEnd& end : unstored_ends().all())
        if (end.subtask_id == subtask_id && end.note == note)
            return true;
    return false;
}

bool is_orphaned_run(std::string_view subtask_id) {
    // The run finished without its end being stored, and no newer run of the subtask is active.
    return unstored_ends().contains(subtask_id) && !active_subtasks().contains(subtask_id);
}

namespace {
std::atomic<bool> only_live_runs{false};
}  // namespace

void set_only_live_runs_hold_lanes(bool on) {
    only_live_runs.store(on);
}

// The two modes differ for a row with neither an active run nor a waiting end: it holds its lanes
// by default, but not once only live runs count.
bool processing_row_holds_lanes(std::string_view subtask_id) {
    if (only_live_runs.load())
        return active_subtasks().contains(subtask_id);
    return !is_orphaned_run(subtask_id);
}

bool final_writes_stop() {
    return active_subtasks().quitting();
}

void FinalWriteRetry::sleep(std::chrono::milliseconds wait) const {
    // A sleeper that was set gets the whole wait in one call, with no check for quitting.
    if (sleeper != nullptr) {
        sleeper->sleep_for(wait);
        return;
    }
    constexpr std::chrono::milliseconds kStep{100};
    // Sleeps in short steps so quitting is noticed between them: 250 ms becomes 100, 100 and 50,
    // and a wait of zero returns at once.
    for (auto left = wait; left.count() > 0 && !final_writes_stop(); left -= kStep)
        utils::real_sleeper().sleep_for(std::min(left, kStep));
}

FinalWriteRetry& final_write_retry() {
    static auto* retry = new FinalWriteRetry();
    return *retry;
}

std::vector<UnstoredEnd> store_unstored_ends(const AiSubtitlesManager& manager) {
    std::vector<UnstoredEnd> stored;
    for (UnstoredEnd& end : unstored_ends().all()) {
        // A newer run of the subtask owns the row now.
        if (active_subtasks().contains(end.subtask_id))
            continue;
        // Announced where the run would have announced its end.
        const AiSubtitlesManager owner(
            manager.pool(), end.window != nullptr ? end.window : manager.window(), manager.clock());
        const std::optional<bool> stored_now = store_unstored_end(owner, end);
        // The write failed again, so the end is kept for the next call.
        if (!stored_now)
            continue;
        // Comes before the answer is tested, so an end the manager answered with false is dropped
        // as well, though it is neither logged nor returned.
        unstored_ends().forget(end.subtask_id);
        if (!*stored_now)
            continue;
        logger::info(kTarget, "[Sub:Task " + std::string(short_id(end.subtask_id)) +
                                  "] Stored the end of a run that could not be stored before");
        // Moved last, since the id is still needed for forgetting and logging. The loop owns this
        // copy, so the shared list is not touched.
        stored.push_back(std::move(end));
    }
    return stored;
}

}  // namespace tarnwick::commands::ai_subtitles
