#include "commands/ai_subtitles/executor/subtask_runner.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "commands/ai_subtitles/executor/arm_output_files.h"
#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/notice_codes.h"
#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "commands/ai_subtitles/model/subtask_plan.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/scheduler/failure_marking.h"
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/cooldown_waits.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/progress_reporter.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "engine/output_files.h"
#include "error_handling/user_facing.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "platform/output_ledger.h"
#include "services/gemini/gemini_errors.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// What the cancel command stores in each row it cancels; the runner writes the same when a
// run stops on its signal before the command has reached the row.
constexpr std::string_view kCancelledErrorJson =
    R"({"code":"CANCELLED","message":"Task was cancelled by user"})";

utils::OrderedJson check_payload(const SubTask& subtask) {
    utils::OrderedJson payload = utils::OrderedJson::object();
    payload["completed_subtask_id"] = subtask.id;
    return payload;
}

void emit_to_window(core::EventSink* window, std::string_view event, const utils::Json& payload) {
    if (window == nullptr)
        return;
    try {
        window->emit(event, utils::dump_json(payload));
    } catch (...) {
        // Lifecycle events are best effort; the row holds the truth.
    }
}

// The row no longer exists (its group was deleted between the claim and the start).
bool row_is_gone(core::EventSink* window, const SubTask& subtask) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return false;
    auto row = manager->get_subtask(subtask.id);
    return !row && row.error().code == "NOT_FOUND";
}

// What the run published that no completed row of the subtask owns goes: a run whose end is
// not stored as its completion leaves nothing in the user's folder (a retry would otherwise
// write a second copy beside it). Without the database nothing is removed on a guess.
void remove_unowned_published(core::EventSink* window, const SubTask& subtask) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return;
    const std::size_t removed = platform::remove_current_ledger_outputs(
        [&](std::string_view, const std::filesystem::path& path) {
            return completed_subtask_owns_output(manager->pool(), subtask.id, path);
        });
    if (removed > 0)
        logger::info(kTarget, task_prefix(short_id(subtask.id)) + " Removed " +
                                  std::to_string(removed) + " output(s) no result owns");
}

// The cancel command may not have reached the row yet (or may have stopped on an error): store
// its cancelled state now so the row never stays "processing" and holds its lane.
void store_cancelled_if_processing(core::EventSink* window, const SubTask& subtask) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return;
    const std::int64_t now = utils::unix_seconds(manager->clock().now());
    // The group follows in the same move: it would otherwise keep reading "processing" with
    // nothing left running.
    if (auto done = manager->cancel_subtask(subtask.id, kCancelledPhase, kCancelledErrorJson, now,
                                            AiSubtitlesManager::CancelFrom::Processing);
        !done) {
        logger::warn(kTarget, task_prefix(short_id(subtask.id)) +
                                  " Failed to store cancellation: " + done.error().message);
    }
}

void return_to_pending_for_cooldown(core::EventSink* window, const SubTask& subtask) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return;
    if (auto done = manager->return_to_pending(subtask.id, subtask.started_at); !done) {
        logger::warn(kTarget, task_prefix(short_id(subtask.id)) +
                                  " Failed to return to pending: " + done.error().message);
    }
}

// How many times a run may go back to pending for a Gemini cooldown that opened while it
// worked; one cooldown more is no pause but Gemini being down, and the run then fails with it.
constexpr std::uint32_t kCooldownWaitsPerRun = 2;

// Whether a failure is Gemini's: one its detail or the breaker's refusal says is, or one of a
// task that asks nothing else (a translation's timed-out transfer names no service).
bool failed_on_gemini(const SubTask& subtask, const Error& error) {
    if (error.service.reason == error_handling::kGeminiCooldownReason ||
        error.service.provider == services::gemini::kProvider)
        return true;
    if (!error.service.provider.empty())
        return false;
    switch (subtask.task_type) {
        case SubTaskType::Refine:
        case SubTaskType::Transcript:
        case SubTaskType::Translate:
            return true;
        case SubTaskType::Transcribe:
        case SubTaskType::TranscribeWithRefine:
        case SubTaskType::BurnIn:
            break;
    }
    return false;
}

