#include "commands/ai_subtitles/pipeline/transcribe_with_refine_pipeline.h"

namespace tarnwick::commands::ai_subtitles {

// Stands in until the pipeline lands; it replaces this definition.
Result<transcription_core::TranscriptionOutput> execute_transcribe_with_refine(
    shell::EventSink*, const SubTask&, SubtaskProgressReporter&) {
    return fail(std::string(kTranscribeWithRefineUnavailable));
}

}  // namespace tarnwick::commands::ai_subtitles
