// The moves of a subtask row (the table at the top of manager.h). Each move is one UPDATE
// guarded by the states it may move from, run in an immediate transaction together with the
// derivation of the group's status from its subtasks, so that no other writer can come between
// a subtask's change and its group's. Events go out after the commit.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/store_faults.h"
#include "database/transaction.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// The prefix must bring its own separator, since the cause is appended directly: "Failed to claim
// subtask: " is followed at once by the cause's text.
std::unexpected<api_response::ApiError> move_error(std::string_view code, std::string_view prefix,
                                                   const Error& cause) {
    return std::unexpected(
        api_response::ApiError(std::string(code), std::string(prefix) + cause.text()));
}

// The toolkit's own text, for callers that put it into messages of their own.
std::unexpected<api_response::ApiError> bare_db_error(const Error& cause) {
    return std::unexpected(api_response::ApiError("DB_ERROR", cause.text()));
}

// For any other status, Cancelled included, derive_group binds NULL and the group keeps the
// completion time it already has.
bool group_status_sets_completion(TaskGroupStatus s) {
    return s == TaskGroupStatus::Completed || s == TaskGroupStatus::Partial ||
           s == TaskGroupStatus::Failed;
}

// What announce_groups needs once the transaction is over: the group and the status written to it.
struct GroupChange {
    std::string group_id;
    TaskGroupStatus status;
};

// One move: an immediate transaction (it takes the write lock at once, so the derivation
// reads what the move left), the groups it derived, and their events after the commit.
class Move {
  public:
    static Result<Move> begin(const database::Pool& pool) {
        auto tx = pool.begin(database::TransactionMode::Immediate);
        if (!tx)
            return std::unexpected(std::move(tx.error()));
        return Move(std::move(*tx));
    }

    database::Connection& conn() { return tx_.connection(); }

    // An empty optional means that the subtask has no row, which is kept apart from a failed read
    // so that move_one can treat an unknown id as nothing to move.
    Result<std::optional<std::string>> group_of(std::string_view subtask_id) {
        auto row =
            conn().query_optional("SELECT group_id FROM ai_subtasks WHERE id = ?", subtask_id);
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return std::optional<std::string>();
        auto id = (**row).get<std::string>(0);
        if (!id)
            return std::unexpected(std::move(id.error()));
        return std::optional<std::string>(std::move(*id));
    }

    // Stores the group's status as its subtasks now give it; a group without subtasks is left
    // alone.
    Result<void> derive_group(std::string_view group_id, std::int64_t now) {
        // Read through the move's own connection, so the statuses include changes made earlier in
        // this transaction that are not yet committed.
        auto rows = conn().query_all("SELECT status FROM ai_subtasks WHERE group_id = ?", group_id);
        if (!rows)
            return std::unexpected(std::move(rows.error()));
        // Returns before anything is recorded in groups_, so no event follows for an empty group;
        // cancel_group recognises such a group by that empty list.
        if (rows->empty())
            return {};
        std::vector<SubTaskStatus> statuses;
        statuses.reserve(rows->size());
        for (const database::Row& row : *rows) {
            // Read as optional so that NULL is accepted; a value that cannot be read, is NULL or
            // is not a known status leaves the default in place and does not fail the move.
            auto text = row.get<std::optional<std::string>>(0);
            SubTaskStatus status = SubTaskStatus::Pending;  // unknown text reads as pending
            if (text && *text)
                status = enum_from_text<SubTaskStatus>(**text).value_or(SubTaskStatus::Pending);
            statuses.push_back(status);
        }
        const TaskGroupStatus status = derive_group_status(statuses);
        // NULL makes the COALESCE below keep the stored time. A group completed at 1000 and
        // derived as unfinished at 1200 keeps completed_at 1000 while updated_at becomes 1200;
        // when it is derived as Completed again at 1300, completed_at becomes 1300.
        const std::optional<std::int64_t> completed =
            group_status_sets_completion(status) ? std::optional(now) : std::nullopt;
        auto done = conn().execute(
            "UPDATE ai_task_groups SET status = ?, updated_at = ?, "
            "completed_at = COALESCE(?, completed_at) WHERE id = ?",
            to_text(status), now, completed, group_id);
        if (!done)
            return std::unexpected(std::move(done.error()));
        // A group derived twice in one move keeps one entry with its latest status, so it is
        // announced once. The entry is made even when the status is the same as before.
        std::erase_if(groups_, [&](const GroupChange& g) { return g.group_id == group_id; });
        groups_.push_back(GroupChange{std::string(group_id), status});
        return {};
    }