// A run that failed on Gemini while its cooldown is open failed for a pause, not for good: it
// goes back to pending to wait the cooldown out (its card shows the end, and a cancel reaches
// it there), up to kCooldownWaitsPerRun times. True when it is to wait; otherwise a failure
// stored during the cooldown is stored as the cooldown's, naming Gemini, and the count is
// forgotten.
bool waits_out_cooldown(const SubTask& subtask, Error& error) {
    const bool paused = subtask_needs_gemini(subtask) && error.is(ErrorKind::unavailable) &&
                        failed_on_gemini(subtask, error) &&
                        gemini_circuit_breaker::is_gemini_cooldown_active();
    if (paused && cooldown_waits().take(subtask.id, kCooldownWaitsPerRun))
        return true;
    cooldown_waits().forget(subtask.id);
    if (paused) {
        error.service.reason = std::string(error_handling::kGeminiCooldownReason);
        error.service.provider = std::string(services::gemini::kProvider);
    }
    return false;
}

// The path as the record stores it (bytes that are not UTF-8 become U+FFFD).
std::string path_text(const std::filesystem::path& path) {
    return transcription_output_for(path).transcription()->srt_path;
}

std::optional<std::string> existing_path_text(const std::optional<std::filesystem::path>& path) {
    std::error_code ec;
    if (!path || path->empty() || !std::filesystem::is_regular_file(*path, ec))
        return std::nullopt;
    return path_text(*path);
}

// A translation or burn-in whose input is a first pass that refinement fell back to says so,
// so its card can offer a run on the refined lines once there are some.
bool made_from_first_pass(core::EventSink* window, const SubTask& subtask) {
    if ((subtask.task_type != SubTaskType::Translate && subtask.task_type != SubTaskType::BurnIn) ||
        !subtask.depends_on)
        return false;
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return false;
    auto text = manager->subtask_output_text(*subtask.depends_on, true);
    if (!text || !*text)
        return false;
    auto output = SubTaskOutput::from_json_text(**text);
    return output && output->from_first_pass();
}

// The record of the run's files, of its own type: a transcription keeps its main file where
// every reader looks for it (srt_path) with the others beside it; a translation and a
// transcript name only the files they wrote.
SubTaskOutput output_for(core::EventSink* window, const SubTask& subtask,
                         const engine::TranscriptionOutput& result) {
    SubTaskOutput record = transcription_output_for(result.srt_path);
    switch (subtask.task_type) {
        case SubTaskType::BurnIn: {
            SubTaskOutput::SubtitleBurn burn;
            burn.output_video_path = path_text(result.srt_path);
            if (auto inputs = get_burn_input_paths(subtask)) {
                burn.video_path = std::move(inputs->video_path);
                burn.subtitle_path = std::move(inputs->subtitle_path);
            }
            record.value = std::move(burn);
            break;
        }
        case SubTaskType::Translate: {
            SubTaskOutput::Translation translation;
            translation.translated_srt_path = path_text(result.srt_path);
            if (const auto* options =
                    subtask.options ? subtask.options->get_if<TranslateOptions>() : nullptr)
                translation.target_language = options->target_language;
            translation.vtt_path = existing_path_text(result.vtt_path);
            record.value = std::move(translation);
            break;
        }
        case SubTaskType::Transcript: {
            SubTaskOutput::Transcript transcript;
            transcript.markdown_path = path_text(result.srt_path);
            transcript.txt_path = existing_path_text(result.txt_path);
            record.value = std::move(transcript);
            break;
        }
        default: {
            auto& files = std::get<SubTaskOutput::Transcription>(record.value);
            if (result.vtt_path && !result.vtt_path->empty())
                files.vtt_path = path_text(*result.vtt_path);
            if (result.txt_path && !result.txt_path->empty())
                files.txt_path = path_text(*result.txt_path);
            break;
        }
    }
    if (result.warning && !result.warning->empty()) {
        record.warning = *result.warning;
        record.warning_codes = result.warning_codes;
    }
    // Its answers wait for "Refine again", and the record says so, so the page offers it.
    if (auto* files = std::get_if<SubTaskOutput::Transcription>(&record.value);
        files != nullptr && subtask.task_type == SubTaskType::TranscribeWithRefine &&
        record.refinement_fell_back())
        files->first_pass_kept = has_kept_chunks(subtask.id);
    if (made_from_first_pass(window, subtask)) {
        const std::string sentence(notice_codes::kMadeFromFirstPassText);
        record.warning = record.warning && !record.warning->empty()
                             ? *record.warning + " " + sentence
                             : sentence;
        utils::Notice notice;
        notice.code = std::string(notice_codes::kMadeFromFirstPass);
        record.warning_codes.push_back(std::move(notice));
    }
    return record;
}

