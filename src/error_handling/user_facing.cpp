#include "error_handling/user_facing.h"

#include <array>

#include "error_handling/classification.h"
#include "error_handling/text_match.h"
#include "platform/http_client.h"
#include "services/gemini/gemini_answers.h"
#include "services/gemini/gemini_errors.h"

namespace tarnwick::error_handling {

namespace {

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

// A failure the program codes itself: its reason code is also the record's code.
struct CodedFailure {
    std::string_view reason;
    std::string_view user_message;
    std::initializer_list<std::string_view> actions;
    bool recoverable = false;
};

const std::array<CodedFailure, 14>& coded_failures() {
    static const std::array<CodedFailure, 14> table{{
        {kRuntimeDependencyMissingReason,
         "Bundled ffmpeg could not start because a runtime dependency is missing.",
         {"Update Tarnwick"},
         false},
        {kAudioStreamMissingReason,
         "The selected media file cannot be read or has no audio stream to transcribe.",
         {"Choose another media file"},
         false},
        {kAudioEncoderUnavailableReason,
         "Bundled ffmpeg is missing a required audio encoder.",
         {"Update Tarnwick"},
         false},
        {kUnsupportedFfmpegReason,
         "Current ffmpeg build does not support subtitle burn-in. Please update ffmpeg "
         "components.",
         {"Update ffmpeg components"},
         false},
        {kFontUnavailableReason,
         "Selected system font is unavailable. Install the font or choose another font.",
         {"Choose another system font"},
         false},
        {kBurnFailedReason,
         "Subtitle burn failed. Check the video, subtitle file, and output location.",
         {"Check the input video and subtitle file", "Check the output folder"},
         true},
        {kSubtitleNotUtf8Reason,
         "The subtitle file is not UTF-8 text. Save it as UTF-8 and add it again.",
         {"Save the subtitle file as UTF-8"},
         false},
        {kAssNotTranslatedReason,
         "ASS/SSA subtitle files are not translated. Convert the file to SRT or WebVTT first.",
         {"Convert the subtitle file to SRT or WebVTT"},
         false},
        {kInputNotRegularFileReason,
         "The input is not a regular file (a pipe or a device, for example). Choose a file.",
         {"Choose another input file"},
         false},
        {kSubtitleTooLargeReason,
         "The subtitle file is too large for a subtitle file.",
         {"Choose another subtitle file"},
         false},
        {kOutputFolderNotWritableReason,
         "The output folder cannot be written. Choose another output folder.",
         {"Choose another output folder", "Retry task"},
         true},
        {kOutputFolderFullReason,
         "The disk of the output folder is full. Free some space or choose another output folder.",
         {"Free some space", "Retry task"},
         true},
        {kOutputFolderUnavailableReason,
         "The output folder is unavailable. Choose another output folder.",
         {"Choose another output folder", "Retry task"},
         true},
        {kTempFolderFullReason,
         "The temporary folder is full. Free some space on its disk and try again.",
         {"Free some space", "Retry task"},
         true},
    }};
    return table;
}

UserFriendlyError coded_record(std::string_view text, const CodedFailure& coded) {
    std::vector<std::string> actions;
    for (std::string_view action : coded.actions)
        actions.emplace_back(action);
    return make(text, std::string(coded.reason), std::string(coded.user_message),
                std::move(actions), coded.recoverable);
}

UserFriendlyError gemini_unavailable(std::string_view text) {
    return make(text, "GEMINI_UNAVAILABLE",
                "Gemini is temporarily unavailable. Please try again in a few minutes.",
                {"Try again in a few minutes"}, true);
}

UserFriendlyError gemini_region_unsupported(std::string_view text) {
    return make(text, "GEMINI_REGION_UNSUPPORTED",
                "Your current network region is not supported by Gemini. Please switch "
                "networks and try again.",
                {"Switch network and retry"}, true);
}

UserFriendlyError region_unsupported(std::string_view text, std::string_view service) {
    return make(text, "REGION_UNSUPPORTED",
                "Your current network region is not supported by " + std::string(service) +
                    ". Please switch networks and try again.",
                {"Switch network and retry"}, true);
}

UserFriendlyError model_retired(std::string_view text) {
    return make(text, "MODEL_RETIRED", "The model was retired; choose another",
                {"Choose another model"}, false);
}

UserFriendlyError speech_service_unavailable(std::string_view text, std::string_view service) {
    return make(text, "SPEECH_SERVICE_UNAVAILABLE",
                "The speech service is temporarily unavailable (" + std::string(service) +
                    "). Please try again in a few minutes.",
                {"Try again in a few minutes"}, true);
}

UserFriendlyError classified_record(std::string_view text, const ErrorClassification& c,
                                    std::string code, std::string message) {
    if (const PermanentErrorInfo* p = c.permanent())
        return make(text, p->code, p->message, p->user_actions, false);
    if (const ConditionalErrorInfo* cond = c.conditional()) {
        return make(
            text, "CONDITIONAL", cond->reason, {"Continue with fallback strategy"},
            cond->should_retry,
            cond->should_retry ? std::optional<std::uint32_t>(cond->max_retries) : std::nullopt);
    }
    return make(text, std::move(code), std::move(message), {"Retry task"}, true,
                c.retryable()->max_retries);
}

// How a retried failure is worded, from what it is: a request that ran out of time, an
// overloaded or failing service, a service out of reach, a rate limit. The service's own
// words for its status ("Gateway Timeout", "Service Unavailable") decide as its status.
struct RetryWording {
    std::string code;
    std::string message;
};

RetryWording retry_wording(const Error& error) {
    const int status = error.service.http_status;
    const bool timed_out = status == 408 || status == 504 ||
                           (status == 0 && error.service.status == platform::kTimedOutStatus);
    if (timed_out)
        return {"TIMEOUT", "Request timed out"};
    // A transfer that broke says which half failed: a request that did not go out whole, or
    // an answer cut off while it was read.
    const std::string_view transfer = error.service.reason;
    if (status == 0 && transfer == platform::kRequestNotSentReason)
        return {"NETWORK_ERROR", "Temporary issue detected"};
    if (status == 0 && transfer == platform::kAnswerNotReadReason)
        return {"RETRYABLE", "Temporary issue detected"};
    const bool out_of_reach = status == 0 && error.is(ErrorKind::unavailable);
    std::string code = status == 503  ? "GEMINI_UNAVAILABLE"
                       : out_of_reach ? "NETWORK_ERROR"
                                      : "RETRYABLE";
    if (status == 500 || status == 502 || status == 503)
        return {std::move(code), "Gemini is temporarily unavailable"};
    if (out_of_reach)
        return {std::move(code), "Network connection is unstable"};
    if (status == 429 || error.is(ErrorKind::rate_limited))
        return {std::move(code), "Rate limit reached"};
    return {std::move(code), "Temporary issue detected"};
}

bool names_account_quota(std::string_view reason) {
    const std::string code = ascii_lower(reason);
    return contains_any(code, {"insufficient_quota", "billing"});
}

std::string_view speech_service_label(std::string_view provider) {
    if (provider == "openai")
        return "OpenAI";
    if (provider == "groq")
        return "Groq";
    return {};
}

}  // namespace

UserFriendlyError get_user_friendly_error(const Error& error) {
    const std::string_view text = error.message;
    const ServiceDetail& detail = error.service;
    for (const CodedFailure& coded : coded_failures()) {
        if (detail.reason == coded.reason)
            return coded_record(text, coded);
    }
    const int status = detail.http_status;
    const bool server_status = status == 500 || status == 502 || status == 503 || status == 504;
    if (const std::string_view service = speech_service_label(detail.provider);
        !service.empty() && server_status) {
        return speech_service_unavailable(text, service);
    }
    if (detail.reason == kGeminiCooldownReason || (detail.provider == "gemini" && status == 503)) {
        return gemini_unavailable(text);
    }
    if (detail.reason == services::gemini::kRegionUnsupported)
        return gemini_region_unsupported(text);
    // A file the service would translate none of: asking again meets the same refusal.
    if (detail.provider == services::gemini::kProvider &&
        detail.status == kTranslationRefusedStatus)
        return make(text, "TRANSLATION_REFUSED",
                    "Gemini refused to translate this file (" + detail.reason + ").",
                    {"Edit the subtitle text or try another model"}, false);
    if (const std::string_view service = speech_service_label(detail.provider); !service.empty()) {
        if (detail.reason == kRegionRefusedCode)
            return region_unsupported(text, service);
        if (detail.reason == kModelDecommissionedCode)
            return model_retired(text);
    }
    // Withheld content is withheld again on every retry: the record names the reason the
    // service gave, never the 200 it came in.
    if (detail.provider == services::gemini::kProvider &&
        detail.status == services::gemini::kAnswerWithheld)
        return make(text, "GEMINI_ANSWER_WITHHELD",
                    "Gemini withheld its answer (" + detail.reason + ").",
                    {"Edit the subtitle text or try another model"}, false);
    if (detail.provider == services::gemini::kProvider &&
        detail.status == services::gemini::kPromptBlocked)
        return make(text, "GEMINI_PROMPT_BLOCKED",
                    "Gemini refused the request (" + detail.reason + ").",
                    {"Edit the subtitle text or try another model"}, false);
    // A used-up day is Gemini's quota, final until its reset (which the record keeps); the
    // chain's sentence, naming the models, stays the message.
    if (detail.reason == services::gemini::kDailyQuotaUsedUp)
        return make(text, "QUOTA_EXCEEDED", "The daily quota of Gemini is used up",
                    {"Try again later", "Upgrade plan"}, false);
    // The chain's sentence says which models are gone; the record shows it as it stands.
    if (detail.reason == services::gemini::kModelGone) {
        return make(text, "UNKNOWN_ERROR", "Processing failed: " + truncate_error_message(text),
                    {"Retry task"}, false);
    }
    // The record calls a quota used up where the service's code says the account's quota or
    // billing is, or where a speech service's own limits say its day is used up (a retry before
    // its reset only meets the same refusal); any other limit is worded as one that waiting
    // clears (one Gemini model's day leaves the chain's other models).
    const bool speech_day_used_up =
        !speech_service_label(detail.provider).empty() && detail.quota == QuotaScope::per_day;
    Error worded = error;
    worded.service.quota = names_account_quota(detail.reason) || speech_day_used_up
                               ? QuotaScope::per_day
                               : QuotaScope::none;
    RetryWording wording = retry_wording(error);
    return classified_record(text, classify_service_error(worded), std::move(wording.code),
                             std::move(wording.message));
}

}  // namespace tarnwick::error_handling