    Result<void> commit() { return tx_.commit(); }

    // To be called only after commit() has succeeded; before that, a listener could be told of a
    // status that is never stored.
    void announce_groups(const AiSubtitlesManager& manager) const {
        for (const GroupChange& change : groups_) {
            utils::OrderedJson payload = utils::OrderedJson::object();
            payload["group_id"] = change.group_id;
            payload["status"] = std::string(to_text(change.status));
            manager.emit_event(kGroupUpdatedEvent, payload);
        }
    }

    const std::vector<GroupChange>& groups() const { return groups_; }

  private:
    explicit Move(database::Transaction tx) : tx_(std::move(tx)) {}

    database::Transaction tx_;
    std::vector<GroupChange> groups_;
};

// Runs `change` (the guarded statement, answering the rows it moved) for one subtask inside a
// move; when it moved the row, derives the subtask's group too. The rows moved.
template <typename Change>
Result<std::pair<std::uint64_t, Move>> move_one(const database::Pool& pool,
                                                std::string_view subtask_id, std::int64_t now,
                                                Change&& change) {
    // The lookup, the guarded change, the derivation and the commit share one transaction, and an
    // error at any step returns before the commit. A change that moves no row is not an error: it
    // commits and answers 0, which callers report as false.
    auto move = Move::begin(pool);
    if (!move)
        return std::unexpected(std::move(move.error()));
    auto group = move->group_of(subtask_id);
    if (!group)
        return std::unexpected(std::move(group.error()));
    auto moved = change(move->conn());
    if (!moved)
        return std::unexpected(std::move(moved.error()));
    // The derivation is skipped when nothing moved, which also leaves the list of groups empty.
    // Callers can therefore call announce_groups without testing the count first.
    if (*moved > 0 && *group) {
        if (auto derived = move->derive_group(**group, now); !derived)
            return std::unexpected(std::move(derived.error()));
    }
    if (auto committed = move->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
    // The move handed back is already committed; callers use it only to announce the groups it
    // derived.
    return std::pair<std::uint64_t, Move>(*moved, std::move(*move));
}

// The phase key is in every payload, with a default-constructed JSON value when there is no phase,
// so listeners can count on its presence.
void announce_subtask(const AiSubtitlesManager& manager, std::string_view subtask_id,
                      std::string_view status, std::optional<std::string_view> phase) {
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["phase"] = phase ? utils::OrderedJson(std::string(*phase)) : utils::OrderedJson();
    payload["status"] = std::string(status);
    payload["subtask_id"] = std::string(subtask_id);
    manager.emit_event(kSubtaskUpdatedEvent, payload);
}

// A move back to pending for another run (the guarded statement `change`), announced as such.
template <typename Change>
ManagerResult<bool> move_to_pending(const AiSubtitlesManager& manager, const database::Pool& pool,
                                    std::string_view subtask_id, std::int64_t now,
                                    Change&& change) {
    // Shared by retry_subtask, refine_again and translate_rest, whose statements differ in the
    // states they accept and in what they do with the output. The subtask's event goes out before
    // its group's, and neither is sent when the guard let no row through.
    auto moved = move_one(pool, subtask_id, now, std::forward<Change>(change));
    if (!moved)
        return move_error("DB_ERROR", "Failed to update subtask status: ", moved.error());
    if (moved->first > 0)
        announce_subtask(manager, subtask_id, "pending", std::nullopt);
    moved->second.announce_groups(manager);
    return moved->first > 0;
}

// A "Refine again" that is stopped (cancelled, or interrupted by the app's end) goes back to
// the completed result it was refining, its output and warning kept as they were: the stop
// takes away only the refinement not yet made. It is the only open transcribe_with_refine row
// holding an output (every other move to pending clears it). The first parameter is the time
// stored when the row has no completion time of its own.
constexpr std::string_view kRestoreRefineAgainSql =
    "UPDATE ai_subtasks SET status = 'completed', phase = NULL, error = NULL, "
    "completed_at = COALESCE(completed_at, ?) "
    "WHERE task_type = 'transcribe_with_refine' AND output IS NOT NULL AND ";

// Reaches direct dependants only. Where B depends on A and C on B, completing A sets a skipped B
// back to pending and does not touch C. The error and completion time are cleared because
// recover_interrupted stores both when it skips a dependant.
constexpr std::string_view kPendingAgainSql =
    "UPDATE ai_subtasks SET status = 'pending', error = NULL, completed_at = NULL "
    "WHERE depends_on = ? AND status = 'skipped'";
// Sets the status alone, so dependants skipped this way carry no error or completion time of their
// own. Only pending rows are taken: a dependant that is running or finished keeps its state.
constexpr std::string_view kSkipDependantsSql =
    "UPDATE ai_subtasks SET status = 'skipped' WHERE depends_on = ? AND status = 'pending'";

}  // namespace