// Where a finished run's end is noted before its first try to store it.
struct NotedEndFiles {
    std::filesystem::path ledger;  // the run's ledger, kept past its scope
    std::filesystem::path note;    // the data folder's note, empty when none was written
};

// Noted first, before any try to store it: a quit, kill or crash at any point of the tries
// leaves the end to the next start, which stores it and keeps the files, instead of sweeping
// them as an unfinished run's. In the run's ledger and in the data folder, where a reboot
// that empties the temporary folder leaves it.
NotedEndFiles note_end_first(const SubTask& subtask, const SubTaskOutput& output) {
    NotedEndFiles noted;
    const std::string text = output.to_json_text();
    const std::vector<std::filesystem::path> files = files_of_end(output);
    noted.ledger = platform::keep_output_ledger();
    const bool in_ledger = platform::note_output_end(noted.ledger, text, files);
    const auto note = unstored_end_note_of(subtask.id);
    const bool in_data = note && platform::note_output_end_in(*note, subtask.id, text, files);
    if (in_data)
        noted.note = *note;
    if (!in_ledger && !in_data)
        logger::warn(kTarget, task_prefix(short_id(subtask.id)) +
                                  " Could not note the completion for the next start");
    return noted;
}

// The end is stored: nothing is left for the next start.
void drop_noted_end(const NotedEndFiles& noted) {
    platform::release_output_ledger();
    if (!noted.note.empty())
        platform::drop_output_ledger(noted.note);
}

// The run's files are written and its kept answers still wait: the end is remembered, so the
// row holds no lane, the retry may reset it and a later pass stores the completion. The run's
// ledger stays with it: until the row owns the files, a kill leaves them to the next start,
// which stores the noted end.
void remember_completion(core::EventSink* window, const SubTask& subtask, SubTaskOutput output,
                         const NotedEndFiles& noted, const std::string& why) {
    logger::error(kTarget, task_prefix(short_id(subtask.id)) + " Failed to record completion: " +
                               why + "; kept in memory until it can be stored");
    unstored_ends().remember(UnstoredEnd{
        subtask.id, subtask.group_id, std::move(output), {}, window, noted.ledger, noted.note});
    keep_storing_unstored_ends();
}

void discard_kept_chunks(const SubTask& subtask) {
    if (const auto folder = kept_chunks_folder_of(subtask.id)) {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }
}

// A "Refine again" run: the row it was claimed from still holds the fallback it refines.
bool refines_again(const SubTask& subtask) {
    return subtask.task_type == SubTaskType::TranscribeWithRefine && subtask.output &&
           subtask.output->refinement_fell_back();
}

// The earlier result with the failure of its refining again told (in place of the note of an
// earlier such failure), as a code and in English.
SubTaskOutput earlier_result_with_failure(const SubTask& subtask, const SubTaskError& error) {
    SubTaskOutput earlier = *subtask.output;
    std::erase_if(earlier.warning_codes, [](const utils::Notice& n) {
        return n.code == notice_codes::kRefineAgainFailed;
    });
    std::string warning = earlier.warning.value_or("");
    if (const auto at = warning.find(notice_codes::kRefineAgainFailedText);
        at != std::string::npos) {
        warning.erase(at);
        while (!warning.empty() && warning.back() == ' ')
            warning.pop_back();
    }
    const std::string first_line = error.message.substr(0, error.message.find('\n'));
    if (!warning.empty())
        warning += ' ';
    warning += std::string(notice_codes::kRefineAgainFailedText) + first_line +
               std::string(notice_codes::kRefineAgainFailedTextEnd);
    earlier.warning = std::move(warning);
    utils::Notice notice;
    notice.code = std::string(notice_codes::kRefineAgainFailed);
    notice.params["error_code"] = error.code;
    if (error.provider)
        notice.params["provider"] = *error.provider;
    earlier.warning_codes.push_back(std::move(notice));
    if (auto* files = std::get_if<SubTaskOutput::Transcription>(&earlier.value))
        files->first_pass_kept = has_kept_chunks(subtask.id);
    return earlier;
}

