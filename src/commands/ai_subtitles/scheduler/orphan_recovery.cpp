#include "commands/ai_subtitles/scheduler/orphan_recovery.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "commands/ai_subtitles/store/active_subtasks.h"
#include "logger/log.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

constexpr std::string_view kTarget = logger::targets::kAiSubtitles;

struct RecoveryGate {
    std::mutex mu;
    std::condition_variable opened;
    bool open = true;
};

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

}  // namespace

void recover_orphan_processing_tasks(const database::Pool& pool, const utils::Clock& clock) {
    // A registered subtask belongs to this run; its row is processing for a reason.
    if (active_subtask_count() > 0)
        return;
    auto counted = pool.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ai_subtasks WHERE status = 'processing'");
    if (!counted || *counted <= 0)
        return;
    const std::string count = std::to_string(*counted);
    logger::warn(kTarget, "[Sub:Recovery] Found " + count +
                              " orphan task(s) from previous session - marking as cancelled");

    const std::int64_t now = utils::unix_seconds(clock.now());
    if (auto done = pool.execute("UPDATE ai_subtasks SET status = 'cancelled', completed_at = ?, "
                                 "error = ? WHERE status = 'processing'",
                                 now, interrupted_error_json());
        !done) {
        logger::error(kTarget,
                      "[Sub:Recovery] Failed to recover orphan subtasks: " + done.error().text());
    }
    if (auto done = pool.execute("UPDATE ai_task_groups SET status = 'cancelled', updated_at = ?, "
                                 "completed_at = ? WHERE status = 'processing'",
                                 now, now);
        !done) {
        logger::error(
            kTarget, "[Sub:Recovery] Failed to recover orphan task groups: " + done.error().text());
        return;
    }
    logger::info(kTarget, "[Sub:Recovery] Successfully recovered " + count + " orphan task(s)");
}

void arm_recovery_gate() {
    std::lock_guard lock(gate().mu);
    gate().open = false;
}

void mark_recovery_done() {
    {
        std::lock_guard lock(gate().mu);
        gate().open = true;
    }
    gate().opened.notify_all();
}

void wait_for_recovery() {
    std::unique_lock lock(gate().mu);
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
