/*
 * Turns a failure's text, with its status if known, into one UserFriendlyError by a chain of
 * checks in which the first match returns. Fixed markers and burn-in checks come first, then
 * speech-service outages, then Gemini's own states, and what is left goes to classify_error. For a
 * retryable verdict, retryable_code and retryable_message pick their halves separately. Nothing is
 * kept between calls, so the order of the checks alone decides between overlapping texts.
 */
#include "commands/error_handling/user_facing.h"

#include "commands/error_handling/burn_in_errors.h"
#include "commands/error_handling/classification.h"
#include "commands/error_handling/text_match.h"

namespace tarnwick::commands::error_handling {

namespace {

// An absent status is not a server status. The list is exact, so 501 or 505 does not count as an
// outage.
bool is_server_status(std::optional<std::uint16_t> status) {
    return status && (*status == 500 || *status == 502 || *status == 503 || *status == 504);
}

// Copies the text, so the result does not depend on the caller's buffer. Callers that leave out
// retry_limit report no limit, even when they mark the failure recoverable.
UserFriendlyError make(std::string_view text, std::string code, std::string user_message,
                       std::vector<std::string> actions, bool recoverable,
                       std::optional<std::uint32_t> retry_limit = std::nullopt) {
    return UserFriendlyError{
        .code = std::move(code),
        .message = std::string(text),
        .user_message = std::move(user_message),
        .user_actions = std::move(actions),
        .failed_chunks = std::nullopt,
        .retry_limit = retry_limit,
        .is_recoverable = recoverable,
    };
}

// The code of a retryable failure reads the status argument; the message reads the status
// named in the text. Only the message therefore tells a bare "API error (503)" apart.
std::string retryable_code(std::string_view lower, std::optional<std::uint16_t> status) {
    // Time limits are tested first, so "connection timed out" is TIMEOUT and not NETWORK_ERROR,
    // and a timeout text with status 503 is TIMEOUT too.
    if (contains_any(lower, {"timeout", "timed out"}))
        return "TIMEOUT";
    if (is_server_status(status) ||
        contains_any(lower, {"service unavailable", "temporarily unavailable"})) {
        return "GEMINI_UNAVAILABLE";
    }
    if (contains_any(lower, {"connection", "network", "error sending request", "failed to send"})) {
        return "NETWORK_ERROR";
    }
    return "RETRYABLE";
}

// The text of a failure that has already been retried as often as it will be: it names what
// happened and promises no further attempt.
std::string retryable_message(std::string_view lower) {
    if (contains_any(lower, {"timeout", "timed out"}))
        return "Request timed out";
    // The status has to come out of the text, as no status argument is passed in. With status 503
    // and the text "request failed", retryable_code answers GEMINI_UNAVAILABLE while this function
    // falls through to "Temporary issue detected".
    if (is_server_status(extract_status_code_from_error(lower)) ||
        contains_any(lower, {"service unavailable", "temporarily unavailable"})) {
        return "Gemini is temporarily unavailable";
    }
    if (contains_any(lower, {"connection", "network"})) {
        return "Network connection is unstable";
    }
    if (contains_any(lower, {"429", "rate limit"}))
        return "Rate limit reached";
    if (contains_any(lower, {"500", "502", "503"}))
        return "Server temporarily unavailable";
    return "Temporary issue detected";
}

// The speech service a text names: the transcription client writes "provider=openai" or
// "provider=groq"; other texts are read by the provider rules. Empty: not a speech service.
std::string_view speech_service_name(std::string_view text, std::string_view lower) {
    if (contains_any(lower, {"provider=openai"}))
        return "OpenAI";
    if (contains_any(lower, {"provider=groq"}))
        return "Groq";
    // Reached only when neither marker is present, with the original text rather than the lowered
    // copy. The names returned are string literals, so the view stays valid after both arguments
    // are gone.
    switch (api_provider_from_error(text)) {
        case ApiProvider::OpenAI:
            return "OpenAI";
        case ApiProvider::Groq:
            return "Groq";
        default:
            return {};
    }
}

}  // namespace

UserFriendlyError get_user_friendly_error(std::string_view text,
                                          std::optional<std::uint16_t> status) {
    // The coded markers are the program's own and match case-sensitively.
    if (contains_any(text, {"FFMPEG_RUNTIME_DEPENDENCY_MISSING"})) {
        return make(text, "FFMPEG_RUNTIME_DEPENDENCY_MISSING",
                    "Bundled ffmpeg could not start because a runtime dependency is missing.",
                    {"Update Tarnwick"}, false);
    }
    if (contains_any(text, {"MEDIA_AUDIO_STREAM_MISSING"})) {
        return make(text, "MEDIA_AUDIO_STREAM_MISSING",
                    "The selected media file has no audio stream to transcribe.",
                    {"Choose a media file that contains audio"}, false);
    }
    if (contains_any(text, {"FFMPEG_AUDIO_ENCODER_UNAVAILABLE"})) {
        return make(text, "FFMPEG_AUDIO_ENCODER_UNAVAILABLE",
                    "Bundled ffmpeg is missing a required audio encoder.", {"Update Tarnwick"},
                    false);
    }
    // The three burn-in checks run in order, so a text that also meets the general
    // SUBTITLE_BURN_FAILED check keeps the ffmpeg or font code.
    if (is_unsupported_ffmpeg_error(text)) {
        return make(text, "SUBTITLE_BURN_UNSUPPORTED_FFMPEG",
                    "Current ffmpeg build does not support subtitle burn-in. Please update ffmpeg "
                    "components.",
                    {"Update ffmpeg components"}, false);
    }
    if (is_font_unavailable_error(text)) {
        return make(text, "SUBTITLE_BURN_FONT_UNAVAILABLE",
                    "Selected system font is unavailable. Install the font or choose another font.",
                    {"Choose another system font"}, false);
    }
    if (is_subtitle_burn_failed_error(text)) {
        return make(text, "SUBTITLE_BURN_FAILED",
                    "Subtitle burn failed. Check the video, subtitle file, and output location.",
                    {"Check the input video and subtitle file", "Check the output folder"}, true);
    }

    const std::string lower = unicode_lower(text);
    // A speech-service outage is its own, never Gemini's, and nothing retries it by itself.
    if (const std::string_view service = speech_service_name(text, lower);
        !service.empty() &&
        (is_server_status(status) || is_server_status(extract_status_code_from_error(lower)) ||
         contains_any(lower, {"service unavailable", "temporarily unavailable"}))) {
        return make(text, "SPEECH_SERVICE_UNAVAILABLE",
                    "The speech service is temporarily unavailable (" + std::string(service) +
                        "). Please try again in a few minutes.",
                    {"Try again in a few minutes"}, true);
    }
    if (api_provider_from_error(text) == ApiProvider::Gemini) {
        // The capitalised phrase opens the sentence the circuit breaker writes when Gemini as a
        // whole is held, so the two wordings have to change together.
        if (contains_any(text, {"Gemini service cooldown is active"}) ||
            is_gemini_service_unavailable(lower, status)) {
            return make(text, "GEMINI_UNAVAILABLE",
                        "Gemini is temporarily unavailable. Please try again in a few minutes.",
                        {"Try again in a few minutes"}, true);
        }
        // Comes after the outage check, so a region text that arrives with status 503 is reported
        // as an outage. A message ending in " reason=GEMINI_REGION_UNSUPPORTED" matches here
        // through its lowered form.
        if (is_gemini_region_unsupported(lower)) {
            return make(text, "GEMINI_REGION_UNSUPPORTED",
                        "Your current network region is not supported by Gemini. Please switch "
                        "networks and try again.",
                        {"Switch network and retry"}, true);
        }
    }

    const ErrorClassification c = classify_error(text, status);
    if (const PermanentErrorInfo* p = c.permanent()) {
        return make(text, p->code, p->message, p->user_actions, false);
    }
    if (const ConditionalErrorInfo* cond = c.conditional()) {
        // should_retry decides both is_recoverable and the limit: with true and max_retries 2 the
        // result carries a limit of 2, with false it carries none, whatever max_retries holds.
        return make(
            text, "CONDITIONAL", cond->reason, {"Continue with fallback strategy"},
            cond->should_retry,
            cond->should_retry ? std::optional<std::uint32_t>(cond->max_retries) : std::nullopt);
    }
    // Dereferenced without a test: a classification that is neither permanent nor conditional has
    // to be retryable, so a new fourth kind needs its own branch above this line.
    const RetryPolicy& policy = *c.retryable();
    return make(text, retryable_code(lower, status), retryable_message(lower), {"Retry task"}, true,
                policy.max_retries);
}

bool is_gemini_region_unsupported(std::string_view lower_text) {
    return contains_any(lower_text, {"user location is not supported for the api use",
                                     "gemini_region_unsupported"});
}

// A server status is enough by itself, whatever the text says. No provider is checked, so the
// caller has to establish first that the failure is Gemini's.
bool is_gemini_service_unavailable(std::string_view lower_text,
                                   std::optional<std::uint16_t> status) {
    return is_server_status(status) ||
           contains_any(lower_text, {"service unavailable", "temporarily unavailable"});
}

}  // namespace tarnwick::commands::error_handling