// Why the run's output folder cannot take its files, if it cannot, coded as the folder's
// refusal. A folder still to be made is left to the arm, which creates it before its work.
std::optional<Error> output_folder_problem(const SubTask& subtask) {
    const auto folder = planned_output_dir(subtask);
    std::error_code ec;
    if (!folder || folder->empty() || !std::filesystem::is_directory(*folder, ec))
        return std::nullopt;
    if (auto writable = check_output_folder_writable(*folder); !writable)
        return writable.error();
    // A folder that takes a small probe may still be too full for the outputs: found now, not
    // after the paid work.
    if (auto room = check_output_folder_room(*folder, expected_output_bytes(subtask)); !room)
        return room.error();
    return std::nullopt;
}

// An input that no run can use, coded as the input's refusal: media that is no regular file,
// and for a burn-in the same checks of its video and its subtitle as a transcription's media
// and a translation's subtitle get (no pipe or device, a subtitle of UTF-8 text of a subtitle's
// size). A subtitle still to be made by the step before is left to the arm.
std::optional<Error> input_problem(const SubTask& subtask) {
    if (const SubTaskInput::Media* media = subtask.input ? subtask.input->media() : nullptr) {
        if (auto regular = engine::check_regular_input(media->path); !regular)
            return regular.error();
    }
    if (subtask.task_type != SubTaskType::BurnIn)
        return std::nullopt;
    const auto paths = get_burn_input_paths(subtask);
    if (!paths)
        return std::nullopt;
    for (const std::string& path : {paths->video_path, paths->subtitle_path}) {
        if (auto regular = engine::check_regular_input(path); !regular)
            return regular.error();
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(paths->subtitle_path, ec))
        return std::nullopt;
    auto text = read_utf8_text_file(paths->subtitle_path);
    if (text)
        return std::nullopt;
    const std::string& reason = text.error().service.reason;
    if (reason == error_handling::kSubtitleNotUtf8Reason ||
        reason == engine::kNotRegularFileReason || reason == engine::kTooLargeInputReason)
        return text.error();
    return std::nullopt;  // the arm's own read tells any other failure
}

// A failed run is stored failed, but a "Refine again" that failed (rather than fell back) puts
// the earlier result back, its files untouched, with the failure told on it; only when that
// cannot be stored is the row failed.
void fail_or_restore(core::EventSink* window, const SubTask& subtask, const Error& error) {
    const std::string& error_text = error.message;
    if (!refines_again(subtask)) {
        mark_subtask_failed(window, subtask, error);
        return;
    }
    const SubTaskOutput restored = earlier_result_with_failure(subtask, build_subtask_error(error));
    auto manager = AiSubtitlesManager::from_db(window);
    auto stored =
        manager ? retry_final_write([&] { return manager->complete_subtask(subtask.id, restored); })
                : ManagerResult<bool>(false);
    if (!stored || !*stored) {
        mark_subtask_failed(window, subtask, error);
        return;
    }
    logger::warn(kTarget, task_prefix(short_id(subtask.id)) +
                              " Refining again failed; the earlier result is back: " + error_text);
    utils::Json payload = utils::Json::object();
    payload["subtask_id"] = subtask.id;
    payload["group_id"] = subtask.group_id;
    emit_to_window(window, kSubtaskCompletedLifecycleEvent, payload);
}

