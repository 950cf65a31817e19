/*
 * Refines the transcript and saves the resulting files through one replaceable process-wide
 * function. refine_and_save copies the installed function under a mutex and calls the copy; the
 * default refines first, then passes the lines and any fallback note on to saving.
 */
#include "commands/ai_subtitles/pipeline/refine_and_save.h"

#include <mutex>
#include <string>
#include <utility>

#include "commands/ai_subtitles/pipeline/origin_segments.h"
#include "commands/ai_subtitles/pipeline/pipeline_outputs.h"
#include "commands/ai_subtitles/pipeline/refining_stage.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

Result<engine::TranscriptionOutput> default_stage(const RefineAndSaveInputs& in) {
    std::string fallback_note;
    std::vector<utils::Notice> fallback_codes;
    // The refining stage receives pointers to the note and its codes; both are moved into the
    // saving inputs afterwards.
    Result<std::vector<segmentation::SubtitleSegment>> final_lines = run_refining_stage(
        RefiningInputs{in.options, in.upload_flag, in.chunks, in.transcript.pre_segmented,
                       in.transcript.segments.size(), in.analysis, in.audio_cache, in.reporter,
                       in.streaming, nullptr, &fallback_note, &fallback_codes});
    // A refining error returns before saving starts, so no output is written by this function.
    if (!final_lines)
        return std::unexpected(final_lines.error());
    const std::vector<segmentation::SubtitleSegment> origin =
        build_origin_segments_for_output(in.transcript.segments, in.transcript.words);
    return save_pipeline_outputs(SavingInputs{
        in.subtask, in.media_path, in.options, origin, in.transcript.words,
        in.transcript.pre_segmented, *final_lines, in.audio_cache, in.temp_files, in.reporter,
        utils::unix_now(), std::move(fallback_note), std::move(fallback_codes)});
}

std::mutex& stage_mutex() {
    static std::mutex mu;
    return mu;
}

// Starts out as the default stage; callers hold stage_mutex() while they use the reference.
RefineAndSaveStage& installed_stage() {
    static RefineAndSaveStage stage = default_stage;
    return stage;
}

}  // namespace

Result<engine::TranscriptionOutput> refine_and_save(const RefineAndSaveInputs& inputs) {
    RefineAndSaveStage stage;
    {
        std::lock_guard lock(stage_mutex());
        // Copied so the lock is not held during a long run; replacing the stage meanwhile affects
        // only later calls.
        stage = installed_stage();
    }
    return stage(inputs);
}

void set_refine_and_save_stage(RefineAndSaveStage stage) {
    std::lock_guard lock(stage_mutex());
    installed_stage() = stage ? std::move(stage) : RefineAndSaveStage(default_stage);
}

void reset_refine_and_save_stage() {
    set_refine_and_save_stage({});
}

}  // namespace tarnwick::commands::ai_subtitles
