/*
 * Maps each kind of work to its log name through a switch without a default, so a compiler that
 * warns about unhandled enumerators can point at a newly added one.
 */
#include "commands/ai_subtitles/model/task_enums.h"

namespace tarnwick::commands::ai_subtitles {

std::string_view display_name(SubTaskType type) {
    switch (type) {
        case SubTaskType::Transcribe:
            return "Transcribe";
        case SubTaskType::Refine:
            return "Refine";
        case SubTaskType::TranscribeWithRefine:
            return "TranscribeWithRefine";
        case SubTaskType::Transcript:
            return "Transcript";
        case SubTaskType::Translate:
            return "Translate";
        case SubTaskType::BurnIn:
            return "BurnIn";
    }
    // Reached only for a value the cases above don't name.
    return "Unknown";
}

}  // namespace tarnwick::commands::ai_subtitles
