#pragma once

// AiSubtitlesManager: the one owner of the two task tables. Every command, scheduler pass
// and running subtask builds one with from_db, runs a few statements through it and drops it.
// It keeps no cache and takes no lock of its own: reads go to the database, and every status
// write announces itself with an "ai-subtitles:" event through the window's event sink. No
// code outside store/ writes or reads these tables with SQL of its own (scripts/check-layers).
//
//   auto manager = AiSubtitlesManager::from_db(window);
//   if (!manager) return ...;                       // DB_ERROR "Failed to get database: ..."
//   if (manager->try_claim_subtask(id).value_or(false)) ...;
//
// The moves of a subtask row. Each is one UPDATE guarded by the states it may move from: a row
// in any other state is left as it is and the move answers that it changed nothing. A move
// that changes a status derives the group's status from its subtasks in the same transaction
// (and announces it), so a group never reads what its subtasks no longer say.
//
//   move                        from                                  to
//   try_claim_subtask           pending                               processing (started_at)
//   return_to_pending           processing                            pending (started_at back)
//   record_phase                processing                            processing (phase)
//   store_run_output            processing                            processing (output)
//   complete_subtask            processing; cancelled (a run that     completed (output);
//                               finished as its cancel landed)        skipped dependants pending
//   fail_subtask                processing                            failed; pending dependants
//                                                                     skipped
//   skip_dependants             pending (depends_on = the subtask)    skipped
//   skip_subtask                pending, processing                   skipped
//   cancel_subtask              pending, processing (or processing    cancelled (phase, error);
//                               alone for a run's own cancel)         a Refine again: completed
//                                                                     (its earlier output kept)
//   retry_subtask               any but processing (processing too    pending (phase, error and
//                               when its run ended unstored)          output cleared)
//   refine_again                completed transcribe_with_refine      pending (phase and error
//                               with an output                        cleared, output kept: the
//                                                                     run writes in its place)
//   translate_rest              completed translate with an output    pending (phase and error
//                                                                     cleared, output kept: the
//                                                                     run finishes its file)
//   recover_interrupted         processing (every row)                cancelled (a Refine again:
//                                                                     completed as above); their
//                                                                     pending dependants skipped
//   store_unstored_ends         processing                            completed / failed
//   store_noted_ends (start)    processing, cancelled                 completed
//
// Failures are ApiError values whose message is a fixed prefix and the underlying text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_response/api_response.h"
#include "commands/ai_subtitles/model/create_request.h"
#include "commands/ai_subtitles/model/scheduler_resources.h"
#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/model/subtask_error.h"
#include "commands/ai_subtitles/model/task_enums.h"
#include "commands/ai_subtitles/model/task_records.h"
#include "core/event_sink.h"
#include "database/pool.h"
#include "utils/clock.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

template <typename T>
using ManagerResult = std::expected<T, api_response::ApiError>;

inline constexpr std::string_view kGroupUpdatedEvent = "ai-subtitles:group-updated";
inline constexpr std::string_view kSubtaskUpdatedEvent = "ai-subtitles:subtask-updated";
inline constexpr std::string_view kGroupCreatedEvent = "ai-subtitles:group-created";
inline constexpr std::string_view kSubtaskCreatedEvent = "ai-subtitles:subtask-created";
inline constexpr std::string_view kGroupDeletedEvent = "ai-subtitles:group-deleted";

// A group's status from the statuses of its subtasks (at least one); the first rule that
// matches wins: all completed -> completed; all failed or skipped -> failed; all cancelled ->
// cancelled; any processing -> processing; some completed and some failed, skipped or
// cancelled -> partial; any cancelled -> cancelled; otherwise queued.
TaskGroupStatus derive_group_status(std::span<const SubTaskStatus> statuses);

// The first eight characters of an id (all of it when shorter), as log lines name groups and
// subtasks.
std::string_view short_id(std::string_view id);

// The failure value of the manager's operations: `code`, and `prefix` followed by the cause.
std::unexpected<api_response::ApiError> api_error(std::string_view code, std::string_view prefix,
                                                  const Error& cause);