// Derives the group without moving a subtask, for callers that need the stored status brought into
// line with the rows. For a group without subtasks it commits, announces nothing and still
// succeeds.
ManagerResult<void> AiSubtitlesManager::refresh_task_group_status(std::string_view group_id) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    auto move = Move::begin(pool_);
    if (!move)
        return move_error("DB_ERROR", "Failed to update task group status: ", move.error());
    if (auto derived = move->derive_group(group_id, now); !derived)
        return move_error("DB_ERROR", "Failed to update task group status: ", derived.error());
    if (auto committed = move->commit(); !committed)
        return move_error("DB_ERROR", "Failed to update task group status: ", committed.error());
    move->announce_groups(*this);
    return {};
}

// The guard on 'pending' decides between competing claims: the first UPDATE moves the row, and a
// second finds it processing, changes nothing and gets false. Only the group's event is sent from
// here, none for the subtask.
ManagerResult<bool> AiSubtitlesManager::try_claim_subtask(std::string_view subtask_id) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'processing', started_at = ? "
            "WHERE id = ? AND status = 'pending'",
            now, subtask_id);
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to claim subtask: ", moved.error());
    moved->second.announce_groups(*this);
    return moved->first > 0;
}

// Takes a claim back. The caller supplies the start time to store, and none stores NULL, so the
// time from before the claim can be put back. Phase, output and error stay as they are, and no
// subtask event is sent.
ManagerResult<bool> AiSubtitlesManager::return_to_pending(
    std::string_view subtask_id, std::optional<std::int64_t> started_at) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'pending', started_at = ? "
            "WHERE id = ? AND status = 'processing'",
            started_at, subtask_id);
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to update subtask status: ", moved.error());
    moved->second.announce_groups(*this);
    return moved->first > 0;
}

ManagerResult<bool> AiSubtitlesManager::record_phase(std::string_view subtask_id,
                                                     std::string_view phase) const {
    // A single statement without a Move is enough, because a group's status is derived from its
    // subtasks' statuses and the phase plays no part in it. False means that the row is no longer
    // processing, for instance because it was cancelled meanwhile.
    auto done =
        pool_.execute("UPDATE ai_subtasks SET phase = ? WHERE id = ? AND status = 'processing'",
                      phase, subtask_id);
    if (!done)
        return bare_db_error(done.error());
    return *done > 0;
}

ManagerResult<bool> AiSubtitlesManager::store_run_output(std::string_view subtask_id,
                                                         std::string_view output_json) const {
    // Writes the output while the row stays processing, so an open row can hold one before
    // complete_subtask runs. The guard keeps a run that was cancelled in the meantime from writing
    // to its row.
    auto done =
        pool_.execute("UPDATE ai_subtasks SET output = ? WHERE id = ? AND status = 'processing'",
                      output_json, subtask_id);
    if (!done)
        return bare_db_error(done.error());
    return *done > 0;
}

