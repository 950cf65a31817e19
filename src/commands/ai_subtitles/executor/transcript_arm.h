#pragma once

// The speaker names a transcript subtask passes to the generation: those of the pre-analysis
// stored in the output of the subtask it depends on.

#include <string>
#include <vector>

#include "commands/ai_subtitles/model/task_records.h"
#include "commands/ai_subtitles/store/manager.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// One name per pre-analysis speaker, in order: its name when present (even empty), else its
// id. No dependency, no row, no output, an output that does not read or holds no
// pre-analysis: the empty list. A database error is the only failure.
Result<std::vector<std::string>> get_speaker_names_from_parent_task(
    const AiSubtitlesManager& manager, const SubTask& subtask);

}  // namespace tarnwick::commands::ai_subtitles
