/*
 * Reads and writes the task tables through a connection pool and reports writes as events. Reads
 * go from a database row to a raw row struct to a record, and each stage that can fail has its own
 * error code and prefix. Writes run their SQL first and emit only once it has succeeded, so a
 * failed write is never announced. Creating a group and listing groups with their subtasks each
 * hold one transaction; the other operations run statements straight on the pool or on one
 * connection taken from it. The manager's own state is just the pool, the sink and the clock.
 */
#include "commands/ai_subtitles/store/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "commands/ai_subtitles/model/task_rows.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "database/database.h"
#include "database/transaction.h"
#include "logger/log.h"
#include "utils/uuid.h"

namespace tarnwick::commands::ai_subtitles {

// Returns std::unexpected rather than a result type, so one call serves as the return value of any
// ManagerResult<T>. Prefix and cause are joined with nothing between them, which is why the
// prefixes passed in end in ": ".
std::unexpected<api_response::ApiError> api_error(std::string_view code, std::string_view prefix,
                                                  const Error& cause) {
    return std::unexpected(
        api_response::ApiError(std::string(code), std::string(prefix) + cause.text()));
}

namespace {

// Cancelled is left out on purpose of the rule: a group stored as cancelled through
// update_task_group_status keeps whatever completed_at it had.
bool sets_group_completion(TaskGroupStatus s) {
    return s == TaskGroupStatus::Completed || s == TaskGroupStatus::Partial ||
           s == TaskGroupStatus::Failed;
}

bool sets_subtask_completion(SubTaskStatus s) {
    return s == SubTaskStatus::Completed || s == SubTaskStatus::Failed ||
           s == SubTaskStatus::Skipped;
}

// An absent value stays nullopt instead of becoming the text of an empty object, so the column can
// tell "not given" from "given but empty".
std::optional<std::string> json_text_or_null(const auto& value) {
    if (!value)
        return std::nullopt;
    return value->to_json_text();
}

// Rows of one second keep their insertion order, so a group's subtasks list as requested.
constexpr std::string_view kSubtasksOfGroupSql =
    "SELECT * FROM ai_subtasks WHERE group_id = ? ORDER BY created_at ASC, rowid ASC";
// Sorted by the same keys as the query for one group, so picking one group's rows out of this list
// gives them in the same order, although rows of different groups may alternate.
constexpr std::string_view kAllSubtasksSql =
    "SELECT * FROM ai_subtasks ORDER BY created_at ASC, rowid ASC";
constexpr std::string_view kListGroupsSql =
    "SELECT * FROM ai_task_groups ORDER BY created_at DESC, rowid DESC";

// Takes the connection from the caller so that it can run on a plain pooled one for
// list_task_groups or inside the transaction of read_task_list. The first row that does not
// convert fails the whole listing; no partial list is returned.
ManagerResult<std::vector<TaskGroup>> read_groups(database::Connection& conn) {
    auto rows = conn.query_all(kListGroupsSql);
    if (!rows)
        return api_error("DB_ERROR", "Failed to list task groups: ", rows.error());
    std::vector<TaskGroup> groups;
    groups.reserve(rows->size());
    for (const database::Row& row : *rows) {
        auto group = task_group_from_row(row);
        if (!group)
            return api_error("DB_ERROR", "Failed to list task groups: ", group.error());
        groups.push_back(std::move(*group));
    }
    return groups;
}

}  // namespace

// Counts each status once and then tries the rules from top to bottom, so their order is part of
// the result. The span must not be empty: with n = 0 the first rule already matches, as 0 == 0,
// and the group would read as completed.
TaskGroupStatus derive_group_status(std::span<const SubTaskStatus> statuses) {
    auto count = [&](auto pred) {
        return static_cast<std::size_t>(std::count_if(statuses.begin(), statuses.end(), pred));
    };
    const std::size_t n = statuses.size();
    const auto is = [](SubTaskStatus want) {
        return [want](SubTaskStatus s) { return s == want; };
    };
    const std::size_t completed = count(is(SubTaskStatus::Completed));
    const std::size_t failed = count(is(SubTaskStatus::Failed));
    const std::size_t skipped = count(is(SubTaskStatus::Skipped));
    const std::size_t cancelled = count(is(SubTaskStatus::Cancelled));
    const std::size_t processing = count(is(SubTaskStatus::Processing));
    if (completed == n)
        return TaskGroupStatus::Completed;
    // Has to come before the partial rule and counts both kinds together: one failed subtask and
    // its one skipped dependant give 1 + 1 == 2, a failed group.
    if (failed + skipped == n)
        return TaskGroupStatus::Failed;
    if (cancelled == n)
        return TaskGroupStatus::Cancelled;
    // Stands above the partial and cancelled rules so that a group with work still running is not
    // shown as ended: completed, failed and processing together give processing.
    if (processing > 0)
        return TaskGroupStatus::Processing;
    // Pending subtasks do not hold this back: one completed, one failed and one pending give
    // partial. One failed and one pending have nothing completed, so they fall through to queued.
    if (completed > 0 && failed + skipped + cancelled > 0)
        return TaskGroupStatus::Partial;
    if (cancelled > 0)
        return TaskGroupStatus::Cancelled;
    return TaskGroupStatus::Queued;
}

// The result is a view into the caller's id and is valid only as long as that text is.
std::string_view short_id(std::string_view id) {
    return id.substr(0, std::min<std::size_t>(id.size(), 8));
}

// The clock is kept by address and the window as a bare pointer, so both must outlive the manager
// returned here.
ManagerResult<AiSubtitlesManager> AiSubtitlesManager::from_db(core::EventSink* window,
                                                              const utils::Clock& clock) {
    auto pool = database::get_db();
    if (!pool)
        return api_error("DB_ERROR", "Failed to get database: ", pool.error());
    return AiSubtitlesManager(std::move(*pool), window, clock);
}

AiSubtitlesManager::AiSubtitlesManager(database::Pool pool, core::EventSink* window,
                                       const utils::Clock& clock)
    : pool_(std::move(pool)), window_(window), clock_(&clock) {}

// ---- reads ----------------------------------------------------------------------------

ManagerResult<SubTask> AiSubtitlesManager::get_subtask(std::string_view subtask_id) const {
    // A failed query and a row that cannot be read into SubTaskRow both answer NOT_FOUND;
    // PARSE_ERROR is kept for a row that was read but whose values do not make a SubTask.
    auto row = pool_.query_one("SELECT * FROM ai_subtasks WHERE id = ?", subtask_id);
    if (!row)
        return api_error("NOT_FOUND", "Subtask not found: ", row.error());
    auto raw = SubTaskRow::from_row(*row);
    if (!raw)
        return api_error("NOT_FOUND", "Subtask not found: ", raw.error());
    auto subtask = to_sub_task(std::move(*raw));
    if (!subtask)
        return api_error("PARSE_ERROR", "Failed to parse subtask: ", subtask.error());
    return std::move(*subtask);
}

ManagerResult<TaskGroup> AiSubtitlesManager::get_task_group(std::string_view group_id) const {
    auto row = pool_.query_one("SELECT * FROM ai_task_groups WHERE id = ?", group_id);
    if (!row)
        return api_error("NOT_FOUND", "Task group not found: ", row.error());
    auto raw = TaskGroupRow::from_row(*row);
    if (!raw)
        return api_error("NOT_FOUND", "Task group not found: ", raw.error());
    return to_task_group(std::move(*raw));
}

ManagerResult<std::vector<SubTask>> AiSubtitlesManager::get_subtasks_by_group(
    std::string_view group_id) const {
    auto rows = pool_.query_all(kSubtasksOfGroupSql, group_id);
    if (!rows)
        return api_error("DB_ERROR", "Failed to get subtasks: ", rows.error());
    // Reads every row into its raw form before converting any. A row that cannot be read therefore
    // gives DB_ERROR even when an earlier row would have failed conversion with PARSE_ERROR.
    std::vector<SubTaskRow> raws;
    raws.reserve(rows->size());
    for (const database::Row& row : *rows) {
        auto raw = SubTaskRow::from_row(row);
        if (!raw)
            return api_error("DB_ERROR", "Failed to get subtasks: ", raw.error());
        raws.push_back(std::move(*raw));
    }
    std::vector<SubTask> subtasks;
    subtasks.reserve(raws.size());
    for (SubTaskRow& raw : raws) {
        auto subtask = to_sub_task(std::move(raw));
        if (!subtask)
            return api_error("PARSE_ERROR", "Failed to parse subtask: ", subtask.error());
        subtasks.push_back(std::move(*subtask));
    }
    return subtasks;
}

ManagerResult<std::vector<TaskGroup>> AiSubtitlesManager::list_task_groups() const {
    auto conn = pool_.acquire();
    if (!conn)
        return api_error("DB_ERROR", "Failed to list task groups: ", conn.error());
    return read_groups(conn->get());
}

ManagerResult<std::vector<TaskGroupWithSubtasks>>
AiSubtitlesManager::list_task_groups_with_subtasks() const {
    // Collects the streamed listing into whole records. It relies on groups arriving once and
    // first: each group's place in out is then the index that subtask is later called with.
    class Records : public TaskListReader {
      public:
        void groups(std::vector<TaskGroup>&& groups) override {
            out.reserve(groups.size());
            for (TaskGroup& group : groups)
                out.push_back(TaskGroupWithSubtasks{std::move(group), {}});
        }
        void subtask(std::size_t group, SubTask&& subtask) override {
            out[group].subtasks.push_back(std::move(subtask));
        }
        std::vector<TaskGroupWithSubtasks> out;
    };
    Records records;
    // The caller gets only the ApiError; which of the two reads failed is dropped here, and the
    // half-filled records go with it.
    if (auto read = read_task_list(records); !read)
        return std::unexpected(std::move(read.error().error));
    return std::move(records.out);
}

// Hands groups over first and then each subtask with the position of its group. The reader may
// already hold the groups and some subtasks when a later row fails, so it must discard what it
// collected if this returns an error.
std::expected<void, AiSubtitlesManager::TaskListFailure> AiSubtitlesManager::read_task_list(
    TaskListReader& reader) const {
    const auto failed = [](TaskListRead read, std::unexpected<api_response::ApiError> error) {
        return std::unexpected(TaskListFailure{std::move(error.error()), read});
    };
    // One read transaction on one connection: the groups and their subtasks come from the same
    // snapshot, and the listing costs two statements however many groups there are (the
    // interface reloads it on every lifecycle event).
    auto tx = pool_.begin(database::TransactionMode::Deferred);
    if (!tx)
        return failed(TaskListRead::groups,
                      api_error("DB_ERROR", "Failed to list task groups: ", tx.error()));
    auto groups = read_groups(tx->connection());
    if (!groups)
        return failed(TaskListRead::groups, std::unexpected(std::move(groups.error())));

    std::unordered_map<std::string, std::size_t> index;
    index.reserve(groups->size());
    // The ids are copied into the index before the groups are moved to the reader; after that move
    // the vector here can no longer be relied on. With groups A and B listed in that order, a
    // subtask row of B is reported with index 1.
    for (std::size_t i = 0; i < groups->size(); ++i)
        index.emplace((*groups)[i].id, i);
    reader.groups(std::move(*groups));

    auto stmt = tx->connection().prepare(kAllSubtasksSql);
    if (!stmt)
        return failed(TaskListRead::subtasks,
                      api_error("DB_ERROR", "Failed to get subtasks: ", stmt.error()));
    // Each step has three outcomes: an error, true with a current row to read, or false at the end
    // of the rows.
    while (true) {
        auto more = stmt->step();
        if (!more)
            return failed(TaskListRead::subtasks,
                          api_error("DB_ERROR", "Failed to get subtasks: ", more.error()));
        if (!*more)
            break;
        auto raw = SubTaskRow::from_row(stmt->current_row());
        if (!raw)
            return failed(TaskListRead::subtasks,
                          api_error("DB_ERROR", "Failed to get subtasks: ", raw.error()));
        // The lookup comes before the conversion for two reasons: the conversion moves the raw row
        // away, and a row of no listed group is passed over without its contents being able to
        // fail the listing.
        auto it = index.find(raw->group_id);
        if (it == index.end())
            continue;  // belongs to no listed group
        auto subtask = to_sub_task(std::move(*raw));
        if (!subtask)
            return failed(TaskListRead::subtasks,
                          api_error("PARSE_ERROR", "Failed to parse subtask: ", subtask.error()));
        reader.subtask(it->second, std::move(*subtask));
    }
    (void)tx->commit();  // read-only: nothing to lose if this fails
    return {};
}

// ---- status writes --------------------------------------------------------------------

ManagerResult<void> AiSubtitlesManager::update_task_group_status(std::string_view group_id,
                                                                 TaskGroupStatus status) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    const std::string_view text = to_text(status);
    // An empty value reaches COALESCE as NULL and leaves the stored time alone. A group completed
    // at 1000 and later set to queued at 1200 gets updated_at 1200 and keeps completed_at 1000.
    const std::optional<std::int64_t> completed =
        sets_group_completion(status) ? std::optional(now) : std::nullopt;
    auto done = pool_.execute(
        "UPDATE ai_task_groups SET status = ?, updated_at = ?, "
        "completed_at = COALESCE(?, completed_at) WHERE id = ?",
        text, now, completed, group_id);
    if (!done)
        return api_error("DB_ERROR", "Failed to update task group status: ", done.error());
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["group_id"] = std::string(group_id);
    payload["status"] = std::string(text);
    emit_event(kGroupUpdatedEvent, payload);
    return {};
}

