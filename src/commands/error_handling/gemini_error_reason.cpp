#include "commands/error_handling/gemini_error_reason.h"

#include "commands/error_handling/text_match.h"
#include "utils/json_text.h"

namespace tarnwick::commands::error_handling {

namespace {

bool is_status_word(std::string_view word) {
    if (word.empty() || word.size() > kMaxGoogleStatusLength)
        return false;
    for (const char c : word) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

std::string google_error_status(std::string_view body) {
    const utils::Json doc = utils::Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
        const auto error = doc.find("error");
        if (error != doc.end() && error->is_object()) {
            const auto status = error->find("status");
            if (status != error->end() && status->is_string() &&
                is_status_word(status->get_ref<const std::string&>())) {
                return status->get<std::string>();
            }
        }
    }
    return std::string(kUnknownGoogleStatus);
}

std::optional<std::string> gemini_safe_error_reason_from_body(std::string_view body) {
    const utils::Json doc = utils::Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object())
        return std::nullopt;
    const auto error = doc.find("error");
    if (error == doc.end() || !error->is_object())
        return std::nullopt;
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string())
        return std::nullopt;
    const std::string lower = ascii_lower(message->get_ref<const std::string&>());
    if (contains_any(lower, {"user location is not supported for the api use"})) {
        return std::string(kGeminiRegionUnsupported);
    }
    return std::nullopt;
}

std::string append_gemini_safe_error_reason(std::string message, std::string_view body) {
    if (const std::optional<std::string> reason = gemini_safe_error_reason_from_body(body)) {
        message += " reason=";
        message += *reason;
    }
    return message;
}

}  // namespace tarnwick::commands::error_handling
