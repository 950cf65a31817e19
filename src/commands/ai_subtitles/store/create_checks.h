#pragma once

// What the create command refuses before anything is stored: a group that could never run, a
// dependency on no earlier subtask (its dependant would run without its input), and a model no
// service serves (found only once the work has started otherwise).

#include "commands/ai_subtitles/model/create_request.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

Result<void> check_create_request(const CreateTaskGroupRequest& req);

}  // namespace tarnwick::commands::ai_subtitles