ManagerResult<bool> AiSubtitlesManager::complete_subtask(std::string_view subtask_id,
                                                         const SubTaskOutput& output) const {
    // The JSON writer replaces invalid UTF-8 instead of failing, so there is nothing to report
    // for serialisation here.
    const std::string output_json = output.to_json_text();
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // Taken before the transaction opens and reported in the form of a database failure, so the
    // row, its dependants and its group are left unchanged.
    if (auto fault = store_faults().take_final_write_fault())
        return move_error("DB_ERROR", "Failed to complete subtask: ", *fault);
    // 'cancelled' is accepted beside 'processing', so a run that finishes just after a
    // cancellation still stores its result. The dependants are set to pending inside the same
    // change, before move_one derives the group; a dependant in that group is then counted as
    // pending, not as skipped.
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        auto done = conn.execute(
            "UPDATE ai_subtasks SET status = 'completed', output = ?, completed_at = ? "
            "WHERE id = ? AND status IN ('processing', 'cancelled')",
            output_json, now, subtask_id);
        // Dependants skipped while this subtask had failed run again now that it completed.
        if (done && *done > 0)
            if (auto again = conn.execute(kPendingAgainSql, subtask_id); !again)
                return Result<std::uint64_t>(std::unexpected(std::move(again.error())));
        // The count is that of the completed row alone, 0 or 1; dependants set back to pending are
        // not added.
        return done;
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to complete subtask: ", moved.error());
    // The row is missing or in a state that cannot complete. Nothing was changed, so no event may
    // be sent.
    if (moved->first == 0)
        return false;
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["output"] = output.to_json();
    payload["subtask_id"] = std::string(subtask_id);
    emit_event("ai-subtitles:subtask-completed", payload);
    moved->second.announce_groups(*this);
    return true;
}

ManagerResult<bool> AiSubtitlesManager::fail_subtask(std::string_view subtask_id,
                                                     const SubTaskError& error,
                                                     bool clear_phase) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // The JSON writer replaces what it cannot encode, so writing the error cannot fail.
    const std::string error_json = error.to_json_text();
    if (auto fault = store_faults().take_final_write_fault())
        return move_error("DB_ERROR", "Failed to fail subtask: ", *fault);
    // Unlike completion, failure is accepted from 'processing' only, so a late error cannot
    // replace a cancellation. With clear_phase false the row keeps the phase it had reached.
    // Pending dependants are skipped before the group is derived, so the group is not judged with
    // them still waiting.
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        auto done = conn.execute(
            "UPDATE ai_subtasks SET status = 'failed', error = ?, completed_at = ?, "
            "phase = CASE WHEN ? THEN NULL ELSE phase END "
            "WHERE id = ? AND status = 'processing'",
            error_json, now, clear_phase, subtask_id);
        if (done && *done > 0)
            if (auto skipped = conn.execute(kSkipDependantsSql, subtask_id); !skipped)
                return Result<std::uint64_t>(std::unexpected(std::move(skipped.error())));
        return done;
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to fail subtask: ", moved.error());
    // Another move came first or the row is gone; the caller learns it from false, and no failure
    // is announced.
    if (moved->first == 0)
        return false;
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["error"] = error.to_json();
    payload["subtask_id"] = std::string(subtask_id);
    emit_event("ai-subtitles:subtask-failed", payload);
    moved->second.announce_groups(*this);
    return true;
}

// The count is of dependants, while the group derived is that of subtask_id itself. The subtask's
// own row is not changed, and the skipped dependants get no events of their own.
ManagerResult<std::uint64_t> AiSubtitlesManager::skip_dependants(
    std::string_view subtask_id) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(kSkipDependantsSql, subtask_id);
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to skip subtask: ", moved.error());
    moved->second.announce_groups(*this);
    return moved->first;
}

ManagerResult<bool> AiSubtitlesManager::skip_subtask(
    std::string_view subtask_id, const std::optional<SubTaskError>& error) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // The JSON writer cannot fail (invalid UTF-8 is replaced), so there is no serialisation
    // error to report here.
    const std::optional<std::string> error_json =
        error ? std::optional(error->to_json_text()) : std::nullopt;
    // Without an error, NULL is bound and the COALESCE keeps the text already in the row. The
    // phase is always cleared, which is why the event below carries none.
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'skipped', error = COALESCE(?, error), "
            "completed_at = ?, phase = NULL WHERE id = ? AND status IN ('pending', 'processing')",
            error_json, now, subtask_id);
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to skip subtask: ", moved.error());
    if (moved->first > 0)
        announce_subtask(*this, subtask_id, "skipped", std::nullopt);
    moved->second.announce_groups(*this);
    return moved->first > 0;
}

