#include "commands/ai_subtitles/scheduler/subtask_retry.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/cooldown_waits.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/translation_progress.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

constexpr std::chrono::seconds kPreviousRunWait{5};

// The output text of a subtask when it is a translation progress record.
std::optional<std::string> stored_translation_progress(const AiSubtitlesManager& manager,
                                                       const std::string& subtask_id) {
    auto output = manager.subtask_output_text(subtask_id, false);
    if (!output || !*output || !is_translation_progress_record(**output))
        return std::nullopt;
    return std::move(*output);
}

// The subtask as read back after a move back to pending, with a scheduler check so a pass
// claims it.
Result<api_response::ApiResponse> pending_again(core::EventSink* window,
                                                const AiSubtitlesManager& manager,
                                                const std::string& subtask_id,
                                                std::string_view reason) {
    auto again = manager.get_subtask(subtask_id);
    if (!again)
        return fail(again.error().message);
    utils::OrderedJson check = utils::OrderedJson::object();
    check["reason"] = std::string(reason);
    check["subtask_id"] = subtask_id;
    emit_scheduler_check(window, check);
    return api_response::ApiResponse::ok(again->to_json());
}


// A completed row run again over its own result ("Refine again", "Translate the rest"): once
// its earlier run has stopped, `refusal` says why the row does not qualify (if it does not),
// and `move` sets it pending; a move that finds the row changed is refused as `nothing`.
template <class Refusal, class Move>
Result<api_response::ApiResponse> again_in_place(core::EventSink* window,
                                                 const std::string& subtask_id,
                                                 std::string_view nothing, std::string_view reason,
                                                 Refusal refusal, Move move) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return fail(manager.error().message);
    if (!active_subtasks().wait_until_unregistered(subtask_id, kPreviousRunWait))
        return fail(std::string(kPreviousRunStillStopping));
    auto subtask = manager->get_subtask(subtask_id);
    if (!subtask)
        return fail(subtask.error().message);
    if (const std::optional<std::string_view> why = refusal(*subtask))
        return fail(std::string(*why));
    auto moved = move(*manager);
    if (!moved)
        return fail(moved.error().message);
    if (!*moved)
        return fail(std::string(nothing));
    cooldown_waits().forget(subtask_id);
    return pending_again(window, *manager, subtask_id, reason);
}
}  // namespace

Result<api_response::ApiResponse> retry_ai_subtask(core::EventSink* window,
                                                   const std::string& subtask_id) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return fail(manager.error().message);

    // A cancelled run may still be unwinding (a program being killed, a request aborted):
    // a second run beside it would race it for the row and the output names.
    if (!active_subtasks().wait_until_unregistered(subtask_id, kPreviousRunWait))
        return fail(std::string(kPreviousRunStillStopping));

    // One conditional statement does the whole reset, so no pass can claim the row between a
    // status check and the write. A translate subtask keeps its saved translation progress
    // (only while the row still holds the text read here), so the new run resumes after its
    // last saved batch instead of paying for every batch again.
    const std::optional<std::string> progress = stored_translation_progress(*manager, subtask_id);
    // A "processing" row whose run ended without storing its end is reset like any other.
    const bool orphaned = is_orphaned_run(subtask_id);
    auto changed = manager->retry_subtask(subtask_id, progress, orphaned);
    if (!changed)
        return fail(changed.error().message);
    auto subtask = manager->get_subtask(subtask_id);
    if (!subtask)
        return fail(subtask.error().message);
    if (!*changed && subtask->status == SubTaskStatus::Processing)
        return fail("Subtask is still processing: " + subtask_id);

    unstored_ends().forget(subtask_id);
    // A new start: the cooldown waits of the run before it are not this one's.
    if (*changed)
        cooldown_waits().forget(subtask_id);

    utils::OrderedJson check = utils::OrderedJson::object();
    check["reason"] = "subtask_retry";
    check["subtask_id"] = subtask_id;
    emit_scheduler_check(window, check);
    return api_response::ApiResponse::ok(subtask->to_json());
}

Result<api_response::ApiResponse> refine_ai_subtask_again(core::EventSink* window,
                                                          const std::string& subtask_id) {
    return again_in_place(
        window, subtask_id, kNothingToRefineAgain, "subtask_refine_again",
        [&](const SubTask& subtask) -> std::optional<std::string_view> {
            if (subtask.task_type != SubTaskType::TranscribeWithRefine ||
                subtask.status != SubTaskStatus::Completed || !subtask.output ||
                !subtask.output->refinement_fell_back())
                return kNothingToRefineAgain;
            if (!has_kept_chunks(subtask_id))
                return kFirstPassNotKept;
            return std::nullopt;
        },
        [&](const AiSubtitlesManager& manager) { return manager.refine_again(subtask_id); });
}

Result<api_response::ApiResponse> translate_ai_subtask_rest(core::EventSink* window,
                                                            const std::string& subtask_id) {
    return again_in_place(
        window, subtask_id, kNothingToTranslate, "subtask_translate_rest",
        [](const SubTask& subtask) -> std::optional<std::string_view> {
            if (subtask.task_type != SubTaskType::Translate ||
                subtask.status != SubTaskStatus::Completed || !subtask.output ||
                !subtask.output->translation_unfinished())
                return kNothingToTranslate;
            return std::nullopt;
        },
        [&](const AiSubtitlesManager& manager) { return manager.translate_rest(subtask_id); });
}

}  // namespace tarnwick::commands::ai_subtitles
