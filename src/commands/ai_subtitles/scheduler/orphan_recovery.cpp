/*
 * Settles what a dead run left in the database and holds scheduler passes back until that is done.
 * One part stores completions noted on disk, another cancels the rows still in processing, and a
 * third tells whether a completed row names a given file. These work through a manager built
 * without a window and report database trouble through their return value. The gate is
 * process-wide state under its own mutex; nothing here opens it after recovery, so the caller has
 * to do that on failure too.
 */
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "logger/log.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

struct RecoveryGate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = true;
};

// Allocated once and never destroyed, so a thread still waiting at process exit keeps a valid
// mutex and condition variable.
RecoveryGate& gate() {
    static auto* g = new RecoveryGate();
    return *g;
}

std::string interrupted_error_json() {
    utils::OrderedJson error = utils::OrderedJson::object();
    error["code"] = std::string(kInterruptedCode);
    error["message"] = std::string(kInterruptedMessage);
    return utils::dump_json(error);
}

// Any string inside `value` that names `path` (spelled alike once "." and doubled
// separators are gone).
bool names_path(const utils::Json& value, const std::filesystem::path& path) {
    // Only the stored string is normalized here, so the caller must pass `path` already
    // normalized: "/a/./b//c.srt" in the output then matches "/a/b/c.srt".
    if (value.is_string())
        return std::filesystem::path(value.get_ref<const std::string&>()).lexically_normal() ==
               path;
    // Walks arrays and objects to any depth; for an object the loop visits the values, so a path
    // used as a key does not count.
    if (value.is_structured())
        for (const utils::Json& item : value)
            if (names_path(item, path))
                return true;
    return false;
}

}  // namespace

bool completed_subtask_owns_output(const database::Pool& pool, std::string_view subtask_id,
                                   const std::filesystem::path& path) {
    auto output = AiSubtitlesManager(pool, nullptr).subtask_output_text(subtask_id, true);
    if (!output)
        return true;
    if (!*output)
        return false;
    // Parsing is told not to throw: malformed text comes back discarded and counts as not owning
    // the path.
    const utils::Json parsed = utils::Json::parse(**output, nullptr, false);
    return !parsed.is_discarded() && names_path(parsed, path.lexically_normal());
}

bool recover_orphan_processing_tasks(const database::Pool& pool, const utils::Clock& clock) {
    // Runs ahead of the early returns below, so kept chunks are cleaned up even when no row needs
    // recovery.
    if (const std::size_t removed = remove_unowned_kept_chunks(pool); removed > 0) {
        logger::info(kTarget, "[Sub:Recovery] Removed " + std::to_string(removed) +
                                  " kept chunk folder(s) of deleted subtasks");
    }
    // A registered subtask belongs to this run; its row is processing for a reason.
    if (active_subtask_count() > 0)
        return true;
    const AiSubtitlesManager manager(pool, nullptr, clock);
    auto counted = manager.processing_count();
    if (!counted) {
        logger::warn(kTarget,
                     "[Sub:Recovery] Could not count orphan tasks: " + counted.error().message);
        return false;
    }
    if (*counted <= 0)
        return true;
    const std::string count = std::to_string(*counted);
    logger::warn(kTarget, "[Sub:Recovery] Found " + count +
                              " orphan task(s) from previous session - marking as cancelled");
    // The count above only decides whether to update and fills the log; the update does not
    // receive it.
    if (auto done = manager.recover_interrupted(interrupted_error_json()); !done) {
        logger::error(kTarget, "[Sub:Recovery] " + done.error().message);
        return false;
    }
    logger::info(kTarget, "[Sub:Recovery] Successfully recovered " + count + " orphan task(s)");
    return true;
}

bool store_noted_ends(const database::Pool& pool, const std::vector<platform::NotedEnd>& ends) {
    const AiSubtitlesManager manager(pool, nullptr);
    bool all_stored = true;
    for (const platform::NotedEnd& noted : ends) {
        const std::string prefix =
            "[Sub:Recovery] [Task " + std::string(short_id(noted.owner)) + "] ";
        auto output = SubTaskOutput::from_json_text(noted.text);
        // An unreadable note is skipped without turning the result false, since another try would
        // read the same text.
        if (!output)
            continue;
        if (!noted.intact) {
            logger::warn(kTarget, prefix + "The files of a finished run changed since; not stored");
            continue;
        }
        UnstoredEnd end;
        end.subtask_id = noted.owner;
        end.output = std::move(*output);
        // Three answers: empty means not stored yet and makes the result false, true means stored
        // now, and false passes silently. With one changed run and one empty answer the function
        // returns false, but the remaining notes are still tried.
        const std::optional<bool> stored = store_unstored_end(manager, end);
        if (!stored) {
            all_stored = false;
            logger::warn(kTarget, prefix + "Could not store the end of a finished run yet");
        } else if (*stored) {
            logger::info(kTarget,
                         prefix + "Stored the end of a run finished before the app closed");
        }
    }
    return all_stored;
}

void arm_recovery_gate() {
    // Holds back only later waiters; a pass already through the gate is not stopped.
    std::lock_guard lock(gate().mu);
    gate().open = false;
}

void mark_recovery_done() {
    {
        // The flag changes under the mutex so that a waiter between its check and its sleep cannot
        // miss the wake-up.
        std::lock_guard lock(gate().mu);
        gate().open = true;
    }
    gate().opened.notify_all();
}

void wait_for_recovery() {
    std::unique_lock lock(gate().mu);
    // The condition is checked before sleeping and after each wake-up, so an open gate returns at
    // once and a spurious wake-up keeps waiting.
    gate().opened.wait(lock, [] { return gate().open; });
}

bool recovery_gate_open() {
    std::lock_guard lock(gate().mu);
    return gate().open;
}

void reset_recovery_gate() {
    mark_recovery_done();
}

}  // namespace tarnwick::commands::ai_subtitles