ManagerResult<bool> AiSubtitlesManager::cancel_subtask(std::string_view subtask_id,
                                                       std::string_view phase,
                                                       std::string_view error_json,
                                                       std::int64_t now, CancelFrom from) const {
    // Bound into both statements below as a switch: when false, the pending half of the condition
    // can never hold and only a processing row matches.
    const bool pending_too = from == CancelFrom::PendingOrProcessing;
    bool restored = false;
    auto moved = move_one(pool_, subtask_id, now, [&](database::Connection& conn) {
        // Tried before the cancellation, because the UPDATE that follows would match the same row
        // and mark it cancelled. A transcribe_with_refine row with an output and completed_at
        // 1000, stopped at 1500, returns to completed and keeps 1000; the same row without an
        // output falls through and is cancelled with 1500.
        auto back = conn.execute(
            std::string(kRestoreRefineAgainSql) +
                "id = ? AND (status = 'processing' OR (? AND status = 'pending'))",
            now, subtask_id, pending_too);
        restored = back && *back > 0;
        // A failed statement and a successful restore both end here; the caller tells them apart
        // by the result, and the cancellation runs only when no row was restored.
        if (!back || restored)
            return back;
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'cancelled', phase = ?, error = ?, completed_at = ? "
            "WHERE id = ? AND (status = 'processing' OR (? AND status = 'pending'))",
            phase, error_json, now, subtask_id, pending_too);
    });
    if (!moved)
        return move_error("DB_ERROR", "Failed to update subtask status: ", moved.error());
    // The event must name the state that was really stored, so a restored row is announced as
    // completed although the call was a cancellation. It has no phase, since the restore cleared
    // it.
    if (moved->first > 0 && restored)
        announce_subtask(*this, subtask_id, "completed", std::nullopt);
    else if (moved->first > 0)
        announce_subtask(*this, subtask_id, "cancelled", phase);
    moved->second.announce_groups(*this);
    return moved->first > 0;
}

ManagerResult<AiSubtitlesManager::CancelledGroup> AiSubtitlesManager::cancel_group(
    std::string_view group_id, std::string_view phase, std::string_view error_json,
    std::int64_t now) const {
    // All open subtasks of the group are moved in one transaction, so a scheduler cannot claim one
    // of them between two updates, and an error on one row returns before any of them is
    // committed.
    auto move = Move::begin(pool_);
    if (!move)
        return move_error("DB_ERROR", "Failed to update subtask status: ", move.error());
    // The ids are collected first because the moves go row by row and each row later needs its own
    // event. The order is oldest first, with rowid deciding between equal creation times.
    auto open = move->conn().query_all(
        "SELECT id FROM ai_subtasks WHERE group_id = ? AND status IN ('pending', 'processing') "
        "ORDER BY created_at ASC, rowid ASC",
        group_id);
    if (!open)
        return move_error("DB_ERROR", "Failed to update subtask status: ", open.error());
    // Kept apart because the two kinds are announced differently. With three open subtasks, one of
    // them a refinement holding an output, moved ends with two ids and restored with one, and the
    // answer counts three.
    std::vector<std::string> moved;
    std::vector<std::string> restored;
    for (const database::Row& row : *open) {
        auto id = row.get<std::string>(0);
        if (!id)
            return move_error("DB_ERROR", "Failed to update subtask status: ", id.error());
        auto back = move->conn().execute(
            std::string(kRestoreRefineAgainSql) + "id = ? AND status IN ('pending', 'processing')",
            now, *id);
        if (!back)
            return move_error("DB_ERROR", "Failed to update subtask status: ", back.error());
        if (*back > 0) {
            restored.push_back(std::move(*id));
            // The row is completed now and is done with; its id has also been moved out, so the
            // cancellation below must not use it.
            continue;
        }
        auto done = move->conn().execute(
            "UPDATE ai_subtasks SET status = 'cancelled', phase = ?, error = ?, completed_at = ? "
            "WHERE id = ? AND status IN ('pending', 'processing')",
            phase, error_json, now, *id);
        if (!done)
            return move_error("DB_ERROR", "Failed to update subtask status: ", done.error());
        if (*done > 0)
            moved.push_back(std::move(*id));
    }
    // Once after the loop is enough: the derivation reads every subtask of the group, including
    // those that had finished before this call.
    if (auto derived = move->derive_group(group_id, now); !derived)
        return move_error("DB_ERROR", "Failed to update task group status: ", derived.error());
    TaskGroupStatus status = TaskGroupStatus::Cancelled;
    // An entry means that the derivation stored a status, which need not be Cancelled when some
    // subtasks are completed. Without one the group has no subtasks, and it is marked cancelled
    // directly, since nothing can be derived for it.
    if (!move->groups().empty()) {
        status = move->groups().front().status;
    } else if (auto done = move->conn().execute(
                   "UPDATE ai_task_groups SET status = 'cancelled', updated_at = ? WHERE id = ?",
                   now, group_id);
               !done) {
        return move_error("DB_ERROR", "Failed to update task group status: ", done.error());
    }
    if (auto committed = move->commit(); !committed)
        return move_error("DB_ERROR", "Failed to update subtask status: ", committed.error());
    // From here on the changes are committed. Cancelled subtasks are announced first, then
    // restored ones, then the group.
    for (const std::string& id : moved)
        announce_subtask(*this, id, "cancelled", phase);
    for (const std::string& id : restored)
        announce_subtask(*this, id, "completed", std::nullopt);
    // Built here and not through announce_groups, which would send nothing for a group without
    // subtasks.
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["group_id"] = std::string(group_id);
    payload["status"] = std::string(to_text(status));
    emit_event(kGroupUpdatedEvent, payload);
    return CancelledGroup{status, moved.size() + restored.size()};
}

