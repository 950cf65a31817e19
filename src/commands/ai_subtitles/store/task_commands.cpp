/*
 * Answers four interface requests on task groups by calling a manager and wrapping what comes back
 * as a reply. Each call builds its own manager and keeps nothing afterwards, so the calls share
 * only the database and the register of running subtasks. Listing passes records through a reader
 * that turns them into JSON text as they arrive, while the reply for a single group is built as
 * one JSON value. Deletion depends on its order: running subtasks are signalled both before and
 * after the group is deleted.
 */
#include "commands/ai_subtitles/store/task_commands.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/create_checks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/output_folders.h"
#include "database/database.h"
#include "language_utils/char_classes.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Drops the error's code and keeps its message, which is how list, get and delete come to reject
// with bare text.
std::unexpected<Error> reject(const api_response::ApiError& error) {
    return fail(error.message);
}

// The request's output folder wins over one inside the metadata; a blank one changes nothing.
std::optional<TaskGroupMetadata> merged_metadata(const CreateTaskGroupRequest& req) {
    // Works on a copy, so the early returns below hand back the request's own metadata, including
    // a folder it may already name.
    std::optional<TaskGroupMetadata> metadata = req.metadata;
    if (!req.output_dir)
        return metadata;
    // A folder of "  /out " is stored as "/out"; one of only blanks trims to empty and leaves the
    // metadata's folder in force.
    const std::string_view dir = language_utils::trim_unicode_whitespace(*req.output_dir);
    if (dir.empty())
        return metadata;
    // A request may name a folder without sending metadata; an otherwise empty record is made to
    // carry it.
    if (!metadata)
        metadata.emplace();
    metadata->output_dir = std::string(dir);
    return metadata;
}

// The listing goes straight into the reply's text: each record is written as it is read, and
// no tree of the whole list is built (the interface reloads it on every lifecycle event).
class ReplyText : public AiSubtitlesManager::TaskListReader {
  public:
    // The position of a group in this vector is the index that subtask() receives, so the order
    // must stay as delivered until the text is taken.
    void groups(std::vector<TaskGroup>&& groups) override { groups_ = std::move(groups); }
    void subtask(std::size_t group, SubTask&& subtask) override {
        // The buffer is emptied and reused for each record, and the list keeps its own copy of the
        // text, so the next clear does not disturb it.
        scratch_.clear();
        subtask.append_json(scratch_);
        subtasks_.emplace_back(group, scratch_);
    }
    std::size_t size() const { return groups_.size(); }
    // [{"group":…,"subtasks":[…]},…]
    utils::JsonPieces take_text() && {
        // Read oldest first across all groups: sorted by group, each keeps that order.
        std::stable_sort(subtasks_.begin(), subtasks_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        utils::JsonPieces out;
        out.tail() += '[';
        // One cursor serves all groups, which works only because the subtasks are sorted by group
        // index. Arrivals (1,a), (0,b), (1,c) are now (0,b), (1,a), (1,c): group 0 takes b, group
        // 1 takes a and then c. A group without entries finds the cursor on a later index and gets
        // an empty array.
        auto next = subtasks_.begin();
        for (std::size_t i = 0; i < groups_.size(); ++i) {
            std::string& head = out.tail();
            head += i == 0 ? R"({"group":)" : R"(,{"group":)";
            groups_[i].append_json(head);
            head += R"(,"subtasks":[)";
            for (bool first = true; next != subtasks_.end() && next->first == i;
                 ++next, first = false) {
                std::string& text = out.tail();
                if (!first)
                    text += ',';
                text += next->second;
            }
            out.tail() += "]}";
        }
        out.tail() += ']';
        return out;
    }

  private:
    std::vector<TaskGroup> groups_;
    std::vector<std::pair<std::size_t, std::string>> subtasks_;  // group index, JSON text
    std::string scratch_;
};

}  // namespace

Result<api_response::ApiResponse> create_ai_task_group(core::EventSink* window,
                                                       const CreateTaskGroupRequest& req,
                                                       const utils::Clock& clock) {
    // Checked before the database is touched, so an invalid request gets its INVALID_REQUEST
    // answer even when no database is available.
    if (auto checked = check_create_request(req); !checked)
        return api_response::ApiResponse::fail("INVALID_REQUEST", checked.error().message);
    // Asked for separately from the manager, because a missing database rejects the call, while a
    // manager that cannot be built is answered inside the envelope.
    if (auto pool = database::get_db(); !pool)
        return fail(pool.error().text());
    auto manager = AiSubtitlesManager::from_db(window, clock);
    if (!manager)
        return api_response::ApiResponse::fail(std::move(manager.error()));
    auto created = manager->create_task_group_with_subtasks(req.source_file, req.source_type,
                                                            merged_metadata(req), req.subtasks);
    if (!created)
        return api_response::ApiResponse::fail(std::move(created.error()));
    return api_response::ApiResponse::ok(created->to_json());
}

Result<api_response::ApiResponse> list_ai_task_groups(core::EventSink* window) {
    logger::trace(kTarget, "[Sub:Groups] Listing task groups");
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager) {
        logger::error(kTarget, "[Sub:Groups] Failed to get manager: " + manager.error().message);
        return reject(manager.error());
    }
    ReplyText reply;
    auto listed = manager->read_task_list(reply);
    if (!listed) {
        // Only a failure of the group query itself is logged; a subtask read is not.
        const AiSubtitlesManager::TaskListFailure& failure = listed.error();
        if (failure.read == AiSubtitlesManager::TaskListRead::groups)
            logger::error(kTarget, "[Sub:Groups] Failed to list groups: " + failure.error.message);
        return reject(failure.error);
    }
    logger::trace(kTarget, "[Sub:Groups] Loaded " + std::to_string(reply.size()) + " groups");
    return api_response::ApiResponse::ok_text(std::move(reply).take_text());
}

Result<api_response::ApiResponse> get_ai_task_group(core::EventSink* window,
                                                    const std::string& group_id) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return reject(manager.error());
    // The group is read first, and a failure there ends the call before its subtasks are asked
    // for.
    auto group = manager->get_task_group(group_id);
    if (!group)
        return reject(group.error());
    auto subtasks = manager->get_subtasks_by_group(group_id);
    if (!subtasks)
        return reject(subtasks.error());
    return api_response::ApiResponse::ok(
        TaskGroupWithSubtasks{std::move(*group), std::move(*subtasks)}.to_json());
}

Result<api_response::ApiResponse> delete_ai_task_group(core::EventSink* window,
                                                       const std::string& group_id) {
    const std::string short_group(short_id(group_id));
    // Runs before the manager is built, so when the deletion fails further down, the group's
    // running subtasks have already been signalled.
    if (const std::uint64_t signalled = cancel_group_subtasks(group_id); signalled > 0) {
        logger::debug(kTarget, "[Sub:Delete] Cancelled " + std::to_string(signalled) +
                                   " active subtask(s) for group " + short_group);
    }
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return reject(manager.error());
    if (auto deleted = manager->delete_task_group(group_id); !deleted)
        return reject(deleted.error());
    // A scheduler pass may have claimed and registered a subtask of the group after the first
    // signal; it is cancelled now. One that registers later finds its row gone at its first
    // check.
    cancel_group_subtasks(group_id);
    logger::info(kTarget, "[Sub:Delete] Task group " + short_group + " deleted");
    return api_response::ApiResponse::ok_empty();
}

}  // namespace tarnwick::commands::ai_subtitles