ManagerResult<void> AiSubtitlesManager::update_subtask_status(
    std::string_view subtask_id, SubTaskStatus status,
    std::optional<std::string_view> phase) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    const std::string_view text = to_text(status);
    // The two times follow the same COALESCE rule, each with its own statuses: processing touches
    // only started_at; completed, failed and skipped touch only completed_at; pending and
    // cancelled touch neither. The phase has no such fallback, so a caller that wants to keep it
    // must pass it again.
    const std::optional<std::int64_t> started =
        status == SubTaskStatus::Processing ? std::optional(now) : std::nullopt;
    const std::optional<std::int64_t> completed =
        sets_subtask_completion(status) ? std::optional(now) : std::nullopt;
    auto done = pool_.execute(
        "UPDATE ai_subtasks SET status = ?, phase = ?, started_at = COALESCE(?, started_at), "
        "completed_at = COALESCE(?, completed_at) WHERE id = ?",
        text, phase, started, completed, subtask_id);
    if (!done)
        return api_error("DB_ERROR", "Failed to update subtask status: ", done.error());
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["phase"] = phase ? utils::OrderedJson(std::string(*phase)) : utils::OrderedJson();
    payload["status"] = std::string(text);
    payload["subtask_id"] = std::string(subtask_id);
    emit_event(kSubtaskUpdatedEvent, payload);
    return {};
}

