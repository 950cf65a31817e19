#include "commands/ai_subtitles/model/subtask_error_builder.h"

#include <optional>
#include <string>

#include "error_handling/user_facing.h"
#include "services/gemini/gemini_errors.h"
#include "utils/clock.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

constexpr std::string_view kQuotaExceededCode = "QUOTA_EXCEEDED";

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
    return build_subtask_error(error, std::chrono::system_clock::now());
}

SubTaskError build_subtask_error(const Error& error, std::chrono::system_clock::time_point now) {
    SubTaskError record = SubTaskError::from_user_friendly(
        error_handling::get_user_friendly_error(error), error.message);
    record.provider = service_of(error);
    // A retry before the reset would only meet the same refusal: the page holds it back.
    if (record.code == kQuotaExceededCode && error.service.retry_delay)
        record.retry_at = utils::unix_seconds(
            now + std::chrono::ceil<std::chrono::seconds>(*error.service.retry_delay));
    return record;
}

}  // namespace tarnwick::commands::ai_subtitles
