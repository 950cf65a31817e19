#include "commands/ai_subtitles/pipeline/refine_and_save.h"

#include <mutex>
#include <utility>

#include "commands/ai_subtitles/pipeline/transcribe_with_refine_pipeline.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

Result<transcription_core::TranscriptionOutput> default_stage(const RefineAndSaveInputs&) {
    return fail(std::string(kTranscribeWithRefineUnavailable));
}

std::mutex& stage_mutex() {
    static std::mutex mu;
    return mu;
}

RefineAndSaveStage& installed_stage() {
    static RefineAndSaveStage stage = default_stage;
    return stage;
}

}  // namespace

Result<transcription_core::TranscriptionOutput> refine_and_save(const RefineAndSaveInputs& inputs) {
    RefineAndSaveStage stage;
    {
        std::lock_guard lock(stage_mutex());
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