// ---- creation and deletion ------------------------------------------------------------

ManagerResult<TaskGroupWithSubtasks> AiSubtitlesManager::create_task_group_with_subtasks(
    const std::string& source_file, SourceType source_type,
    const std::optional<TaskGroupMetadata>& metadata,
    std::span<const CreateSubTaskRequest> requests) const {
    // One transaction: a scheduler pass never sees half a group, and a failure leaves nothing
    // behind to clean up.
    auto tx = pool_.begin(database::TransactionMode::Immediate);
    if (!tx)
        return api_error("DB_ERROR", "Failed to create task group: ", tx.error());

    TaskGroupWithSubtasks created;
    // A reference into created, so the fields filled in below are the ones returned and announced.
    TaskGroup& group = created.group;
    group.id = utils::new_uuid_v4();
    group.source_file = source_file;
    group.source_type = source_type;
    group.status = TaskGroupStatus::Queued;
    group.metadata = metadata;
    group.created_at = utils::unix_seconds(clock_->now());
    group.updated_at = group.created_at;

    // The status is written as a literal here and set as Queued on the record above. The two have
    // to agree, or the returned group and its event would differ from the stored row; the same
    // holds for 'pending' in the subtask insert below.
    auto inserted = tx->connection().execute(
        "INSERT INTO ai_task_groups (id, source_file, source_type, status, metadata, created_at, "
        "updated_at) VALUES (?, ?, ?, 'queued', ?, ?, ?)",
        group.id, group.source_file, to_text(group.source_type), json_text_or_null(metadata),
        group.created_at, group.updated_at);
    if (!inserted)
        return api_error("DB_ERROR", "Failed to create task group: ", inserted.error());

    // Used for a subtask row and for the commit alike. The id in the details names a group that
    // was rolled back, so it cannot be looked up afterwards.
    auto subtask_failure = [&](const Error& cause) {
        utils::OrderedJson details = utils::OrderedJson::object();
        details["group_id"] = group.id;
        return std::unexpected(api_response::ApiError("CREATE_SUBTASK_FAILED",
                                                      "Failed to create subtask: " + cause.text(),
                                                      std::move(details)));
    };

    created.subtasks.reserve(requests.size());
    // Runs in request order because a dependency is resolved to the id of a subtask already in
    // created.subtasks. With p = 2 and depends_on_index 0 the new row gets the id generated in the
    // first round; an index of 2 or more leaves depends_on empty.
    for (std::size_t p = 0; p < requests.size(); ++p) {
        const CreateSubTaskRequest& req = requests[p];
        SubTask subtask;
        subtask.id = utils::new_uuid_v4();
        subtask.group_id = group.id;
        subtask.task_type = req.task_type;
        subtask.status = SubTaskStatus::Pending;
        // Only an earlier entry can be depended on; anything else means no dependency.
        if (req.depends_on_index && *req.depends_on_index < p)
            subtask.depends_on = created.subtasks[*req.depends_on_index].id;
        subtask.input = req.input;
        subtask.options = req.options;
        // The clock is read again for each subtask, so a group's rows may fall into different
        // seconds; rows that share one are told apart by rowid when listed.
        subtask.created_at = utils::unix_seconds(clock_->now());

        auto row = tx->connection().execute(
            "INSERT INTO ai_subtasks (id, group_id, task_type, status, depends_on, input, "
            "options, created_at) VALUES (?, ?, ?, 'pending', ?, ?, ?, ?)",
            subtask.id, subtask.group_id, to_text(subtask.task_type), subtask.depends_on,
            json_text_or_null(subtask.input), json_text_or_null(subtask.options),
            subtask.created_at);
        if (!row)
            return subtask_failure(row.error());  // the guard rolls everything back
        created.subtasks.push_back(std::move(subtask));
    }

    // Until this succeeds nothing is visible to other connections, so the events wait for it: a
    // listener that reads the database on hearing one finds the rows.
    if (auto committed = tx->commit(); !committed)
        return subtask_failure(committed.error());

    utils::OrderedJson group_payload = utils::OrderedJson::object();
    group_payload["group"] = group.to_json();
    emit_event(kGroupCreatedEvent, group_payload);
    // The group's event goes out before those of its subtasks, which follow in request order, so a
    // listener knows the group by the time a subtask names it.
    for (const SubTask& subtask : created.subtasks) {
        utils::OrderedJson payload = utils::OrderedJson::object();
        payload["subtask"] = subtask.to_json();
        emit_event(kSubtaskCreatedEvent, payload);
    }
    return created;
}

