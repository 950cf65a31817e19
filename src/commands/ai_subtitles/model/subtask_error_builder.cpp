#include "commands/ai_subtitles/model/subtask_error_builder.h"

#include <optional>
#include <string>

#include "commands/error_handling/classification.h"
#include "commands/error_handling/user_facing.h"
#include "services/gemini/gemini_errors.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

std::optional<std::string> provider_name(error_handling::ApiProvider provider) {
    switch (provider) {
        case error_handling::ApiProvider::Gemini:
            return "gemini";
        case error_handling::ApiProvider::OpenAI:
            return "openai";
        case error_handling::ApiProvider::Groq:
            return "groq";
        case error_handling::ApiProvider::Unknown:
            break;
    }
    return std::nullopt;
}

// The speech request names its service as "provider=openai" or "provider=groq"; other texts
// are known by the provider rules of the error mapping.
std::optional<std::string> provider_of(std::string_view text) {
    constexpr std::string_view kMarker = "provider=";
    if (const auto at = text.rfind(kMarker); at != std::string_view::npos) {
        const std::string_view rest = text.substr(at + kMarker.size());
        for (std::string_view name : {"openai", "groq", "gemini"})
            if (rest.starts_with(name))
                return std::string(name);
    }
    return provider_name(error_handling::api_provider_from_error(text));
}

// The service a failure concerns: the one that answered, or Gemini for its cooldown, which
// refuses without asking it.
std::optional<std::string> service_of(const Error& error) {
    if (!error.service.provider.empty())
        return error.service.provider;
    if (error.service.reason == error_handling::kGeminiCooldownReason)
        return std::string(services::gemini::kProvider);
    return std::nullopt;
}

// Whether the failure carries a reason the user-facing mapping words (the program's own codes).
bool has_known_reason(const Error& error) {
    const std::string_view reason = error.service.reason;
    using namespace error_handling;
    for (std::string_view known :
         {kRuntimeDependencyMissingReason, kAudioStreamMissingReason,
          kAudioEncoderUnavailableReason, kUnsupportedFfmpegReason, kFontUnavailableReason,
          kBurnFailedReason, kGeminiCooldownReason, kApiKeyUnreadableReason,
          kSubtitleNotUtf8Reason, kAssNotTranslatedReason}) {
        if (reason == known)
            return true;
    }
    return false;
}

SubTaskError mapped_record(std::string_view error_text) {
    return SubTaskError::from_user_friendly(error_handling::get_user_friendly_error(error_text),
                                            std::string(error_text));
}

}  // namespace

SubTaskError build_subtask_error(std::string_view error_text) {
    SubTaskError error = mapped_record(error_text);
    error.provider = provider_of(error_text);
    return error;
}

SubTaskError build_subtask_error(const Error& error) {
    const std::optional<std::string> service = service_of(error);
    if (!service && !has_known_reason(error))
        return build_subtask_error(error.message);
    SubTaskError record = SubTaskError::from_user_friendly(
        error_handling::get_user_friendly_error(error), error.message);
    record.provider = service;
    return record;
}

}  // namespace tarnwick::commands::ai_subtitles
