/*
 * Answers the transcribe, refine and combined arms at once with the same DirectFailure; sink,
 * subtask and reporter are left unnamed and unused, so no work starts and no progress or event
 * goes out from here.
 */
#include "commands/ai_subtitles/subtask_arms.h"

namespace tarnwick::commands::ai_subtitles {

ArmOutcome run_transcribe_arm(shell::EventSink*, const SubTask&,
                              transcription_core::ProgressReporter&) {
    return DirectFailure{"This task type is not available yet"};
}

ArmOutcome run_refine_arm(shell::EventSink*, const SubTask&,
                          transcription_core::ProgressReporter&) {
    return DirectFailure{"This task type is not available yet"};
}

ArmOutcome run_transcribe_with_refine_arm(shell::EventSink*, const SubTask&,
                                          transcription_core::ProgressReporter&) {
    return DirectFailure{"This task type is not available yet"};
}

}  // namespace tarnwick::commands::ai_subtitles