class AiSubtitlesManager {
  public:
    // Over the process database (get_db). `window` may be null: the manager then emits nothing.
    // Fails with DB_ERROR "Failed to get database: " and get_db's text.
    static ManagerResult<AiSubtitlesManager> from_db(
        core::EventSink* window, const utils::Clock& clock = utils::system_clock());
    // Over a given pool (tests, benchmarks).
    AiSubtitlesManager(database::Pool pool, core::EventSink* window,
                       const utils::Clock& clock = utils::system_clock());

    const database::Pool& pool() const { return pool_; }
    core::EventSink* window() const { return window_; }
    const utils::Clock& clock() const { return *clock_; }

    // ---- reads --------------------------------------------------------------------------

    // NOT_FOUND "Subtask not found: " + the toolkit's text (a missing row gives
    // "no rows returned by a query that expected to return at least one row"); PARSE_ERROR
    // "Failed to parse subtask: " when the stored task type is unknown.
    ManagerResult<SubTask> get_subtask(std::string_view subtask_id) const;
    // NOT_FOUND "Task group not found: " as above.
    ManagerResult<TaskGroup> get_task_group(std::string_view group_id) const;
    // Oldest first (rows of one second in insertion order); DB_ERROR "Failed to get subtasks: "
    // or PARSE_ERROR "Failed to parse subtask: " for the first row that does not convert.
    ManagerResult<std::vector<SubTask>> get_subtasks_by_group(std::string_view group_id) const;
    // Newest first, rows of one second last-inserted first; DB_ERROR
    // "Failed to list task groups: ".
    ManagerResult<std::vector<TaskGroup>> list_task_groups() const;
    // Every group (in list_task_groups order) with its subtasks (in get_subtasks_by_group
    // order), read in one snapshot with two statements. Errors as the two reads above.
    ManagerResult<std::vector<TaskGroupWithSubtasks>> list_task_groups_with_subtasks() const;
    // The same listing handed over as it is read, for a caller that turns it into something
    // else at once (the list reply): no per-group record lists are built.
    class TaskListReader {
      public:
        virtual ~TaskListReader() = default;
        // Every listed group, once, before any subtask.
        virtual void groups(std::vector<TaskGroup>&& groups) = 0;
        // One subtask of groups()[group], in list_task_groups_with_subtasks order.
        virtual void subtask(std::size_t group, SubTask&& subtask) = 0;
    };
    // Which read of the listing failed: the group query (its transaction included), or the
    // subtasks read after it.
    enum class TaskListRead : std::uint8_t { groups, subtasks };
    struct TaskListFailure {
        api_response::ApiError error;
        TaskListRead read = TaskListRead::groups;
    };
    std::expected<void, TaskListFailure> read_task_list(TaskListReader& reader) const;

    // ---- status writes ------------------------------------------------------------------

    // The two unguarded writes below store what they are given; no task flow uses them (the
    // moves derive the group themselves). They stay for repairs and the manager's own tests.
    //
    // Stores the status; completed_at is set for completed, partial and failed and kept
    // otherwise; updated_at always. Emits "ai-subtitles:group-updated" (also when no row
    // matched). DB_ERROR "Failed to update task group status: ".
    ManagerResult<void> update_task_group_status(std::string_view group_id,
                                                 TaskGroupStatus status) const;
    // Derives the group's status from its subtasks and stores it, read and written in one
    // transaction; a group without subtasks is left alone.
    ManagerResult<void> refresh_task_group_status(std::string_view group_id) const;
    // Stores status and phase (the phase is always overwritten, NULL when absent); started_at
    // for processing, completed_at for completed, failed and skipped. Emits
    // "ai-subtitles:subtask-updated". DB_ERROR "Failed to update subtask status: ".
    ManagerResult<void> update_subtask_status(std::string_view subtask_id, SubTaskStatus status,
                                              std::optional<std::string_view> phase) const;
    // Stores status completed, the output (compact JSON) and completed_at, returns its skipped
    // dependants to pending and derives the group, then emits "ai-subtitles:subtask-completed"
    // and the group's event. True when the row moved (no event otherwise). DB_ERROR
    // "Failed to complete subtask: ".
    ManagerResult<bool> complete_subtask(std::string_view subtask_id,
                                         const SubTaskOutput& output) const;
    // Marks skipped with the error (the stored one is kept when none is given), clears the
    // phase, sets completed_at and derives the group. Emits "ai-subtitles:subtask-updated"
    // when the row moved. DB_ERROR "Failed to skip subtask: ".
    ManagerResult<bool> skip_subtask(std::string_view subtask_id,
                                     const std::optional<SubTaskError>& error) const;
    // pending -> processing, only when the row is pending: true when this call moved it. The
    // group is derived in the same transaction and announced. DB_ERROR
    // "Failed to claim subtask: ".
    ManagerResult<bool> try_claim_subtask(std::string_view subtask_id) const;

