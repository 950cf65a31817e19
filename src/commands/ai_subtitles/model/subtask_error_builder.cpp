#include "commands/ai_subtitles/model/subtask_error_builder.h"

#include <optional>
#include <string>

#include "commands/error_handling/user_facing.h"
#include "services/gemini/gemini_errors.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// The service a failure concerns: the one its detail names, or Gemini for its cooldown, which
// refuses without asking it.
std::optional<std::string> service_of(const Error& error) {
    if (!error.service.provider.empty())
        return error.service.provider;
    if (error.service.reason == error_handling::kGeminiCooldownReason)
        return std::string(services::gemini::kProvider);
    return std::nullopt;
}

}  // namespace

SubTaskError build_subtask_error(const Error& error) {
    SubTaskError record = SubTaskError::from_user_friendly(
        error_handling::get_user_friendly_error(error), error.message);
    record.provider = service_of(error);
    return record;
}

}  // namespace tarnwick::commands::ai_subtitles
