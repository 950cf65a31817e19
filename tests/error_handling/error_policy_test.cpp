// The error policy end to end: for each example failure, the provider classification and the
// user-facing mapping built on it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/api_keys/api_key_store.h"
#include "error_handling/classification.h"
#include "error_handling/user_facing.h"
#include "platform/http_client.h"
#include "services/gemini/gemini_answers.h"

namespace tarnwick::error_handling {
namespace TARNWICK_UNITY_ID {

namespace rp = retry_policies;

// retry, perm and cond each build one of the three forms a classification can take. A retry row
// names the policy, while the number the user sees is written out separately in
// Shown::retry_limit, so a changed policy count fails the test.
ErrorClassification retry(const RetryPolicy& p) {
    return {p};
}
// The order of the arguments is code, message, actions, the same order in which shown_as copies
// them. An empty action list is allowed, as in the CANCELLED row.
ErrorClassification perm(std::string code, std::string message, std::vector<std::string> acts) {
    return {PermanentErrorInfo{std::move(code), std::move(message), std::move(acts)}};
}
// max is the number that later appears as the retry limit: kGroqAnomaly passes 1 and its row
// expects a limit of 1. Inside this function the name retry means the flag and hides the helper
// above.
ErrorClassification cond(std::string reason, FallbackAction fb, std::uint32_t max, bool retry) {
    return {ConditionalErrorInfo{std::move(reason), std::move(fb), max, retry}};
}

// The expected user-facing form of one failure. The raw message is not part of it, because the
// test compares that with the error's own text. An empty code is a marker: cases() replaces such a
// form with the one built from the classification, which lets a row write {}.
struct Shown {
    std::string code;
    std::string user_message;
    std::vector<std::string> actions;
    // This does not simply follow the classification. The unsupported Gemini region is classified
    // as permanent and is still recoverable, since the user can switch networks. The missing
    // runtime dependency is classified as retryable and is still shown as not recoverable.
    bool recoverable;
    // Set where the user form shows the count of a retry policy or of a fallback, such as 5 for a
    // rate limit. It stays empty for permanent failures, for named outages and for the program's
    // own coded failures.
    std::optional<std::uint32_t> retry_limit;
};

// A permanent classification shows its own code, message and actions.
Shown shown_as(const ErrorClassification& c) {
    // The pointer is read without a check, so c must hold a permanent classification. For the
    // table this means that a retry or conditional row has to spell out its user form.
    const PermanentErrorInfo& p = *c.permanent();
    // Without a form of its own in the mapping, a permanent failure is shown as not recoverable
    // and offers no retry count.
    return {p.code, p.message, p.user_actions, false, std::nullopt};
}

// The action that goes with a retryable failure when no named outage or coded failure replaces the
// wording.
const std::vector<std::string> kAutoRetry{"Retry task"};
// Belongs to the conditional form, which in this table is Groq's 422.
const std::vector<std::string> kFallback{"Continue with fallback strategy"};

// Several routes end here: a 401, Gemini's 400 with the reason API_KEY_INVALID, and an invalid_key
// error that has no HTTP status at all.
const ErrorClassification kUnauthorized =
    perm("UNAUTHORIZED", "Invalid API key", {"Check API key settings"});
// A 403 gives this result even when the error's kind is invalid_key, so the status outweighs the
// kind. Judged by kind alone, the same error would come out as kUnauthorized.
const ErrorClassification kForbidden =
    perm("FORBIDDEN", "API key does not have access to this model",
         {"Check model access permissions", "Try a different model"});
// A 422 from Groq gets one more try with UseOriginal, while a 422 from OpenAI is permanent
// (UNPROCESSABLE). The provider therefore takes part in the choice, not just the status.
const ErrorClassification kGroqAnomaly =
    cond("Processing anomaly detected; retrying", UseOriginal{}, 1, true);

// The caller passes the text already shortened. The expected result is thus written out by hand in
// the table and does not depend on the function that does the shortening.
ErrorClassification unknown(const std::string& shortened) {
    return perm("UNKNOWN_ERROR", "Processing failed: " + shortened, {"Retry task"});
}

// Two routes lead to this form: the cooldown, which has no HTTP status, and a 503 whose provider
// is "gemini". A 503 without a provider gets a shorter text and a retry limit of 4 instead.
const Shown kGeminiUnavailable{"GEMINI_UNAVAILABLE",
                               "Gemini is temporarily unavailable. Please try again in a few "
                               "minutes.",
                               {"Try again in a few minutes"},
                               true,
                               std::nullopt};

// Takes the name as the user reads it, "OpenAI" or "Groq". The error itself carries the lower-case
// form, so the mapping has to turn one into the other.
Shown speech_unavailable(const std::string& service) {
    return {"SPEECH_SERVICE_UNAVAILABLE",
            "The speech service is temporarily unavailable (" + service +
                "). Please try again in a few minutes.",
            {"Try again in a few minutes"},
            true,
            std::nullopt};
}

ServiceDetail answered(std::string provider, int http_status, std::string reason = {},
                       QuotaScope quota = QuotaScope::none) {
    // An http_status of 0 stands for no answer. The status word is not set here and keeps its
    // default, so a caller that needs one must set it on the returned value, as unanswered() does.
    ServiceDetail d;
    d.provider = std::move(provider);
    d.http_status = http_status;
    d.reason = std::move(reason);
    // The scope changes the outcome of a rate limit: a 429 from OpenAI or Groq marked per_day is
    // permanent, while a plain 429 is retried.
    d.quota = quota;
    return d;
}

// A transfer that failed before an answer came: the status word or reason says how.
ServiceDetail unanswered(std::string provider, std::string_view status,
                         std::string_view reason = {}) {
    // With status 0 the kind picks the policy, which is kTransport for the four rows built here.
    // The status word and the reason change just what the user sees: kTimedOutStatus gives
    // TIMEOUT, kAnswerNotReadReason gives RETRYABLE, and kRequestNotSentReason or no detail at all
    // gives NETWORK_ERROR.
    ServiceDetail d = answered(std::move(provider), 0, std::string(reason));
    d.status = std::string(status);
    return d;
}

// Has neither provider nor HTTP status, so the reason is what tells these failures apart. They
// arise inside the program, for example when a key cannot be read or a font is missing.
ServiceDetail coded(std::string_view reason) {
    return answered("", 0, std::string(reason));
}

// One failure with the expected result of both stages. The two are kept apart because they can
// disagree: an error with kAudioStreamMissingReason is classified as UNKNOWN_ERROR, yet the user
// sees MEDIA_AUDIO_STREAM_MISSING.
struct Case {
    Error error;
    ErrorClassification classification;
    Shown shown;
};

// Being a function, it reads the constants above and the named retry policies when the test runs,
// after static initialisation. A table at namespace level would depend on the policies being
// initialised first.
std::vector<Case> cases() {
    using K = ErrorKind;
    // At 150 bytes this is over the limit of 100, so the last-resort row expects 100 letters
    // followed by three dots.
    const std::string long_text(150, 'x');
    // Neighbouring rows often differ in one input, which shows what that input decides. With no
    // provider, 500 and 501 share the policy kServerError, but 500 is worded as a Gemini outage
    // and 501 as a temporary issue. Odd statuses such as 123 and 302 are in range and are named by
    // number, while 700 is ignored: the same text then gives kTransport for the kind unavailable
    // and UNKNOWN_ERROR for the kind other. Keep such pairs together when adding rows.
    std::vector<Case> v = {
        // The service's status decides before the kind.
        {Error("API error (503): service unavailable", K::unavailable, answered("", 503)),
         retry(rp::kServiceUnavailable),
         {"GEMINI_UNAVAILABLE", "Gemini is temporarily unavailable", kAutoRetry, true, 4}},
        {Error("status: 401", K::invalid_key, answered("", 401)), kUnauthorized,
         shown_as(kUnauthorized)},
        {Error("HTTP 500", K::unavailable, answered("", 500)),
         retry(rp::kServerError),
         {"RETRYABLE", "Gemini is temporarily unavailable", kAutoRetry, true, 3}},
        {Error("error: 404", K::other, answered("", 404)),
         perm("NOT_FOUND", "Requested resource not found", {"Check model configuration"}),
         {}},
        {Error("chunk failed", K::other, answered("", 123)),
         perm("HTTP_123", "Request failed (HTTP 123)", {"Retry task"}),
         {}},
        {Error("status: 302", K::other, answered("", 302)),
         perm("HTTP_302", "Request failed (HTTP 302)", {"Retry task"}),
         {}},
        // A status out of range is passed over for the kind.
        {Error("chunk failed", K::unavailable, answered("", 700)),
         retry(rp::kTransport),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {Error("chunk failed", K::other, answered("", 700)), unknown("chunk failed"), {}},
        {Error("Too Many Requests", K::rate_limited, answered("", 429)),
         retry(rp::kRateLimited),
         {"RETRYABLE", "Rate limit reached", kAutoRetry, true, 5}},
        // A 408 ran out of time at the service.
        {Error("status: 408", K::unavailable, answered("", 408)),
         retry(rp::kRequestTimeout),
         {"TIMEOUT", "Request timed out", kAutoRetry, true, 2}},
        {Error("status: 498", K::other, answered("", 498)),
         retry(rp::kStatus498),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 5}},
        // The transcription request's own 498: a speech service, but no outage.
        {Error("API error (498 <unknown status code>): http_status=498 error_code=none", K::other,
               answered("groq", 498)),
         retry(rp::kStatus498),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 5}},
        {Error("status: 501", K::unavailable, answered("", 501)),
         retry(rp::kServerError),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {Error("status: 599", K::unavailable, answered("", 599)),
         retry(rp::kServerError),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {Error("status: 400", K::other, answered("", 400)),
         perm("BAD_REQUEST", "Invalid request parameters", {"Check input file"}),
         {}},
        {Error("status: 400 API key not valid. Please pass a valid API key.", K::invalid_key,
               answered("gemini", 400, "API_KEY_INVALID")),
         kUnauthorized, shown_as(kUnauthorized)},
        {Error("status: 403", K::invalid_key, answered("", 403)), kForbidden, shown_as(kForbidden)},
        {Error("status: 413", K::other, answered("", 413)),
         perm("PAYLOAD_TOO_LARGE", "File too large", {"Try a shorter or smaller file"}),
         {}},
        // The account's quota or billing, by the service's code.
        {Error("429 Too Many Requests: quota exceeded", K::rate_limited,
               answered("openai", 429, "insufficient_quota", QuotaScope::per_day)),
         perm("QUOTA_EXCEEDED", "API quota exhausted", {"Try again later", "Upgrade plan"}),
         {}},
        {Error("429 Too Many Requests", K::rate_limited,
               answered("openai", 429, "billing_hard_limit_reached", QuotaScope::per_day)),
         perm("QUOTA_EXCEEDED", "API quota exhausted", {"Try again later", "Upgrade plan"}),
         {}},
        // With no status the kind and quota scope decide the same.
        {Error("you exceeded your current quota", K::rate_limited,
               answered("openai", 0, "insufficient_quota", QuotaScope::per_day)),
         perm("QUOTA_EXCEEDED", "API quota exhausted", {"Try again later", "Upgrade plan"}),
         {}},
        {Error("Groq API error (422): could not decode audio", K::other, answered("groq", 422)),
         kGroqAnomaly,
         {"CONDITIONAL", "Processing anomaly detected; retrying", kFallback, true, 1}},
        {Error("OpenAI API error (422): could not decode audio", K::other, answered("openai", 422)),
         perm("UNPROCESSABLE", "Request cannot be processed", {"Check input parameters"}),
         {}},
        // No answer: the transfer's failure.
        {Error("connection refused while sending", K::unavailable, unanswered("gemini", "")),
         retry(rp::kTransport),
         {"NETWORK_ERROR", "Network connection is unstable", kAutoRetry, true, 3}},
        {Error("Request timeout", K::unavailable, unanswered("gemini", platform::kTimedOutStatus)),
         retry(rp::kTransport),
         {"TIMEOUT", "Request timed out", kAutoRetry, true, 3}},
        {Error("curl: Failure when receiving data from the peer", K::unavailable,
               unanswered("groq", "", platform::kAnswerNotReadReason)),
         retry(rp::kTransport),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {Error("Error while encoding the request body", K::unavailable,
               unanswered("groq", "", platform::kRequestNotSentReason)),
         retry(rp::kTransport),
         {"NETWORK_ERROR", "Temporary issue detected", kAutoRetry, true, 3}},
        // A key that cannot be had, and one the service refused with no status.
        {Error("api key not configured", K::invalid_key, coded(kApiKeyNotConfiguredReason)),
         perm("API_KEY_NOT_CONFIGURED", "API key not configured", {"Set up API key in Settings"}),
         {}},
        {Error("The stored API key could not be read: failed to decrypt", K::other,
               coded(kApiKeyUnreadableReason)),
         perm("API_KEY_UNREADABLE", "The stored API key could not be read",
              {"Set up API key in Settings"}),
         {}},
        {Error("invalid api key provided", K::invalid_key, answered("openai", 0)), kUnauthorized,
         shown_as(kUnauthorized)},
        {Error("Cancelled", K::cancelled), perm("CANCELLED", "Cancelled", {}), {}},
        // The last resort keeps the text as passed in, shortened.
        {Error(long_text), unknown(std::string(100, 'x') + "..."), {}},
        {Error("Parse error: Unexpected Token", K::bad_answer),
         unknown("Parse error: Unexpected Token"),
         {}},
        // The program's own coded failures come before the classification.
        {Error("FFMPEG_RUNTIME_DEPENDENCY_MISSING: libx.so; timeout", K::unavailable,
               coded(kRuntimeDependencyMissingReason)),
         retry(rp::kTransport),
         {"FFMPEG_RUNTIME_DEPENDENCY_MISSING",
          "Bundled ffmpeg could not start because a runtime dependency is missing.",
          {"Update Tarnwick"},
          false,
          std::nullopt}},
        // The reason must be the code exactly.
        {Error("ffmpeg_runtime_dependency_missing", K::other,
               coded("ffmpeg_runtime_dependency_missing")),
         unknown("ffmpeg_runtime_dependency_missing"),
         {}},
        {Error("no audio", K::other, coded(kAudioStreamMissingReason)),
         unknown("no audio"),
         {"MEDIA_AUDIO_STREAM_MISSING",
          "The selected media file cannot be read or has no audio stream to transcribe.",
          {"Choose another media file"},
          false,
          std::nullopt}},
        {Error("aac", K::other, coded(kAudioEncoderUnavailableReason)),
         unknown("aac"),
         {"FFMPEG_AUDIO_ENCODER_UNAVAILABLE",
          "Bundled ffmpeg is missing a required audio encoder.",
          {"Update Tarnwick"},
          false,
          std::nullopt}},
        {Error("no libass", K::other, coded(kUnsupportedFfmpegReason)),
         unknown("no libass"),
         {"SUBTITLE_BURN_UNSUPPORTED_FFMPEG",
          "Current ffmpeg build does not support subtitle burn-in. Please update ffmpeg "
          "components.",
          {"Update ffmpeg components"},
          false,
          std::nullopt}},
        {Error("Audio normalization failed", K::other, coded(kTempFolderFullReason)),
         unknown("Audio normalization failed"),
         {"TEMP_FOLDER_FULL",
          "The temporary folder is full. Free some space on its disk and try again.",
          {"Free some space", "Retry task"},
          true,
          std::nullopt}},
        {Error("Noto Sans", K::other, coded(kFontUnavailableReason)),
         unknown("Noto Sans"),
         {"SUBTITLE_BURN_FONT_UNAVAILABLE",
          "Selected system font is unavailable. Install the font or choose another font.",
          {"Choose another system font"},
          false,
          std::nullopt}},
        {Error("ffmpeg exited", K::other, coded(kBurnFailedReason)),
         unknown("ffmpeg exited"),
         {"SUBTITLE_BURN_FAILED",
          "Subtitle burn failed. Check the video, subtitle file, and output location.",
          {"Check the input video and subtitle file", "Check the output folder"},
          true,
          std::nullopt}},
        {Error("invalid byte at 12", K::other, coded(kSubtitleNotUtf8Reason)),
         unknown("invalid byte at 12"),
         {"SUBTITLE_NOT_UTF8",
          "The subtitle file is not UTF-8 text. Save it as UTF-8 and add it again.",
          {"Save the subtitle file as UTF-8"},
          false,
          std::nullopt}},
        {Error("styles.ass", K::other, coded(kAssNotTranslatedReason)),
         unknown("styles.ass"),
         {"SUBTITLE_ASS_NOT_TRANSLATED",
          "ASS/SSA subtitle files are not translated. Convert the file to SRT or WebVTT first.",
          {"Convert the subtitle file to SRT or WebVTT"},
          false,
          std::nullopt}},
        // Gemini availability and region.
        {Error("Gemini service cooldown is active, skipping Gemini request for about 120s.",
               K::unavailable, coded(kGeminiCooldownReason)),
         retry(rp::kTransport), kGeminiUnavailable},
        {Error("Gemini API error (503 Service Unavailable): provider_status=UNAVAILABLE "
               "http_status=503",
               K::unavailable, answered("gemini", 503)),
         retry(rp::kServiceUnavailable), kGeminiUnavailable},
        {Error("API error (403): provider_status=PERMISSION_DENIED http_status=403 "
               "reason=GEMINI_REGION_UNSUPPORTED",
               K::invalid_key, answered("gemini", 403, "GEMINI_REGION_UNSUPPORTED")),
         kForbidden,
         {"GEMINI_REGION_UNSUPPORTED",
          "Your current network region is not supported by Gemini. Please switch networks and "
          "try again.",
          {"Switch network and retry"},
          true,
          std::nullopt}},
        {Error("API error (403): provider_status=PERMISSION_DENIED http_status=403", K::invalid_key,
               answered("gemini", 403)),
         kForbidden, shown_as(kForbidden)},
        // A speech-service outage names that service, never Gemini.
        {Error("Whisper API returned 503 Service Unavailable", K::unavailable,
               answered("openai", 503)),
         retry(rp::kServiceUnavailable), speech_unavailable("OpenAI")},
        {Error("2 of 8 parts failed (00:00\u201300:30, 01:00\u201301:30): API error (503 Service "
               "Unavailable): http_status=503 error_code=UNKNOWN provider=groq",
               K::unavailable, answered("groq", 503)),
         retry(rp::kServiceUnavailable), speech_unavailable("Groq")},
        {Error("Transcription failed: no results returned: API error (500 Internal Server "
               "Error): http_status=500 error_code=UNKNOWN provider=openai",
               K::unavailable, answered("openai", 500)),
         retry(rp::kServerError), speech_unavailable("OpenAI")},
        // Only an outage: a refused key from the same service keeps its own row.
        {Error("API error (401 Unauthorized): http_status=401 error_code=invalid_api_key "
               "provider=groq",
               K::invalid_key, answered("groq", 401, "invalid_api_key")),
         kUnauthorized, shown_as(kUnauthorized)},
    };
    // Permanent rows with no explicit user form show the classification's own.
    for (Case& c : v) {
        // The loop variable is a reference, so the form filled in here stays in v. With a copy,
        // these rows would be returned with an empty code and fail.
        if (c.shown.code.empty())
            c.shown = shown_as(c.classification);
    }
    return v;
}

TEST(ErrorPolicy, ClassifiesAndMapsEachExampleFailure) {
    // The range-for keeps the returned vector alive until the loop ends, so c can be held by
    // reference.
    for (const Case& c : cases()) {
        // The message names the failing row. Three rows share the text "chunk failed", so a
        // failure there has to be told apart by its expected values.
        SCOPED_TRACE(c.error.message);
        EXPECT_EQ(classify_service_error(c.error), c.classification);

        // Takes the error and not the classification just checked. A wrong classification is
        // therefore reported by the line above even where the mapping would hide it.
        const UserFriendlyError shown = get_user_friendly_error(c.error);
        EXPECT_EQ(shown.code, c.shown.code);
        // The raw text is handed on whole even where user_message shortens it: the row with 150
        // letters still expects all 150 here.
        EXPECT_EQ(shown.message, c.error.message);
        EXPECT_EQ(shown.user_message, c.shown.user_message);
        EXPECT_EQ(shown.user_actions, c.shown.actions);
        EXPECT_EQ(shown.is_recoverable, c.shown.recoverable);
        EXPECT_EQ(shown.retry_limit, c.shown.retry_limit);
        // Stays unset even for the row whose text speaks of 2 of 8 failed parts, since this
        // mapping does not read counts out of a message.
        EXPECT_FALSE(shown.failed_chunks.has_value());
    }
}

// Whether a failed attempt is worth repeating is read from its kind, whatever its text says.
TEST(RetryByKind, AnUnreachedServiceAndARateLimitAreRetriedNothingElse) {
    // The kinds are listed by hand, so a kind added to ErrorKind is not tested until it gets a
    // pair here. An unusable answer and an unavailable model count as not worth repeating, just
    // like a refused key.
    const std::vector<std::pair<ErrorKind, bool>> cases = {
        {ErrorKind::unavailable, true},
        {ErrorKind::rate_limited, true},
        {ErrorKind::other, false},
        {ErrorKind::cancelled, false},
        {ErrorKind::invalid_key, false},
        {ErrorKind::bad_answer, false},
        {ErrorKind::model_unavailable, false},
    };
    // The loop sets no trace, so the number of the kind is added to the output to show which pair
    // failed.
    for (const auto& [kind, retried] : cases)
        EXPECT_EQ(is_retryable_kind(kind), retried) << static_cast<int>(kind);
}

// An error value is worded by its kind, its service's status and its reason: every text below
// says something else (a timeout, an outage, a quota, a marker) that must not decide.
TEST(ErrorValueWording, TheKindStatusAndReasonDecideNeverTheText) {
    // Nearly all rows below share this text while their expected codes differ, so a rule that
    // searched the message could not satisfy the table. It is also longer than 100 bytes, which is
    // why the UNKNOWN_ERROR rows expect it shortened.
    constexpr const char* kMisleading =
        "connection timed out: 503 service unavailable, daily quota exceeded 429, gemini, "
        "provider=groq MEDIA_AUDIO_STREAM_MISSING api key not configured";
    ServiceDetail timed_out = answered("openai", 0);
    // The row "out of reach" has the same kind, provider and HTTP status but no status word. This
    // one field is what turns NETWORK_ERROR into TIMEOUT.
    timed_out.status = "DEADLINE_EXCEEDED";
    // Hides the Case declared above for the length of this test. It has no classification, actions
    // or retry limit, because cases() already covers those and this table is about wording.
    struct Case {
        const char* name;
        // The withheld rows take just the service part of blocked_error(), so the message that
        // function writes plays no role. A plain Gemini 200 with the same reason, RECITATION, ends
        // as UNKNOWN_ERROR: the reason alone does not mark an answer as withheld.
        Error error;
        std::string code;
        std::string user_message;
        bool recoverable;
    };
    // Read the rows as contrasts. Gemini's 503, 504, 500 and 501 are all of the kind unavailable,
    // yet each is worded differently. A 400 is BAD_REQUEST unless its reason says more: a refused
    // key, a retired model or an unsupported region. A Gemini 429 marked per_day stays retryable,
    // and the reason DAILY_QUOTA_USED_UP is what makes it final. Reasons are written here as text
    // where cases() mostly uses named constants, so a change to a constant's text shows up in this
    // test.
    const std::vector<Case> cases = {
        {"gemini 503", Error(kMisleading, ErrorKind::unavailable, answered("gemini", 503)),
         "GEMINI_UNAVAILABLE",
         "Gemini is temporarily unavailable. Please try again in a few minutes.", true},
        {"gemini 504", Error(kMisleading, ErrorKind::unavailable, answered("gemini", 504)),
         "TIMEOUT", "Request timed out", true},
        {"gemini 500", Error(kMisleading, ErrorKind::unavailable, answered("gemini", 500)),
         "RETRYABLE", "Gemini is temporarily unavailable", true},
        {"gemini 501", Error(kMisleading, ErrorKind::unavailable, answered("gemini", 501)),
         "RETRYABLE", "Temporary issue detected", true},
        {"openai 502", Error(kMisleading, ErrorKind::unavailable, answered("openai", 502)),
         "SPEECH_SERVICE_UNAVAILABLE",
         "The speech service is temporarily unavailable (OpenAI). Please try again in a few "
         "minutes.",
         true},
        {"groq 503", Error(kMisleading, ErrorKind::unavailable, answered("groq", 503)),
         "SPEECH_SERVICE_UNAVAILABLE",
         "The speech service is temporarily unavailable (Groq). Please try again in a few "
         "minutes.",
         true},
        {"per-minute 429",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("gemini", 429, {}, QuotaScope::per_minute)),
         "RETRYABLE", "Rate limit reached", true},
        // The record calls the quota used up where the service's code says the account's is,
        // or a speech service's limits say its day is: no retry clears it before its reset.
        // One Gemini model's day is not the account's (the chain's next model may answer).
        {"account quota",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("openai", 429, "insufficient_quota", QuotaScope::per_day)),
         "QUOTA_EXCEEDED", "API quota exhausted", false},
        {"a speech service's used-up day",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("groq", 429, "rate_limit_exceeded", QuotaScope::per_day)),
         "QUOTA_EXCEEDED", "API quota exhausted", false},
        // The services' documented refusals, each named as what it is.
        {"Groq's retired model",
         Error(kMisleading, ErrorKind::other, answered("groq", 400, "model_decommissioned")),
         "MODEL_RETIRED", "The model was retired; choose another", false},
        {"OpenAI's refused region",
         Error(kMisleading, ErrorKind::other,
               answered("openai", 403, "unsupported_country_region_territory")),
         "REGION_UNSUPPORTED",
         "Your current network region is not supported by OpenAI. Please switch networks and "
         "try again.",
         true},
        {"one Gemini model's day",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("gemini", 429, "", QuotaScope::per_day)),
         "RETRYABLE", "Rate limit reached", true},
        {"refused key",
         Error(kMisleading, ErrorKind::invalid_key, answered("gemini", 400, "API_KEY_INVALID")),
         "UNAUTHORIZED", "Invalid API key", false},
        {"bad request", Error(kMisleading, ErrorKind::other, answered("gemini", 400)),
         "BAD_REQUEST", "Invalid request parameters", false},
        {"gone model", Error(kMisleading, ErrorKind::model_unavailable, answered("gemini", 404)),
         "NOT_FOUND", "Requested resource not found", false},
        {"groq 422", Error(kMisleading, ErrorKind::other, answered("groq", 422)), "CONDITIONAL",
         "Processing anomaly detected; retrying", true},
        {"region",
         Error(kMisleading, ErrorKind::other, answered("gemini", 400, "GEMINI_REGION_UNSUPPORTED")),
         "GEMINI_REGION_UNSUPPORTED",
         "Your current network region is not supported by Gemini. Please switch networks and "
         "try again.",
         true},
        {"cooldown", Error(kMisleading, ErrorKind::unavailable, answered("", 0, "GEMINI_COOLDOWN")),
         "GEMINI_UNAVAILABLE",
         "Gemini is temporarily unavailable. Please try again in a few minutes.", true},
        {"timed out unanswered", Error(kMisleading, ErrorKind::unavailable, timed_out), "TIMEOUT",
         "Request timed out", true},
        {"out of reach", Error(kMisleading, ErrorKind::unavailable, answered("openai", 0)),
         "NETWORK_ERROR", "Network connection is unstable", true},
        {"burn-in", Error(kMisleading, ErrorKind::other, answered("", 0, "SUBTITLE_BURN_FAILED")),
         "SUBTITLE_BURN_FAILED",
         "Subtitle burn failed. Check the video, subtitle file, and output location.", true},
        {"no audio",
         Error("timed out", ErrorKind::other, answered("", 0, "MEDIA_AUDIO_STREAM_MISSING")),
         "MEDIA_AUDIO_STREAM_MISSING",
         "The selected media file cannot be read or has no audio stream to transcribe.", false},
        {"request not sent",
         Error(kMisleading, ErrorKind::unavailable, answered("groq", 0, "REQUEST_NOT_SENT")),
         "NETWORK_ERROR", "Temporary issue detected", true},
        {"answer cut off",
         Error(kMisleading, ErrorKind::unavailable, answered("groq", 0, "ANSWER_NOT_READ")),
         "RETRYABLE", "Temporary issue detected", true},
        {"chain's used-up day",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("gemini", 429, "DAILY_QUOTA_USED_UP", QuotaScope::per_day)),
         "QUOTA_EXCEEDED", "The daily quota of Gemini is used up", false},
        // Withheld content reads as its own code with the service's reason, never as the 200 it
        // came in, and no retry is offered (it is withheld again).
        {"withheld answer",
         Error(kMisleading, ErrorKind::bad_answer,
               services::gemini::blocked_error("RECITATION").service),
         "GEMINI_ANSWER_WITHHELD", "Gemini withheld its answer (RECITATION).", false},
        {"refused prompt",
         Error(kMisleading, ErrorKind::bad_answer,
               services::gemini::blocked_error("SAFETY", true).service),
         "GEMINI_PROMPT_BLOCKED", "Gemini refused the request (SAFETY).", false},
        {"a 200 of no withheld kind",
         Error(kMisleading, ErrorKind::bad_answer, answered("gemini", 200, "RECITATION")),
         "UNKNOWN_ERROR", "Processing failed: " + truncate_error_message(kMisleading), false},
        {"a local failure", Error(kMisleading), "UNKNOWN_ERROR",
         "Processing failed: " + truncate_error_message(kMisleading), false},
    };
    for (const Case& c : cases) {
        // The error's message would not help here, as it is the same in nearly all rows, so each
        // row has a name.
        SCOPED_TRACE(c.name);
        const UserFriendlyError shown = get_user_friendly_error(c.error);
        EXPECT_EQ(shown.code, c.code);
        EXPECT_EQ(shown.user_message, c.user_message);
        EXPECT_EQ(shown.is_recoverable, c.recoverable);
        // The wording ignores the misleading text, but the text itself must still come through
        // unchanged.
        EXPECT_EQ(shown.message, c.error.message);
        EXPECT_FALSE(shown.failed_chunks.has_value());
    }
}

