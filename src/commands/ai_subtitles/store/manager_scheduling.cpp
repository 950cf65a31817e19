// The task manager's part in a scheduler pass: lane usage, the claim of the next runnable
// subtask, the Gemini cooldown wait, and the failed-status write of failure marking.

#include <utility>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/subtask_plan.h"
#include "commands/ai_subtitles/model/task_rows.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/run_lanes.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Rows of one second keep their insertion order, so subtasks created together start in the
// order they were requested.
constexpr std::string_view kPendingSql =
    "SELECT s.* FROM ai_subtasks s INNER JOIN ai_task_groups g ON s.group_id = g.id "
    "WHERE s.status = 'pending' ORDER BY s.created_at ASC, s.rowid ASC";

enum class DependencyState { Ready, Retire, Wait };

// Reads dependency statuses on one connection with one prepared statement: a pass checks every
// waiting subtask's dependency each time it runs, and a connection and a statement per check
// cost most of the pass. The connection is given back before any write, since a thread that
// holds one must not wait for a second.
class DependencyReader {
  public:
    explicit DependencyReader(const database::Pool& pool) : pool_(pool) {}
    ~DependencyReader() { release(); }
    DependencyReader(const DependencyReader&) = delete;
    DependencyReader& operator=(const DependencyReader&) = delete;

    // The stored status text; nothing when no row has that id (or its status is NULL).
    Result<std::optional<std::string>> status_of(const std::string& id) {
        if (!stmt_) {
            auto conn = pool_.acquire();
            if (!conn)
                return std::unexpected(std::move(conn.error()));
            conn_.emplace(std::move(*conn));
            auto stmt = conn_->get().prepare("SELECT status FROM ai_subtasks WHERE id = ?");
            if (!stmt) {
                conn_.reset();
                return std::unexpected(std::move(stmt.error()));
            }
            stmt_.emplace(std::move(*stmt));
        }
        stmt_->reset();
        if (auto bound = stmt_->bind_all(id); !bound)
            return std::unexpected(std::move(bound.error()));
        auto row = stmt_->fetch_optional();
        stmt_->reset();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!row->has_value())
            return std::optional<std::string>();
        return (**row).get<std::optional<std::string>>(0);
    }

    void release() {
        stmt_.reset();  // before its connection goes back
        conn_.reset();
    }

  private:
    const database::Pool& pool_;
    std::optional<database::PooledConnection> conn_;
    std::optional<database::Statement> stmt_;
};

}  // namespace

ManagerResult<SchedulerResourceUsage> AiSubtitlesManager::processing_resource_usage(
    bool waiting_holds) const {
    auto rows = pool_.query_all("SELECT * FROM ai_subtasks WHERE status = 'processing'");
    if (!rows)
        return api_error("DB_ERROR", "Failed to get processing subtasks: ", rows.error());
    SchedulerResourceUsage usage;
    for (const database::Row& row : *rows) {
        auto raw = SubTaskRow::from_row(row);
        if (!raw)
            return api_error("DB_ERROR", "Failed to get processing subtasks: ", raw.error());
        auto subtask = to_sub_task(std::move(*raw));
        if (!subtask)
            return api_error("PARSE_ERROR",
                             "Failed to parse processing subtask: ", subtask.error());
        // A run that ended without storing its end holds nothing, nor a row no run is behind.
        if (!processing_row_holds_lanes(subtask->id))
            continue;
        for (const SchedulerResource lane : held_scheduler_resources(*subtask, waiting_holds))
            ++usage[lane];
    }
    return usage;
}

