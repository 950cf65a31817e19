/*
 * Answers a transcript subtask at once with a DirectFailure, using neither the sink, the subtask
 * nor the reporter.
 */
#include "commands/ai_subtitles/subtask_arms.h"

namespace tarnwick::commands::ai_subtitles {

ArmOutcome run_transcript_arm(shell::EventSink*, const SubTask&,
                              transcription_core::ProgressReporter&) {
    return DirectFailure{"This task type is not available yet"};
}

}  // namespace tarnwick::commands::ai_subtitles