ArmOutcome run_arm(const SubtaskArmTable& arms, core::EventSink* window, const SubTask& subtask,
                   SubtaskProgressReporter& reporter) {
    const SubtaskArmTable::Arm& arm = arms.arm_for(subtask.task_type);
    if (!arm)
        return DirectFailure{Error("This task type cannot be run")};
    try {
        return arm(window, subtask, reporter);
    } catch (const std::exception& e) {
        return ArmError{Error(e.what())};
    } catch (...) {
        return ArmError{Error("Unexpected failure while running the subtask")};
    }
}

// Runs the subtask and stores how it ended; true when a scheduler pass should look again
// once the run's entry is gone. A run that is no longer its subtask's latest writes nothing,
// and after a cancel nothing but the cancel's own state is stored.
bool run(core::EventSink* window, const SubTask& subtask, const CancelReceiver& cancel,
         const SubtaskArmTable& arms, std::chrono::steady_clock::time_point started) {
    const std::string tag(short_id(subtask.id));
    const std::string_view type_name = display_name(subtask.task_type);
    const auto current = [&] { return active_subtasks().is_current(subtask.id, cancel); };

    const std::shared_ptr<SubtaskProgressReporter> reporter =
        SubtaskProgressReporter::for_run(window, subtask, cancel.subscribe());

    if (check_cancelled(cancel) || row_is_gone(window, subtask)) {
        logger::info(kTarget, task_prefix(tag) + " Skipped - cancelled before start");
        return false;
    }

    // The cooldown began between the claim and the start: the subtask waits for its end as
    // pending (its earlier start time back), and the pass this run asks for arms the wake.
    if (subtask_needs_gemini(subtask) && gemini_circuit_breaker::is_gemini_cooldown_active()) {
        logger::warn(kTarget, task_prefix(tag) + " " + std::string(type_name) +
                                  " waits: Gemini cooldown is active");
        if (current())
            return_to_pending_for_cooldown(window, subtask);
        return true;
    }

    emit_to_window(window, kSubtaskStartedEvent, started_payload(subtask));

    // Before any paid work: media that is no regular file (a FIFO would hold every reader) or a
    // folder that cannot take the outputs fails the run now, not after every request has been
    // answered.
    std::optional<Error> unusable = input_problem(subtask);
    if (!unusable)
        unusable = output_folder_problem(subtask);
    ArmOutcome outcome = unusable ? ArmOutcome{DirectFailure{std::move(*unusable)}}
                                  : run_arm(arms, window, subtask, *reporter);
    const std::string elapsed = elapsed_text(std::chrono::steady_clock::now() - started);

    if (!current()) {
        logger::info(kTarget, task_prefix(tag) + " " + std::string(type_name) + " ended after " +
                                  elapsed + " behind a newer run; not stored");
        return false;
    }
    // Stopped because the application quits (the kill of its programs may show as any
    // error): the row stays "processing" and the next start marks it interrupted, with retry.
    const auto* arm_error = std::get_if<ArmError>(&outcome);
    const bool quitting = active_subtasks().quitting();
    if (arm_error != nullptr && quitting) {
        logger::info(kTarget, task_prefix(tag) + " " + std::string(type_name) +
                                  " stopped by quit after " + elapsed + ", left for recovery");
        return false;
    }
    // An arm that returned its output has published it: the row owns it, cancelled meanwhile
    // or not (a cancelled row takes the completion), so nothing is left in the user's folder
    // that no row owns. The quit signals every run too, but a run that still ends is stored
    // as it ended.
    if (const auto* output = std::get_if<engine::TranscriptionOutput>(&outcome)) {
        cooldown_waits().forget(subtask.id);
        logger::info(kTarget, task_prefix(tag) + " \u2713 " + std::string(type_name) +
                                  " completed in " + elapsed);
        mark_subtask_completed(window, subtask, *output);
        return true;
    }
    const bool user_cancelled = !quitting && check_cancelled(cancel);
    if (user_cancelled || (arm_error != nullptr && arm_error->error.is(ErrorKind::cancelled)) ||
        subtask_is_cancelled(window, subtask.id)) {
        logger::info(kTarget, task_prefix(tag) + " " + std::string(type_name) +
                                  " cancelled after " + elapsed);
        // The cancel wins: whatever the arm published before it stopped goes first. A "Refine
        // again" writes in place of the result its row keeps: those files stay.
        if (!refines_again(subtask))
            remove_unowned_published(window, subtask);
        store_cancelled_if_processing(window, subtask);
        cooldown_waits().forget(subtask.id);
        return true;
    }

    if (const auto* direct = std::get_if<DirectFailure>(&outcome)) {
        fail_or_restore(window, subtask, direct->error);
        return true;
    }
    Error failure = arm_error->error;
    if (waits_out_cooldown(subtask, failure)) {
        logger::warn(kTarget, task_prefix(tag) + " " + std::string(type_name) +
                                  " waits: Gemini cooldown opened during the run | Error: " +
                                  failure.message);
        return_to_pending_for_cooldown(window, subtask);
        return true;
    }
    logger::error(kTarget, task_prefix(tag) + " \u2717 " + std::string(type_name) +
                               " failed after " + elapsed + " | Error: " + failure.message);
    fail_or_restore(window, subtask, failure);
    return true;
}

