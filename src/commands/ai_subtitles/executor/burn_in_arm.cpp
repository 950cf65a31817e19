// A burn-in subtask: its two input files, its burn-in options with the output folder settled,
// handed to the burn-in, which reports every phase itself.

#include <string>
#include <utility>

#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/store/output_folders.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/subtitle_burn/burn_in.h"
#include "language_utils/char_classes.h"
#include "utils/utf8.h"

namespace tarnwick::commands::ai_subtitles {

ArmOutcome run_burn_in_arm(core::EventSink* window, const SubTask& subtask,
                           engine::ProgressReporter& reporter) {
    auto inputs = get_burn_input_paths(subtask);
    if (!inputs)
        return DirectFailure{inputs.error()};

    // A private copy: the stored options are never changed.
    const BurnInOptions* stored =
        subtask.options ? subtask.options->get_if<BurnInOptions>() : nullptr;
    BurnInOptions options = stored != nullptr ? *stored : BurnInOptions{};

    // A folder given in the options goes on as written; a blank one is replaced.
    if (!options.output_dir ||
        language_utils::trim_unicode_whitespace(*options.output_dir).empty()) {
        const std::filesystem::path folder =
            resolve_subtask_output_dir(subtask, inputs->video_path);
        options.output_dir = utils::to_valid_utf8(folder.native());
    }

    auto rendered = subtitle_burn::execute_burn_in(inputs->video_path, inputs->subtitle_path,
                                                   std::move(options), reporter, window);
    if (!rendered)
        return ArmError{rendered.error()};
    return engine::TranscriptionOutput{*rendered, {}, std::nullopt, std::nullopt};
}

}  // namespace tarnwick::commands::ai_subtitles