ManagerResult<void> AiSubtitlesManager::delete_task_group(std::string_view group_id) const {
    // The ids are needed after the delete to find the kept folders, and the subtask rows go with
    // the group, so they have to be read first.
    auto subtasks = pool_.query_all("SELECT id FROM ai_subtasks WHERE group_id = ?", group_id);
    if (!subtasks)
        return api_error("DB_ERROR", "Failed to delete task group: ", subtasks.error());
    auto done = pool_.execute("DELETE FROM ai_task_groups WHERE id = ?", group_id);
    if (!done)
        return api_error("DB_ERROR", "Failed to delete task group: ", done.error());
    // The answers a failed run kept for its retry: no retry can come now.
    for (const database::Row& row : *subtasks) {
        // Cleaning up is best effort from here on: the group is already deleted, so an unreadable
        // id or a folder that cannot be removed neither stops the loop nor turns the result into a
        // failure.
        auto id = row.get<std::string>(0);
        if (!id)
            continue;
        if (const auto folder = kept_chunks_folder_of(*id)) {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        }
    }
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["group_id"] = std::string(group_id);
    emit_event(kGroupDeletedEvent, payload);
    return {};
}

// ---- pre-analysis results -------------------------------------------------------------

ManagerResult<void> AiSubtitlesManager::save_glossary_terms(
    std::string_view group_id, std::span<const GlossaryItem> items) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // Rows are keyed by the item's own id, so saving an item again under the same id replaces the
    // row and gives it this batch's created_at. An empty span runs no statement and still
    // succeeds, with a log line of 0 terms.
    for (const GlossaryItem& item : items) {
        auto done = pool_.execute(
            "INSERT OR REPLACE INTO ai_glossary_terms"
            "(id, task_group_id, term, translation, keep_original, notes, created_at)"
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            item.id, group_id, item.term, item.translation, item.keep_original, item.notes, now);
        if (!done)
            return api_error("DB_ERROR", "Failed to save glossary term: ", done.error());
    }
    logger::info(logger::targets::kAiSubtitles,
                 fmt::format("[Sub:Glossary] Saved {} terms for group {}", items.size(),
                             short_id(group_id)));
    return {};
}