ManagerResult<bool> AiSubtitlesManager::retry_subtask(std::string_view subtask_id,
                                                      const std::optional<std::string>& kept_output,
                                                      bool run_ended_unstored) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // A processing row is accepted only with run_ended_unstored, when the caller knows that its
    // run is over although the row does not show it. The output survives only on a translate row
    // whose text equals kept_output: with "A" stored, "A" keeps it, while "B" or none clears it.
    // Every other task type loses its output.
    return move_to_pending(*this, pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'pending', phase = NULL, error = NULL, "
            "output = CASE WHEN task_type = 'translate' AND output IS ? THEN output ELSE NULL END "
            "WHERE id = ? AND (status <> 'processing' OR ?)",
            kept_output, subtask_id, run_ended_unstored);
    });
}

ManagerResult<bool> AiSubtitlesManager::refine_again(std::string_view subtask_id) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // Leaves output and completed_at in place, unlike retry_subtask, which may clear the output.
    // The output marks the open row as a refinement over an existing result, and the kept time is
    // the one a restore goes back to.
    return move_to_pending(*this, pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'pending', phase = NULL, error = NULL "
            "WHERE id = ? AND status = 'completed' AND task_type = 'transcribe_with_refine' "
            "AND output IS NOT NULL",
            subtask_id);
    });
}

ManagerResult<bool> AiSubtitlesManager::translate_rest(std::string_view subtask_id) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // The stored output stays on the row while it waits and runs. The restore statement covers
    // only transcribe_with_refine, so stopping this run marks the row cancelled, with the output
    // still in it.
    return move_to_pending(*this, pool_, subtask_id, now, [&](database::Connection& conn) {
        return conn.execute(
            "UPDATE ai_subtasks SET status = 'pending', phase = NULL, error = NULL "
            "WHERE id = ? AND status = 'completed' AND task_type = 'translate' "
            "AND output IS NOT NULL",
            subtask_id);
    });
}