void run_guarded(core::EventSink* window, const SubTask& subtask, const CancelReceiver& cancel,
                 const SubtaskArmTable& arms, std::chrono::steady_clock::time_point started);

}  // namespace

const SubtaskArmTable& SubtaskArmTable::defaults() {
    static const SubtaskArmTable table{
        run_transcribe_arm, run_refine_arm,    run_transcribe_with_refine_arm,
        run_transcript_arm, run_translate_arm, run_burn_in_arm};
    return table;
}

const SubtaskArmTable::Arm& SubtaskArmTable::arm_for(SubTaskType type) const {
    switch (type) {
        case SubTaskType::Transcribe:
            return transcribe;
        case SubTaskType::Refine:
            return refine;
        case SubTaskType::TranscribeWithRefine:
            return transcribe_with_refine;
        case SubTaskType::Transcript:
            return transcript;
        case SubTaskType::Translate:
            return translate;
        case SubTaskType::BurnIn:
            break;
    }
    return burn_in;
}

void execute_subtask(core::EventSink* window, SubTask subtask) {
    execute_subtask(window, std::move(subtask), SubtaskArmTable::defaults());
}

void execute_subtask(core::EventSink* window, SubTask subtask, const SubtaskArmTable& arms) {
    const auto started = std::chrono::steady_clock::now();
    CancelReceiver cancel;
    try {
        cancel = active_subtasks().adopt_or_register(subtask.id, subtask.group_id);
    } catch (...) {
        logger::error(kTarget, task_prefix(short_id(subtask.id)) +
                                   " Subtask run ended unexpectedly: registration failed");
        return;
    }
    run_guarded(window, subtask, cancel, arms, started);
}

void run_registered_subtask(core::EventSink* window, const SubTask& subtask,
                            const CancelReceiver& cancel, const SubtaskArmTable& arms) {
    run_guarded(window, subtask, cancel, arms, std::chrono::steady_clock::now());
}

namespace {

void run_guarded(core::EventSink* window, const SubTask& subtask, const CancelReceiver& cancel,
                 const SubtaskArmTable& arms, std::chrono::steady_clock::time_point started) {
    // What the run makes stays noted until its row is stored: a kill before that leaves the
    // files to the next start's sweep, so the retry finds their names free. A completion left
    // in memory keeps the ledger past the run (remember_completion).
    const platform::OutputLedgerScope ledger(subtask.id);
    // Room for the end's note in the data folder, made now: a disk that fills up while the run
    // works still takes the note at its end.
    const std::optional<std::filesystem::path> note = unstored_end_note_of(subtask.id);
    if (note)
        (void)platform::reserve_output_end(*note, subtask.id);
    // Every program the run starts on this thread ends with its cancel.
    const platform::ChildCancelScope children([cancel] { return check_cancelled(cancel); });
    bool check = false;
    try {
        check = run(window, subtask, cancel, arms, started);
    } catch (const std::exception& e) {
        // Nothing may leave the run's thread; the row is left to orphan recovery.
        logger::error(kTarget, task_prefix(short_id(subtask.id)) +
                                   " Subtask run ended unexpectedly: " + e.what());
    } catch (...) {
        logger::error(kTarget,
                      task_prefix(short_id(subtask.id)) + " Subtask run ended unexpectedly");
    }
    // A run whose group was deleted keeps nothing: answers it kept after the delete removed
    // the folder would otherwise stay for good.
    if (row_is_gone(window, subtask))
        discard_kept_chunks(subtask);
    // Unless an end waiting to be stored holds it, the note's room goes with the run.
    if (note && !unstored_end_holds_note(subtask.id, *note)) {
        std::error_code ignored;
        std::filesystem::remove(*note, ignored);
    }
    // The entry goes only now, when nothing more of this run can reach the row, so a retry
    // or a pass can never start a second run beside it.
    unregister_active_subtask(subtask.id, cancel);
    if (check)
        emit_scheduler_check(window, check_payload(subtask));
}

}  // namespace

