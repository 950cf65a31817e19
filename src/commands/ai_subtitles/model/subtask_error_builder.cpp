#include "commands/ai_subtitles/model/subtask_error_builder.h"

#include <string>

#include "commands/error_handling/user_facing.h"

namespace tarnwick::commands::ai_subtitles {

SubTaskError build_subtask_error(std::string_view error_text) {
    return SubTaskError::from_user_friendly(error_handling::get_user_friendly_error(error_text),
                                            std::string(error_text));
}

}  // namespace tarnwick::commands::ai_subtitles