    // ---- scheduling (manager_scheduling.cpp) -------------------------------------------

    // Lane -> number of subtasks in status processing holding it now (store/run_lanes.h), read
    // afresh; with `waiting_holds` false a run waiting for a lane holds nothing. DB_ERROR
    // "Failed to get processing subtasks: ", PARSE_ERROR "Failed to parse processing subtask: ".
    ManagerResult<SchedulerResourceUsage> processing_resource_usage(
        bool waiting_holds = true) const;
    // Claims the oldest runnable pending subtask of an existing group and returns it as read
    // before the claim; nothing when none can be claimed now. On the way it skips subtasks
    // whose dependency failed or was skipped (refreshing their group). Gemini subtasks whose
    // dependency has completed wait while the cooldown runs (holding no lane), and
    // `cooldown_waits`, when given, is set when one did. The oldest subtask that waits only
    // for the lane it starts on keeps it: no younger subtask is claimed on that lane.
    ManagerResult<std::optional<SubTask>> claim_next_pending_subtask(
        bool* cooldown_waits = nullptr) const;
    // Whether a subtask that calls Gemini (subtask_needs_gemini: refine, transcript, translate,
    // and a transcription with refinement, glossary or speakers) must wait for the Gemini
    // cooldown to end before it may start. Writes nothing.
    static bool waits_for_gemini_cooldown(const SubTask& subtask);
    // Stores status failed, the error and completed_at (the phase kept, or cleared with
    // `clear_phase`), skips its pending dependants and derives the group, then emits
    // "ai-subtitles:subtask-failed". True when the row moved. DB_ERROR
    // "Failed to fail subtask: ".
    ManagerResult<bool> fail_subtask(std::string_view subtask_id, const SubTaskError& error,
                                     bool clear_phase = false) const;

    // ---- moves (task_moves.cpp; the table at the top) ---------------------------------

