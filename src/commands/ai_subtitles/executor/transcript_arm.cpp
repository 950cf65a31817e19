// A transcript subtask: one subtitle file turned into a readable transcript by the transcript
// generation, written as "<stem>.transcript.md" (and ".txt" when asked) into the subtask's
// output folder.

#include "commands/ai_subtitles/executor/transcript_arm.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/arm_output_files.h"
#include "commands/ai_subtitles/executor/subtask_arms.h"
#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/store/subtask_paths.h"
#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "commands/video_transcript/transcript_generation.h"
#include "engine/output_files.h"
#include "engine/progress_codes.h"
#include "logger/log.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

namespace fs = std::filesystem;
using engine::TranscriptionOutput;
using video_transcript::TranscriptGenerationOptions;

namespace {

// Pairs the readable message with its progress code through progress_text; the last two arguments
// of report_progress stay empty for this arm.
void report(engine::ProgressReporter& reporter, std::string_view phase, std::string_view code,
            std::string_view message, float progress, std::string_view label) {
    reporter.report_progress(phase, engine::progress_text(code, std::string(message)), progress,
                             label, std::nullopt, std::nullopt);
}

namespace codes = engine::progress_codes;

}  // namespace

Result<std::vector<std::string>> get_speaker_names_from_parent_task(
    const AiSubtitlesManager& manager, const SubTask& subtask) {
    if (!subtask.depends_on)
        return std::vector<std::string>{};
    auto text = manager.subtask_output_text(*subtask.depends_on, false);
    if (!text)
        return fail(text.error().message);
    // The result holds an optional: both a missing value and an empty string end here, so the JSON
    // reader below gets text with something in it.
    if (!*text || (*text)->empty())
        return std::vector<std::string>{};
    auto parent = TWROutput::from_json_text(**text);
    if (!parent || !parent->pre_analysis_output)
        return std::vector<std::string>{};
    std::vector<std::string> names;
    names.reserve(parent->pre_analysis_output->speakers.size());
    // The id stands in only for an absent name: speakers {name "Ana", id "S1"} and {no name, id
    // "S2"} give "Ana", "S2".
    for (const SpeakerProfile& speaker : parent->pre_analysis_output->speakers)
        names.push_back(speaker.name.value_or(speaker.id));
    return names;
}

// Failures up to the parsed subtitles are returned as DirectFailure, those from the generation
// onwards as ArmError; a new step should keep to the side it belongs on. Progress rises through
// 0.3, 0.5 and 0.9.
ArmOutcome run_transcript_arm(core::EventSink* window, const SubTask& subtask,
                              engine::ProgressReporter& reporter) {
    auto inputs = get_subtask_input_paths(subtask);
    if (!inputs)
        return DirectFailure{inputs.error()};
    // A reference into `inputs`, which therefore has to live until the last use of the path, in
    // the output record.
    const std::string& input_path = inputs->subtitle_path;

    report(reporter, "generating", codes::kGeneratingTranscript, "Generating transcript...", 0.3f,
           "phases.generating");

    auto content = read_utf8_text_file(input_path);
    if (!content)
        return DirectFailure{prefixed("Failed to read subtitle file: ", content.error())};
    // The parser skips what it cannot read instead of failing, so an empty list is the only sign
    // of trouble. It also covers a file that has text but no cues, such as ASS text under an .srt
    // name.
    const auto segments = parse_subtitle_file_to_transcript_segments(*content, input_path);
    if (segments.empty())
        return DirectFailure{Error("Subtitle file is empty")};

    // These defaults stand as they are when the subtask carries no TranscriptOptions; then no
    // parent is looked up either.
    TranscriptGenerationOptions settings = TranscriptGenerationOptions::defaults();
    std::vector<std::string> output_formats{"markdown"};
    if (const auto* options =
            subtask.options ? subtask.options->get_if<TranscriptOptions>() : nullptr) {
        std::vector<std::string> speaker_names;
        // Names are optional: a manager that cannot be opened leaves the list empty too, and the
        // generation still runs.
        if (auto manager = AiSubtitlesManager::from_db(window)) {
            // A parent without a pre-analysis (or an unreadable one) just means no names.
            if (auto names = get_speaker_names_from_parent_task(*manager, subtask))
                speaker_names = std::move(*names);
        }
        logger::info(kTarget, "[Transcript] Starting transcript generation");
        settings.title = input_file_stem(input_path, "Video Transcript");
        settings.speaker_names = std::move(speaker_names);
        // Only an absent language becomes "auto"; one that is present goes through unchanged.
        settings.language = options->language.value_or("auto");
        // Replaces the default list whole. Markdown is written whatever the list holds, since only
        // "txt" is looked for below.
        output_formats = options->output_formats;
    }

    report(reporter, "generating", codes::kGeminiWritingTranscript, "LLM generating transcript...",
           0.5f, "phases.generating");

    auto transcript = video_transcript::generate_video_transcript(segments, settings);
    if (!transcript)
        return ArmError{prefixed("Transcript generation failed: ", transcript.error())};

    report(reporter, "saving", codes::kSavingTranscript, "Saving transcript...", 0.9f,
           "phases.saving");

    // Rendered once: the TXT, when asked for, gets this same text.
    const std::string document = video_transcript::transcript_to_markdown(*transcript);
    const std::string stem = arm_output_stem(input_path);
    const fs::path folder = resolve_subtask_output_dir(subtask, input_path);
    // Reached only with a finished transcript, so a failed generation leaves the output folder
    // untouched.
    if (auto ready = ensure_output_dir(folder); !ready)
        return ArmError{ready.error()};

    // The TXT goes with the Markdown as one set, so neither replaces a file already there.
    std::vector<OutputFileText> set{{".transcript.md", document}};
    const bool txt = wants_format(output_formats, "txt");
    if (txt)
        set.push_back({".transcript.txt", document});
    // The returned paths are read by position, so they must follow the order of `set`: Markdown at
    // 0, TXT at 1.
    auto written = write_new_output_files(folder, stem, set, utils::unix_now());
    if (!written)
        return ArmError{prefixed("Failed to save transcript: ", written.error())};

    // The first field is the one the translate arm fills as srt_path; here it carries the Markdown
    // file's path.
    TranscriptionOutput output{(*written)[0], verbose_json_path_for(input_path), std::nullopt,
                               std::nullopt};
    // Index 1 exists only when the TXT was added to the set, so this test must match the one that
    // added it.
    if (txt)
        output.txt_path = (*written)[1];
    return output;
}

}  // namespace tarnwick::commands::ai_subtitles