SubtaskRunner subtask_runner() {
    return [](core::EventSink* window, SubTask claimed) {
        execute_subtask(window, std::move(claimed));
    };
}

bool subtask_is_cancelled(core::EventSink* window, std::string_view subtask_id) {
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager)
        return false;
    auto row = manager->get_subtask(subtask_id);
    return row && row->status == SubTaskStatus::Cancelled;
}

void mark_subtask_completed(core::EventSink* window, const SubTask& subtask,
                            const std::filesystem::path& primary_output) {
    engine::TranscriptionOutput result;
    result.srt_path = primary_output;
    mark_subtask_completed(window, subtask, result);
}

void mark_subtask_completed(core::EventSink* window, const SubTask& subtask,
                            const engine::TranscriptionOutput& result) {
    SubTaskOutput output = output_for(window, subtask, result);
    const NotedEndFiles noted = note_end_first(subtask, output);
    auto manager = AiSubtitlesManager::from_db(window);
    if (!manager) {
        remember_completion(window, subtask, std::move(output), noted, manager.error().message);
        return;
    }
    auto stored = retry_final_write([&] { return manager->complete_subtask(subtask.id, output); });
    if (!stored) {
        remember_completion(window, subtask, std::move(output), noted, stored.error().message);
        return;
    }
    // Only now that the row says so: a completion that was not stored must not cost the retry
    // every answer again. A refinement that fell back keeps them: refining again reuses them
    // instead of paying for the transcription again.
    if (!output.refinement_fell_back())
        discard_kept_chunks(subtask);
    if (!*stored) {
        // The row is gone or was moved on: nothing to announce, and no row owns the files.
        if (!refines_again(subtask))
            remove_unowned_published(window, subtask);
        drop_noted_end(noted);
        return;
    }
    drop_noted_end(noted);
    utils::Json payload = utils::Json::object();
    payload["subtask_id"] = subtask.id;
    payload["group_id"] = subtask.group_id;
    emit_to_window(window, kSubtaskCompletedLifecycleEvent, payload);
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = elapsed - whole;
    const double seconds =
        static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    if (whole.count() < 60)
        return fmt::format("{:.1f}s", seconds);
    return fmt::format("{:.1f}min", seconds / 60.0);
}

utils::Json started_payload(const SubTask& subtask) {
    std::string type_name(display_name(subtask.task_type));
    for (char& c : type_name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    utils::Json payload = utils::Json::object();
    payload["subtask_id"] = subtask.id;
    payload["group_id"] = subtask.group_id;
    payload["task_type"] = type_name;
    const TranscribeWithRefineOptions* twr =
        subtask.options ? subtask.options->get_if<TranscribeWithRefineOptions>() : nullptr;
    if (twr != nullptr)
        payload["transcribe_with_refine_options"] = utils::Json{
            {"refinement_mode", twr->refinement_mode},
            {"glossary_mode", twr->glossary_mode},
            {"enable_speakers", twr->enable_speakers},
        };
    else
        payload["transcribe_with_refine_options"] = nullptr;
    utils::Json phases = utils::Json::array();
    for (std::string_view phase : planned_phases(subtask))
        phases.push_back(std::string(phase));
    payload["planned_phases"] = std::move(phases);
    return payload;
}

}  // namespace tarnwick::commands::ai_subtitles