ManagerResult<void> AiSubtitlesManager::save_speaker_profiles(
    std::string_view group_id, std::span<const SpeakerProfile> profiles) const {
    const std::int64_t now = utils::unix_seconds(clock_->now());
    // Works like save_glossary_terms: the first failing row ends the loop and its error is
    // returned, and the log line is written only when all rows were stored.
    for (const SpeakerProfile& p : profiles) {
        auto done = pool_.execute(
            "INSERT OR REPLACE INTO ai_speaker_profiles"
            "(id, task_group_id, speaker_id, voice_description, role, gender, name, created_at)"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            p.id, group_id, p.speaker_id, p.voice_description, p.role, p.gender, p.name, now);
        if (!done)
            return api_error("DB_ERROR", "Failed to save speaker profile: ", done.error());
    }
    logger::info(logger::targets::kAiSubtitles,
                 fmt::format("[Sub:Speakers] Saved {} profiles for group {}", profiles.size(),
                             short_id(group_id)));
    return {};
}

// ---- events ---------------------------------------------------------------------------

void AiSubtitlesManager::emit_event(std::string_view event,
                                    const utils::OrderedJson& payload) const {
    if (window_ == nullptr)
        return;
    // Turning the payload into text happens inside the try as well, so a payload that cannot be
    // serialised is dropped like an event the sink refuses, and callers can emit after a finished
    // write without handling exceptions.
    try {
        window_->emit(event, utils::dump_json(payload));
    } catch (...) {
        // An event that cannot be delivered changes nothing about the write it reports.
    }
}

}  // namespace tarnwick::commands::ai_subtitles