    // The phase of a running subtask; nothing for a row that is not processing.
    ManagerResult<bool> record_phase(std::string_view subtask_id, std::string_view phase) const;
    // A running subtask's own output column (translation progress); processing rows only.
    // DB_ERROR with the toolkit's text.
    ManagerResult<bool> store_run_output(std::string_view subtask_id,
                                         std::string_view output_json) const;
    // A claimed subtask that will not run goes back to pending with its earlier start time.
    ManagerResult<bool> return_to_pending(std::string_view subtask_id,
                                          std::optional<std::int64_t> started_at) const;
    // Pending dependants of `subtask_id` become skipped (no error, no event of their own).
    ManagerResult<std::uint64_t> skip_dependants(std::string_view subtask_id) const;
    // Which rows a cancel may move.
    enum class CancelFrom { PendingOrProcessing, Processing };
    // Stores cancelled with the phase, the error JSON and completed_at (a Refine again goes
    // back to its completed result instead); emits "ai-subtitles:subtask-updated" with the
    // status stored. True when the row moved. DB_ERROR
    // "Failed to update subtask status: ".
    ManagerResult<bool> cancel_subtask(std::string_view subtask_id, std::string_view phase,
                                       std::string_view error_json, std::int64_t now,
                                       CancelFrom from) const;
    // Back to pending for another run: phase and error cleared, the output kept only for a
    // translate row still holding `kept_output`. A processing row moves only when
    // `run_ended_unstored`. True when the row moved. DB_ERROR
    // "Failed to update subtask status: ".
    ManagerResult<bool> retry_subtask(std::string_view subtask_id,
                                      const std::optional<std::string>& kept_output,
                                      bool run_ended_unstored) const;
    // A completed transcription with refinement back to pending to refine its kept first
    // pass again: the output stays, naming the files the new run writes over. True when the
    // row moved. DB_ERROR "Failed to update subtask status: ".
    ManagerResult<bool> refine_again(std::string_view subtask_id) const;
    // A completed translation back to pending to translate the cues it left in the source
    // language: the output stays, naming the file the new run finishes in place. True when
    // the row moved. DB_ERROR "Failed to update subtask status: ".
    ManagerResult<bool> translate_rest(std::string_view subtask_id) const;
    struct CancelledGroup {
        TaskGroupStatus status = TaskGroupStatus::Cancelled;  // the group's after the move
        std::size_t stopped = 0;                              // subtasks moved
    };
    // Every pending or processing subtask of the group becomes cancelled with the phase, the
    // error JSON and completed_at (a Refine again goes back to its completed result), and
    // the group is derived (a group without subtasks is
    // stored cancelled), in one transaction. Emits "ai-subtitles:subtask-updated" for each
    // and the group's event. DB_ERROR "Failed to update subtask status: ".
    ManagerResult<CancelledGroup> cancel_group(std::string_view group_id, std::string_view phase,
                                               std::string_view error_json, std::int64_t now) const;
    // At start-up: every processing row (no run of this process holds it) becomes cancelled
    // with `error_json`, its pending dependants skipped with the same error, and each group
    // touched is derived again. The number of rows moved.
    ManagerResult<std::uint64_t> recover_interrupted(std::string_view error_json) const;
    // The stored output text of a subtask (of a completed one with `completed_only`); nothing
    // when there is none. DB_ERROR with the toolkit's text.
    ManagerResult<std::optional<std::string>> subtask_output_text(std::string_view subtask_id,
                                                                  bool completed_only) const;
    // The group of a subtask. DB_ERROR with the toolkit's text.
    ManagerResult<std::string> subtask_group_id(std::string_view subtask_id) const;
    // How many rows are processing.
    ManagerResult<std::int64_t> processing_count() const;

    // ---- creation and deletion ----------------------------------------------------------

    // Writes the group (queued) and its subtasks (pending) in one transaction, resolving each
    // depends_on_index that names an earlier entry; after the commit emits
    // "ai-subtitles:group-created" and one "ai-subtitles:subtask-created" per subtask. A group
    // row that cannot be written gives DB_ERROR "Failed to create task group: "; a subtask row
    // or the commit that fails gives CREATE_SUBTASK_FAILED "Failed to create subtask: " with
    // details {"group_id": id}. A failure leaves no row and sends no event. `metadata` is
    // stored as given (the command merges the request's output_dir into it).
    ManagerResult<TaskGroupWithSubtasks> create_task_group_with_subtasks(
        const std::string& source_file, SourceType source_type,
        const std::optional<TaskGroupMetadata>& metadata,
        std::span<const CreateSubTaskRequest> subtasks) const;
    // Deletes the group row (its subtasks, glossary terms and speaker profiles go with it by
    // the cascading keys), removes the chunk answers its subtasks kept for a retry
    // (kept_chunks_folder_of) and emits "ai-subtitles:group-deleted", also when no row matched.
    // DB_ERROR "Failed to delete task group: ".
    ManagerResult<void> delete_task_group(std::string_view group_id) const;

    // ---- pre-analysis results -----------------------------------------------------------

    // One INSERT OR REPLACE per item, in order, with one created_at for the batch; no
    // transaction, so the rows before a failing one stay. DB_ERROR
    // "Failed to save glossary term: " / "Failed to save speaker profile: ".
    ManagerResult<void> save_glossary_terms(std::string_view group_id,
                                            std::span<const GlossaryItem> items) const;
    ManagerResult<void> save_speaker_profiles(std::string_view group_id,
                                              std::span<const SpeakerProfile> profiles) const;

    // ---- events -------------------------------------------------------------------------

    // Sends the event through the window's sink; without a window the payload is dropped, and
    // a failure to emit is ignored.
    void emit_event(std::string_view event, const utils::OrderedJson& payload) const;

  private:
    database::Pool pool_;
    core::EventSink* window_ = nullptr;
    const utils::Clock* clock_ = nullptr;
};

}  // namespace tarnwick::commands::ai_subtitles