ManagerResult<std::optional<SubTask>> AiSubtitlesManager::claim_next_pending_subtask(
    bool* cooldown_waits) const {
    // One at a time with a run taking the Gemini lane, so both never read it free.
    const auto claiming = run_lanes().claim_lock();
    auto usage = processing_resource_usage();
    if (!usage)
        return std::unexpected(std::move(usage.error()));

    auto rows = pool_.query_all(kPendingSql);
    if (!rows)
        return api_error("DB_ERROR", "Failed to get pending subtasks: ", rows.error());

    // The oldest subtask that could run now but for its lanes keeps its claim on them: a younger
    // one may not take a lane it waits for, or a two-lane subtask would wait for every
    // one-lane subtask behind it. Subtasks waiting for a dependency or the cooldown hold none.
    SchedulerResourceUsage held = *usage;
    bool lanes_kept = false;
    DependencyReader dependencies(pool_);
    for (const database::Row& row : *rows) {
        auto raw = SubTaskRow::from_row(row);
        if (!raw)
            return api_error("DB_ERROR", "Failed to get pending subtasks: ", raw.error());
        auto converted = to_sub_task(std::move(*raw));
        if (!converted)
            return api_error("PARSE_ERROR", "Failed to parse subtask: ", converted.error());
        SubTask& subtask = *converted;

        if (subtask.depends_on) {
            auto dep = dependencies.status_of(*subtask.depends_on);
            if (!dep)
                return api_error("DB_ERROR", "Failed to check dependency: ", dep.error());
            // No row with that id: the subtask waits, as for an unfinished dependency.
            DependencyState state = DependencyState::Wait;
            if (*dep == "failed" || *dep == "skipped")
                state = DependencyState::Retire;
            else if (*dep == "completed")
                state = DependencyState::Ready;
            if (state == DependencyState::Wait)
                continue;
            if (state == DependencyState::Retire) {
                dependencies.release();
                // The group is derived with it: it would otherwise keep the "queued" derived
                // while this subtask was still pending, and never reach a final state.
                if (auto skipped = skip_subtask(subtask.id, std::nullopt); !skipped)
                    return std::unexpected(std::move(skipped.error()));
                continue;
            }
        }

        // Gemini work found pending during the cooldown waits for its end, holding no lane:
        // the pass that leaves it arms the wake that starts it.
        if (waits_for_gemini_cooldown(subtask)) {
            if (cooldown_waits != nullptr)
                *cooldown_waits = true;
            continue;
        }

        // Its earlier run is still unwinding: claimed once that run has gone.
        if (active_subtasks().contains(subtask.id))
            continue;

        // The lane it starts on: a run takes its next lane when it gets there.
        const auto lanes = held_scheduler_resources(subtask);
        if (!scheduler_resources_available(lanes, held)) {
            logger::debug(kTarget,
                          "[Sub:Pool] Pending " + std::string(display_name(subtask.task_type)) +
                              " subtask " + std::string(short_id(subtask.id)) +
                              " waits for resource lane(s): " + format_scheduler_resources(lanes));
            if (!lanes_kept) {
                lanes_kept = true;
                for (const SchedulerResource lane : lanes)
                    ++held[lane];
            }
            continue;
        }

        dependencies.release();
        // Registered before the row reads "processing", so a cancel at any moment after the
        // claim reaches the run. An earlier run of the id still unwinding keeps it waiting.
        if (!active_subtasks().claim_subtask(subtask.id, subtask.group_id))
            continue;
        auto claimed = try_claim_subtask(subtask.id);
        if (!claimed || !*claimed)
            active_subtasks().release_claim(subtask.id);
        if (!claimed)
            return std::unexpected(std::move(claimed.error()));
        if (!*claimed)
            continue;  // moved out of pending since it was read
        logger::info(kTarget, "[Sub:Pool] Claimed " + std::string(display_name(subtask.task_type)) +
                                  " subtask " + std::string(short_id(subtask.id)) +
                                  " on resource lane(s): " + format_scheduler_resources(lanes));
        return std::optional<SubTask>(std::move(subtask));
    }
    return std::optional<SubTask>();
}

bool AiSubtitlesManager::waits_for_gemini_cooldown(const SubTask& subtask) {
    // A transcription calls Gemini only for its refinement, glossary or speakers; one without
    // them keeps only its speech lane's rule.
    if (!subtask_needs_gemini(subtask) || !gemini_circuit_breaker::is_gemini_cooldown_active())
        return false;
    logger::debug(kTarget, "[Sub:Pool] Pending " + std::string(display_name(subtask.task_type)) +
                               " subtask " + std::string(short_id(subtask.id)) +
                               " waits for the Gemini cooldown");
    return true;
}

}  // namespace tarnwick::commands::ai_subtitles