// Treats every processing row in the database as interrupted, whatever its group, so it must not
// be called while subtasks are really running. Each step up to the cancellation relies on those
// rows still being marked processing, which fixes the order: collect the groups, skip the
// dependants, restore, then cancel.
ManagerResult<std::uint64_t> AiSubtitlesManager::recover_interrupted(
    std::string_view error_json) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    auto move = Move::begin(pool_);
    if (!move)
        return move_error("DB_ERROR", "Failed to recover orphan subtasks: ", move.error());
    // The groups to derive afterwards: those of the interrupted rows, and any still marked
    // processing with nothing left running in them.
    std::set<std::string> groups;
    // Has to come before the updates, since afterwards no subtask is processing and the groups
    // could no longer be found this way. UNION and the set both remove duplicates, so each group
    // is derived once.
    auto rows = move->conn().query_all(
        "SELECT group_id FROM ai_subtasks WHERE status = 'processing' UNION "
        "SELECT id FROM ai_task_groups WHERE status = 'processing'");
    if (!rows)
        return move_error("DB_ERROR", "Failed to recover orphan subtasks: ", rows.error());
    for (const database::Row& row : *rows)
        if (auto id = row.get<std::string>(0))
            groups.insert(std::move(*id));
    // Their dependants would wait for them for ever: skipped with the same reason, and armed
    // again when a retry of the interrupted one completes (as after a failure).
    if (auto done = move->conn().execute(
            "UPDATE ai_subtasks SET status = 'skipped', completed_at = ?, error = ? "
            "WHERE status = 'pending' AND depends_on IN "
            "(SELECT id FROM ai_subtasks WHERE status = 'processing')",
            now, error_json);
        !done)
        return move_error("DB_ERROR",
                          "Failed to skip dependants of orphan subtasks: ", done.error());
    // Must precede the cancellation, which takes every row still processing and would mark these
    // refinements as cancelled too.
    auto restored = move->conn().execute(
        std::string(kRestoreRefineAgainSql) + "status = 'processing'", now);
    if (!restored)
        return move_error("DB_ERROR", "Failed to recover orphan subtasks: ", restored.error());
    auto moved = move->conn().execute(
        "UPDATE ai_subtasks SET status = 'cancelled', completed_at = ?, error = ? "
        "WHERE status = 'processing'",
        now, error_json);
    if (!moved)
        return move_error("DB_ERROR", "Failed to recover orphan subtasks: ", moved.error());
    for (const std::string& group : groups)
        if (auto derived = move->derive_group(group, now); !derived)
            return move_error("DB_ERROR",
                              "Failed to recover orphan task groups: ", derived.error());
    if (auto committed = move->commit(); !committed)
        return move_error("DB_ERROR", "Failed to recover orphan subtasks: ", committed.error());
    // Only groups are announced; the interrupted, restored and skipped subtasks send no events of
    // their own.
    move->announce_groups(*this);
    // Skipped dependants are not counted: one cancelled row, one restored row and three dependants
    // give 2.
    return *moved + *restored;
}

ManagerResult<std::optional<std::string>> AiSubtitlesManager::subtask_output_text(
    std::string_view subtask_id, bool completed_only) const {
    // With completed_only true, NOT ? is false and the status must be 'completed'; with false, the
    // condition holds for any status. This lets a caller read the output of a row that is pending
    // again or was stopped.
    auto row = pool_.query_optional(
        "SELECT output FROM ai_subtasks WHERE id = ? AND (status = 'completed' OR NOT ?)",
        subtask_id, completed_only);
    if (!row)
        return bare_db_error(row.error());
    if (!*row)
        return std::optional<std::string>();
    // A NULL column gives the same empty optional as a missing row, so callers cannot tell the two
    // apart from this answer.
    auto text = (**row).get<std::optional<std::string>>(0);
    if (!text)
        return bare_db_error(text.error());
    return std::move(*text);
}

ManagerResult<std::string> AiSubtitlesManager::subtask_group_id(std::string_view subtask_id) const {
    // Unlike Move::group_of, the return type has no empty form for an unknown id. It also reads
    // outside any move, so a change made on the strength of it needs a guard of its own.
    auto group = pool_.query_scalar<std::string>("SELECT group_id FROM ai_subtasks WHERE id = ?",
                                                 subtask_id);
    if (!group)
        return bare_db_error(group.error());
    return std::move(*group);
}

ManagerResult<std::int64_t> AiSubtitlesManager::processing_count() const {
    // Counts over all groups and only describes the moment of the read. It reserves nothing:
    // try_claim_subtask does not look at this number, so a limit on parallel runs is for the
    // caller to keep.
    auto counted = pool_.query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM ai_subtasks WHERE status = 'processing'");
    if (!counted)
        return move_error("DB_ERROR", "Failed to get processing subtasks: ", counted.error());
    return *counted;
}

}  // namespace tarnwick::commands::ai_subtitles
