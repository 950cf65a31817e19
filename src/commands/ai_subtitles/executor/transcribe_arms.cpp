#include <string>
#include <utility>

#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/executor/subtask_runner.h"
#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/pipeline/chunk_transcription_stage.h"
#include "commands/ai_subtitles/pipeline/transcribe_with_refine_pipeline.h"
#include "commands/ai_subtitles/store/progress_reporter.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/transcription_core/transcription_run.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

constexpr std::string_view kMissingInputPath = "Missing input file path";
constexpr std::string_view kRefineDeprecated =
    "Refine subtask is deprecated. Please use TranscribeWithRefine workflow.";

ArmOutcome outcome_of(Result<engine::TranscriptionOutput> result) {
    if (!result)
        return ArmError{result.error()};
    return std::move(*result);
}

}  // namespace

// What the engine is asked for: the subtask's transcribe options when it has them (an empty
// language means none; "auto" goes through as it is), the engine's defaults otherwise.
engine::TranscriptionOptions transcription_options_for(const SubTask& subtask,
                                                       const std::filesystem::path& output_dir) {
    engine::TranscriptionOptions options = engine::TranscriptionOptions::defaults();
    const TranscribeOptions* own =
        subtask.options ? subtask.options->get_if<TranscribeOptions>() : nullptr;
    if (own != nullptr) {
        options.model = own->model;
        options.output_formats = own->output_formats;
        options.language =
            own->language.empty() ? std::nullopt : std::optional<std::string>(own->language);
        options.prompt = own->prompt;
    }
    options.output_dir = output_dir;
    // A retry after a failure asks the service only for the chunks this run did not get.
    options.keep_chunks_in = kept_chunks_folder(subtask);
    return options;
}

ArmOutcome run_transcribe_arm(core::EventSink*, const SubTask& subtask,
                              engine::ProgressReporter& reporter) {
    const SubTaskInput::Media* media = subtask.input ? subtask.input->media() : nullptr;
    if (media == nullptr) {
        logger::error(kTarget, "[AI Subtitles] No input path for transcribe subtask");
        return DirectFailure{Error(std::string(kMissingInputPath))};
    }
    const std::filesystem::path output_dir = resolve_subtask_output_dir(subtask, media->path);
    if (auto made = ensure_output_dir(output_dir); !made)
        return DirectFailure{made.error()};
    // A fresh engine per subtask; its own flag is never set, cancellation arrives through the
    // reporter.
    const engine::TranscriptionEngine engine;
    return outcome_of(transcription_core::transcribe(
        engine, media->path, transcription_options_for(subtask, output_dir), reporter));
}

ArmOutcome run_refine_arm(core::EventSink*, const SubTask& subtask, engine::ProgressReporter&) {
    if (auto paths = get_subtask_input_paths(subtask); !paths)
        return DirectFailure{paths.error()};
    return DirectFailure{Error(std::string(kRefineDeprecated))};
}

ArmOutcome run_transcribe_with_refine_arm(core::EventSink* window, const SubTask& subtask,
                                          engine::ProgressReporter& reporter) {
    // The pipeline also streams refined chunks, so it needs the run's own reporter.
    auto* own = dynamic_cast<SubtaskProgressReporter*>(&reporter);
    if (own == nullptr)
        return ArmError{Error("Transcription with refinement needs the subtask's progress reporter")};
    return outcome_of(execute_transcribe_with_refine(window, subtask, *own));
}

}  // namespace tarnwick::commands::ai_subtitles