TEST(TruncateErrorMessage, CutsAt100BytesOnACharacterBoundary) {
    // Exactly 100 bytes is the longest text that is kept whole, without dots.
    EXPECT_EQ(truncate_error_message(std::string(100, 'a')), std::string(100, 'a'));
    // The limit counts the kept text and not the dots: 101 bytes become 100 plus 3, so the result
    // is longer than the input.
    EXPECT_EQ(truncate_error_message(std::string(101, 'a')), std::string(100, 'a') + "...");
    // "é" would straddle byte 100: the cut falls before it.
    const std::string straddling = std::string(99, 'a') + "\xc3\xa9" + "tail";
    // The two bytes of the letter sit at offsets 99 and 100. A cut at 100 would keep half of it
    // and leave broken UTF-8, so 99 bytes remain.
    EXPECT_EQ(truncate_error_message(straddling), std::string(99, 'a') + "...");
    // Each sign takes three bytes, the first at offsets 98 to 100. Going back one byte from 100
    // still lands inside it, so the cut has to move back twice, to 98. A version that steps back
    // just once passes the case above and fails this one.
    const std::string wide = std::string(98, 'a') + "\xe2\x82\xac\xe2\x82\xac";  // two euro signs
    EXPECT_EQ(truncate_error_message(wide), std::string(98, 'a') + "...");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::error_handling
