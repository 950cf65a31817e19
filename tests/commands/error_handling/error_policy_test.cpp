// The error policy end to end: for each example text, the provider classification and the
// user-facing mapping built on it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/error_handling/classification.h"
#include "commands/error_handling/user_facing.h"
#include "platform/service_origins.h"

namespace tarnwick::commands::error_handling {
namespace TARNWICK_UNITY_ID {

namespace rp = retry_policies;

// This helper and the two below build expected values, one for each form a classification can
// take: a retry policy, a permanent failure or a conditional one.
ErrorClassification retry(const RetryPolicy& p) {
    return {p};
}
ErrorClassification perm(std::string code, std::string message, std::vector<std::string> acts) {
    return {PermanentErrorInfo{std::move(code), std::move(message), std::move(acts)}};
}
// The last two values drive the user-facing result. With retry true and max 1 the row is
// recoverable with a limit of 1; with retry false and max 0 it is not recoverable and shows no
// limit at all, rather than a limit of 0.
ErrorClassification cond(std::string reason, FallbackAction fb, std::uint32_t max, bool retry) {
    return {ConditionalErrorInfo{std::move(reason), std::move(fb), max, retry}};
}

// The expected user-facing result. Writing {} leaves the code empty, which cases() takes as a
// request to fill the row in from its classification.
struct Shown {
    std::string code;
    std::string user_message;
    std::vector<std::string> actions;
    bool recoverable;
    std::optional<std::uint32_t> retry_limit;
};

// A permanent classification shows its own code, message and actions.
Shown shown_as(const ErrorClassification& c) {
    // The result of permanent() is dereferenced without a test, so the argument must hold a
    // permanent classification.
    const PermanentErrorInfo& p = *c.permanent();
    return {p.code, p.message, p.user_actions, false, std::nullopt};
}

// Retryable rows share this action, and conditional rows share the fallback one below.
const std::vector<std::string> kAutoRetry{"Retry task"};
const std::vector<std::string> kFallback{"Continue with fallback strategy"};

// Reached in two ways: by a 401, and by a 400 whose text says the API key is not valid. The second
// would otherwise be BAD_REQUEST with the advice to check the input file.
const ErrorClassification kUnauthorized =
    perm("UNAUTHORIZED", "Invalid API key", {"Check API key settings"});
const ErrorClassification kForbidden =
    perm("FORBIDDEN", "API key does not have access to this model",
         {"Check model access permissions", "Try a different model"});
// Needs Gemini in the text: "Gemini response blocked" gives this, while "Response blocked" alone
// ends as UNKNOWN_ERROR.
const ErrorClassification kSafety =
    cond("Content blocked by safety filters; using original subtitles", UseOriginal{}, 0, false);
// The adjustment is carried as text, a signed step instead of a new value, and a single retry is
// allowed.
const ErrorClassification kRecitation =
    cond("Recitation issue detected; retrying with adjusted parameters",
         AdjustParameter{"temperature", "+0.2"}, 1, true);
// The provider decides what a 422 means. From Groq it is this conditional failure with one retry;
// the same text with OpenAI in front is the permanent UNPROCESSABLE.
const ErrorClassification kGroqAnomaly =
    cond("Processing anomaly detected; retrying", UseOriginal{}, 1, true);

// Takes the text already shortened. The long row spells out its 100 characters and "..." by hand,
// so the expected value does not come from the shortening code that the table exercises.
ErrorClassification unknown(const std::string& shortened) {
    return perm("UNKNOWN_ERROR", "Processing failed: " + shortened, {"Retry task"});
}

// This row carries no retry limit although a 503 classifies as retryable with a limit of 4. The
// missing limit tells it apart from the generic retryable mapping, which can show the same code
// with a shorter message.
const Shown kGeminiUnavailable{"GEMINI_UNAVAILABLE",
                               "Gemini is temporarily unavailable. Please try again in a few "
                               "minutes.",
                               {"Try again in a few minutes"},
                               true,
                               std::nullopt};

// Takes the display name, not the spelling found in the text: "provider=groq" must come out as
// "Groq", and a text that mentions Whisper as "OpenAI".
Shown speech_unavailable(const std::string& service) {
    return {"SPEECH_SERVICE_UNAVAILABLE",
            "The speech service is temporarily unavailable (" + service +
                "). Please try again in a few minutes.",
            {"Try again in a few minutes"},
            true,
            std::nullopt};
}

// One text with both of its expected results. They are kept side by side because they can
// disagree: a text may classify as a transport failure while the user sees a missing dependency.
struct Case {
    std::string text;
    ErrorClassification classification;
    Shown shown;
};

// Builds the table in two steps: the literal rows first, then the permanent rows whose user-facing
// part was left as {}. A new row with {} must therefore have a permanent classification.
std::vector<Case> cases() {
    // Longer than the 100-byte limit, so its row shows the shortening at work.
    const std::string long_text(150, 'x');
    // The shown limit follows the policy: 4 for a 503, 3 for other server errors and transport
    // failures, 5 for a rate limit or a 498, 2 for a 408. Status 123 and 302 are accepted and
    // become HTTP_123 and HTTP_302, while 700 is refused. The coded failures are matched in upper
    // case: "FFMPEG_RUNTIME_DEPENDENCY_MISSING: libx.so; timeout" gets its own row although
    // "timeout" makes the classification a transport failure, and the lower-case spelling of the
    // same code ends as UNKNOWN_ERROR.
    std::vector<Case> v = {
        // A status found in the text decides before any marker word.
        {"API error (503): service unavailable",
         retry(rp::kServiceUnavailable),
         {"GEMINI_UNAVAILABLE", "Gemini is temporarily unavailable", kAutoRetry, true, 4}},
        {"status: 401", kUnauthorized, shown_as(kUnauthorized)},
        {"HTTP 500",
         retry(rp::kServerError),
         {"RETRYABLE", "Gemini is temporarily unavailable", kAutoRetry, true, 3}},
        {"error: 404",
         perm("NOT_FOUND", "Requested resource not found", {"Check model configuration"}),
         {}},
        {"chunk (123) failed", perm("HTTP_123", "Request failed (HTTP 123)", {"Retry task"}), {}},
        {"status: 302", perm("HTTP_302", "Request failed (HTTP 302)", {"Retry task"}), {}},
        // An out-of-range status is passed over for the next pattern ...
        {"chunk (700) failed: error 502",
         retry(rp::kServerError),
         {"RETRYABLE", "Gemini is temporarily unavailable", kAutoRetry, true, 3}},
        // ... and with nothing else the words decide.
        {"chunk (700) failed", unknown("chunk (700) failed"), {}},
        // A bare number found by the substring tests.
        {"Upstream answered after 4290 ms",
         retry(rp::kRateLimited),
         {"RETRYABLE", "Rate limit reached", kAutoRetry, true, 5}},
        {"status: 408",
         retry(rp::kRequestTimeout),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 2}},
        {"status: 498",
         retry(rp::kStatus498),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 5}},
        // The transcription request's own error text.
        {"API error (498 <unknown status code>): http_status=498 error_code=none",
         retry(rp::kStatus498),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 5}},
        {"status: 501",
         retry(rp::kServerError),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {"status: 599",
         retry(rp::kServerError),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {"status: 400",
         perm("BAD_REQUEST", "Invalid request parameters", {"Check input file"}),
         {}},
        {"status: 400 API key not valid. Please pass a valid API key.", kUnauthorized,
         shown_as(kUnauthorized)},
        {"status: 403", kForbidden, shown_as(kForbidden)},
        {"status: 413",
         perm("PAYLOAD_TOO_LARGE", "File too large", {"Try a shorter or smaller file"}),
         {}},
        {"429 Too Many Requests: quota exceeded",
         perm("QUOTA_EXCEEDED", "API quota exhausted", {"Try again later", "Upgrade plan"}),
         {}},
        {"daily limit reached (429)",
         perm("QUOTA_EXCEEDED", "API quota exhausted", {"Try again later", "Upgrade plan"}),
         {}},
        {"Groq API error (422): could not decode audio",
         kGroqAnomaly,
         {"CONDITIONAL", "Processing anomaly detected; retrying", kFallback, true, 1}},
        {"OpenAI API error (422): could not decode audio",
         perm("UNPROCESSABLE", "Request cannot be processed", {"Check input parameters"}),
         {}},
        // No status: transport words.
        {"connection refused while sending",
         retry(rp::kTransport),
         {"NETWORK_ERROR", "Network connection is unstable", kAutoRetry, true, 3}},
        {"Request timeout",
         retry(rp::kTransport),
         {"TIMEOUT", "Request timed out", kAutoRetry, true, 3}},
        {"curl: Failure when receiving data from the peer",
         retry(rp::kTransport),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {"HTTP/2 framing layer failure (nghttp2)",
         retry(rp::kTransport),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        {"Error while encoding the request body",
         retry(rp::kTransport),
         {"RETRYABLE", "Temporary issue detected", kAutoRetry, true, 3}},
        // Full Unicode lower-casing around the marker.
        {"Ошибка: CONNECTION RESET",
         retry(rp::kTransport),
         {"NETWORK_ERROR", "Network connection is unstable", kAutoRetry, true, 3}},
        // No status: key, auth and quota words.
        {"api key not configured",
         perm("API_KEY_NOT_CONFIGURED", "API key not configured", {"Set up API key in Settings"}),
         {}},
        {"invalid api key provided",
         perm("AUTH_ERROR", "Invalid or expired API key",
              {"Check API key settings", "Set API key again"}),
         {}},
        {"you exceeded your current quota",
         perm("QUOTA_EXCEEDED", "API quota exhausted", {"Try again later", "Upgrade API plan"}),
         {}},
        // Gemini-only conditions.
        {"Gemini response blocked",
         kSafety,
         {"CONDITIONAL", "Content blocked by safety filters; using original subtitles", kFallback,
          false, std::nullopt}},
        {"gemini response blocked by safety",
         kSafety,
         {"CONDITIONAL", "Content blocked by safety filters; using original subtitles", kFallback,
          false, std::nullopt}},
        {"Response blocked", unknown("Response blocked"), {}},
        {"gemini: recitation",
         kRecitation,
         {"CONDITIONAL", "Recitation issue detected; retrying with adjusted parameters", kFallback,
          true, 1}},
        // The last resort keeps the text as passed in, shortened.
        {long_text, unknown(std::string(100, 'x') + "..."), {}},
        {"Parse error: Unexpected Token", unknown("Parse error: Unexpected Token"), {}},
        // The program's own coded failures come before the classification.
        {"FFMPEG_RUNTIME_DEPENDENCY_MISSING: libx.so; timeout",
         retry(rp::kTransport),
         {"FFMPEG_RUNTIME_DEPENDENCY_MISSING",
          "Bundled ffmpeg could not start because a runtime dependency is missing.",
          {"Update Tarnwick"},
          false,
          std::nullopt}},
        {"ffmpeg_runtime_dependency_missing", unknown("ffmpeg_runtime_dependency_missing"), {}},
        {"MEDIA_AUDIO_STREAM_MISSING: no audio",
         unknown("MEDIA_AUDIO_STREAM_MISSING: no audio"),
         {"MEDIA_AUDIO_STREAM_MISSING",
          "The selected media file has no audio stream to transcribe.",
          {"Choose a media file that contains audio"},
          false,
          std::nullopt}},
        {"FFMPEG_AUDIO_ENCODER_UNAVAILABLE: aac",
         unknown("FFMPEG_AUDIO_ENCODER_UNAVAILABLE: aac"),
         {"FFMPEG_AUDIO_ENCODER_UNAVAILABLE",
          "Bundled ffmpeg is missing a required audio encoder.",
          {"Update Tarnwick"},
          false,
          std::nullopt}},
        {"SUBTITLE_BURN_UNSUPPORTED_FFMPEG: no libass",
         unknown("SUBTITLE_BURN_UNSUPPORTED_FFMPEG: no libass"),
         {"SUBTITLE_BURN_UNSUPPORTED_FFMPEG",
          "Current ffmpeg build does not support subtitle burn-in. Please update ffmpeg "
          "components.",
          {"Update ffmpeg components"},
          false,
          std::nullopt}},
        {"SUBTITLE_BURN_FONT_UNAVAILABLE: Noto Sans",
         unknown("SUBTITLE_BURN_FONT_UNAVAILABLE: Noto Sans"),
         {"SUBTITLE_BURN_FONT_UNAVAILABLE",
          "Selected system font is unavailable. Install the font or choose another font.",
          {"Choose another system font"},
          false,
          std::nullopt}},
        {"SUBTITLE_BURN_FAILED: ffmpeg exited",
         unknown("SUBTITLE_BURN_FAILED: ffmpeg exited"),
         {"SUBTITLE_BURN_FAILED",
          "Subtitle burn failed. Check the video, subtitle file, and output location.",
          {"Check the input video and subtitle file", "Check the output folder"},
          true,
          std::nullopt}},
        // Gemini availability and region.
        {"Gemini service cooldown is active, skipping Gemini request for about 120s.",
         unknown("Gemini service cooldown is active, skipping Gemini request for about 120s."),
         kGeminiUnavailable},
        {"Gemini service cooldown is active, skipping refine for about 1s.",
         unknown("Gemini service cooldown is active, skipping refine for about 1s."),
         kGeminiUnavailable},
        {"Gemini API error (503 Service Unavailable): provider_status=UNAVAILABLE "
         "http_status=503",
         retry(rp::kServiceUnavailable), kGeminiUnavailable},
        {"API error (403): provider_status=PERMISSION_DENIED http_status=403 "
         "reason=GEMINI_REGION_UNSUPPORTED",
         kForbidden,
         {"GEMINI_REGION_UNSUPPORTED",
          "Your current network region is not supported by Gemini. Please switch networks and "
          "try again.",
          {"Switch network and retry"},
          true,
          std::nullopt}},
        {"API error (403): provider_status=PERMISSION_DENIED http_status=403", kForbidden,
         shown_as(kForbidden)},
        // The streaming client's bare 503 text names no Gemini marker: the code stays
        // generic, the message follows the status in the text.
        {"API error (503): provider_status=UNAVAILABLE http_status=503",
         retry(rp::kServiceUnavailable),
         {"RETRYABLE", "Gemini is temporarily unavailable", kAutoRetry, true, 4}},
        // A speech-service outage names that service, never Gemini.
        {"Whisper API returned 503 Service Unavailable", retry(rp::kServiceUnavailable),
         speech_unavailable("OpenAI")},
        {"2 of 8 parts failed (00:00\u201300:30, 01:00\u201301:30): API error (503 Service "
         "Unavailable): http_status=503 error_code=UNKNOWN provider=groq",
         retry(rp::kServiceUnavailable), speech_unavailable("Groq")},
        {"Transcription failed: no results returned: API error (500 Internal Server Error): "
         "http_status=500 error_code=UNKNOWN provider=openai",
         retry(rp::kServerError), speech_unavailable("OpenAI")},
        // Only an outage: a refused key from the same service keeps its own row.
        {"API error (401 Unauthorized): http_status=401 error_code=invalid_api_key "
         "provider=groq",
         kUnauthorized, shown_as(kUnauthorized)},
    };
    // Permanent rows with no explicit user form show the classification's own.
    for (Case& c : v) {
        // The test is on the empty code, not on the kind of classification. Rows such as
        // MEDIA_AUDIO_STREAM_MISSING are also permanent but have a user form of their own, which
        // must not be overwritten.
        if (c.shown.code.empty())
            c.shown = shown_as(c.classification);
    }
    return v;
}

// Recognising a provider depends on the configured service hosts, which are process-wide. Setting
// the defaults before a test and resetting them afterwards keeps one test's origins from changing
// how another test's texts are read.
class ErrorPolicy : public ::testing::Test {
  protected:
    void SetUp() override { platform::set_service_origins(platform::default_service_origins()); }
    void TearDown() override { platform::reset_service_origins(); }
};

TEST_F(ErrorPolicy, ClassifiesAndMapsEachExampleText) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.text);
        // Both functions get the same raw text and are compared separately, so a failure shows
        // whether the classification or the mapping on top of it moved.
        const ErrorClassification got = classify_error(c.text);
        EXPECT_EQ(got, c.classification);

        const UserFriendlyError shown = get_user_friendly_error(c.text);
        EXPECT_EQ(shown.code, c.shown.code);
        // The full text is kept here even where the user message is cut, as with the row of 150
        // characters.
        EXPECT_EQ(shown.message, c.text);
        EXPECT_EQ(shown.user_message, c.shown.user_message);
        EXPECT_EQ(shown.user_actions, c.shown.actions);
        EXPECT_EQ(shown.is_recoverable, c.shown.recoverable);
        EXPECT_EQ(shown.retry_limit, c.shown.retry_limit);
        // Even the text "2 of 8 parts failed" does not fill this in: chunk details are not read
        // out of the wording.
        EXPECT_FALSE(shown.failed_chunks.has_value());
    }
}

// Whether a failed attempt is worth repeating is read from its kind, whatever its text says.
TEST(RetryByKind, AnUnreachedServiceAndARateLimitAreRetriedNothingElse) {
    // A model that is unavailable is not retried although a service that is unavailable is; the
    // two kinds sound alike but fall on opposite sides.
    const std::vector<std::pair<ErrorKind, bool>> cases = {
        {ErrorKind::unavailable, true},
        {ErrorKind::rate_limited, true},
        {ErrorKind::other, false},
        {ErrorKind::cancelled, false},
        {ErrorKind::invalid_key, false},
        {ErrorKind::bad_answer, false},
        {ErrorKind::model_unavailable, false},
    };
    // The kind is printed as a number because a scoped enum has no stream output of its own.
    for (const auto& [kind, retried] : cases)
        EXPECT_EQ(is_retryable_kind(kind), retried) << static_cast<int>(kind);
}

// An HTTP status of 0 stands for a service that gave no answer. The reason and quota default to
// nothing, so a row names just what should decide it.
ServiceDetail answered(std::string provider, int http_status, std::string reason = {},
                       QuotaScope quota = QuotaScope::none) {
    ServiceDetail d;
    d.provider = std::move(provider);
    d.http_status = http_status;
    d.reason = std::move(reason);
    d.quota = quota;
    return d;
}

// An error value is worded by its kind, its service's status and its reason: every text below
// says something else (a timeout, an outage, a quota, a marker) that must not decide.
TEST(ErrorValueWording, TheKindStatusAndReasonDecideNeverTheText) {
    // Holds bait for several text rules at once: a timeout, a 503, a 429, two providers and a
    // coded marker. If the wording were consulted, many rows below would come out the same, so
    // their different results must come from the kind and the detail.
    constexpr const char* kMisleading =
        "connection timed out: 503 service unavailable, daily quota exceeded 429, gemini, "
        "provider=groq MEDIA_AUDIO_STREAM_MISSING api key not configured";
    ServiceDetail timed_out = answered("openai", 0);
    // With no HTTP status, this service status is what separates a timeout from a service out of
    // reach: both rows have status 0, but one gives TIMEOUT and the other NETWORK_ERROR.
    timed_out.status = "DEADLINE_EXCEEDED";
    struct Case {
        const char* name;
        // Nearly all rows carry the misleading text. The "no audio" row uses "timed out" instead,
        // because the misleading text contains that row's own marker and would prove nothing.
        Error error;
        std::string code;
        std::string user_message;
        bool recoverable;
    };
    // Within one kind the status picks the row. For an unavailable Gemini, 503 gives
    // GEMINI_UNAVAILABLE, 504 gives TIMEOUT, and 500 and 501 both give RETRYABLE with different
    // messages. The provider matters too: 503 from Groq is a speech-service outage. A reason can
    // decide with no status at all, as GEMINI_COOLDOWN does with status 0. In the two
    // UNKNOWN_ERROR rows the text appears in the user message, but only as a shortened quotation:
    // it is 144 bytes long and is cut at 100.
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
        // The record calls the quota used up only where the service's code says the account's is.
        {"account quota",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("openai", 429, "insufficient_quota", QuotaScope::per_day)),
         "QUOTA_EXCEEDED", "API quota exhausted", false},
        {"per-day limit",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("groq", 429, "rate_limit_exceeded", QuotaScope::per_day)),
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
         "MEDIA_AUDIO_STREAM_MISSING", "The selected media file has no audio stream to transcribe.",
         false},
        {"request not sent",
         Error(kMisleading, ErrorKind::unavailable, answered("groq", 0, "REQUEST_NOT_SENT")),
         "NETWORK_ERROR", "Temporary issue detected", true},
        {"answer cut off",
         Error(kMisleading, ErrorKind::unavailable, answered("groq", 0, "ANSWER_NOT_READ")),
         "RETRYABLE", "Temporary issue detected", true},
        {"chain's used-up day",
         Error(kMisleading, ErrorKind::rate_limited,
               answered("gemini", 429, "DAILY_QUOTA_USED_UP", QuotaScope::per_day)),
         "UNKNOWN_ERROR", "Processing failed: " + truncate_error_message(kMisleading), false},
        {"a local failure", Error(kMisleading), "UNKNOWN_ERROR",
         "Processing failed: " + truncate_error_message(kMisleading), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UserFriendlyError shown = get_user_friendly_error(c.error);
        EXPECT_EQ(shown.code, c.code);
        EXPECT_EQ(shown.user_message, c.user_message);
        EXPECT_EQ(shown.is_recoverable, c.recoverable);
        // The wording does not decide the row, but it is still passed on whole for whoever reads
        // the details.
        EXPECT_EQ(shown.message, c.error.message);
        EXPECT_FALSE(shown.failed_chunks.has_value());
    }
}

TEST_F(ErrorPolicy, AGivenStatusReplacesTheOneInTheText) {
    // The text alone would be a refused key and permanent. The argument 503 wins and makes it
    // retryable.
    EXPECT_EQ(classify_error("status: 401 unauthorized", 503), retry(rp::kServiceUnavailable));
    // This goes the other way: a connection reset would be retried, but the given 404 makes the
    // failure permanent.
    EXPECT_EQ(classify_error("connection reset", 404),
              perm("NOT_FOUND", "Requested resource not found", {"Check model configuration"}));

    // The code of a retryable failure reads the status argument, its message the text.
    const UserFriendlyError upstream = get_user_friendly_error("upstream hiccup", 502);
    EXPECT_EQ(upstream.code, "GEMINI_UNAVAILABLE");
    EXPECT_EQ(upstream.user_message, "Temporary issue detected");
    EXPECT_EQ(upstream.retry_limit, 3u);

    // For a Gemini text a server status alone makes it unavailable; 501 does not.
    EXPECT_EQ(get_user_friendly_error("Gemini said no", 504).code, "GEMINI_UNAVAILABLE");
    // Text and error value differ here: a Gemini text with 504 gets the unavailable message,
    // whereas an error value from Gemini with 504 is shown as a timeout.
    EXPECT_EQ(get_user_friendly_error("Gemini said no", 504).user_message,
              kGeminiUnavailable.user_message);
    EXPECT_EQ(get_user_friendly_error("Gemini said no", 501).code, "RETRYABLE");
}

// Checks recognition by host and by name, in any letter case. When a text names both Whisper and
// Groq, OpenAI is the answer although a Groq model may be meant, so the order of the tests inside
// the function matters.
TEST_F(ErrorPolicy, ProviderFollowsTheConfiguredHostsAndNames) {
    struct P {
        const char* text;
        ApiProvider provider;
    };
    // Each entry spells out its type because a braced list in a range-for has no declared element
    // type; it is deduced from the entries.
    for (const P& p : {
             P{"POST https://api.openai.com/v1/audio/transcriptions failed", ApiProvider::OpenAI},
             P{"Whisper rejected the file", ApiProvider::OpenAI},
             P{"whisper model on groq", ApiProvider::OpenAI},
             P{"GENERATIVELANGUAGE.GOOGLEAPIS.COM unreachable", ApiProvider::Gemini},
             P{"Gemini stream ended", ApiProvider::Gemini},
             P{"openai and gemini", ApiProvider::Gemini},
             P{"Groq API error", ApiProvider::Groq},
             P{"socket closed", ApiProvider::Unknown},
         }) {
        EXPECT_EQ(api_provider_from_error(p.text), p.provider) << p.text;
    }
}

TEST_F(ErrorPolicy, ProviderHostsComeFromTheServiceOrigins) {
    // Each service gets its own loopback address and port, so a match can come from one origin
    // only. The texts below carry the port as well as the address.
    platform::set_service_origins({.gemini = "http://127.0.0.1:41001",
                                   .openai = "http://127.0.0.2:41002",
                                   .groq = "http://127.0.0.3:41003",
                                   .update = "http://127.0.0.4:41004"});
    EXPECT_EQ(api_provider_from_error("request to 127.0.0.2:41002 failed"), ApiProvider::OpenAI);
    EXPECT_EQ(api_provider_from_error("request to 127.0.0.1:41001 failed"), ApiProvider::Gemini);
    // Once the origins are replaced, the public host no longer counts. The text still contains
    // "openai", so this also shows that those letters alone do not name the provider.
    EXPECT_EQ(api_provider_from_error("api.openai.com failed"), ApiProvider::Unknown);
    // The host alone makes a text Gemini's, and so decides the user-facing row.
    EXPECT_EQ(get_user_friendly_error("http://127.0.0.1:41001/v1beta: service unavailable").code,
              "GEMINI_UNAVAILABLE");
    // The text has no status and no service name. The configured host supplies the provider and
    // the words "service unavailable" supply the outage, which together give the full Gemini
    // message.
    EXPECT_EQ(
        get_user_friendly_error("http://127.0.0.1:41001/v1beta: service unavailable").user_message,
        kGeminiUnavailable.user_message);

    // An origin without a readable host matches no text at all.
    platform::set_service_origins({.gemini = "", .openai = "not a url", .groq = "", .update = ""});
    // An empty search term is found in every string, so an origin that yields no host has to be
    // left out of the matching; otherwise any text at all would be given a provider.
    EXPECT_EQ(api_provider_from_error("anything"), ApiProvider::Unknown);
}

// The input is expected in lower case already, as the field name says; the caller does the
// lowering, and the patterns are written for that form.
TEST(StatusExtraction, PatternsInOrderThenBareNumbers) {
    struct S {
        const char* lower;
        // Empty when no usable status was found, which lets the classification go on to the marker
        // words.
        std::optional<std::uint16_t> status;
    };
    // For "status: 700 http 502" the first pattern captures 700, which is out of range, and the
    // next one supplies 502. For "(700) but 503 later" no other pattern fits, so the substring
    // search finds 503. "status: 099" has three digits but a value of 99, too low, and no known
    // bare number to fall back on. The fixed order of bare numbers puts 429 before 503 and 401
    // before 400, which is why "code 400 then 401" gives 401.
    for (const S& s : {
             S{"status: 401", 401},
             S{"status:\t 503", 503},
             S{"http:404", 404},
             S{"api error (503): x", 503},
             S{"error 418 teapot", 418},
             // Each pattern takes its leftmost match; earlier patterns win.
             S{"(404) then status: 500", 500},
             // The services' own form: a status line the patterns skip, then "http_status=".
             S{"api error (422 unprocessable entity): http_status=422 error_code=bad", 422},
             S{"gemini files api error (413 payload too large): provider_status=unknown "
               "http_status=413",
               413},
             S{"api error (498 <unknown status code>): http_status=498 error_code=none", 498},
             S{"status: 401 and status: 503", 401},
             // An out-of-range capture passes to the next pattern, then to the substrings.
             S{"status: 700 http 502", 502},
             S{"status: 099", std::nullopt},
             S{"(700) but 503 later", 503},
             // Three digits of a longer number still match.
             S{"status: 4031", 403},
             // Bare numbers in their fixed order, not by position.
             S{"503 after 429", 429},
             S{"took 4290 ms", 429},
             S{"code 400 then 401", 401},
             // Digits of other scripts are not a status.
             S{"status: \xd9\xa5\xd9\xa0\xd9\xa3", std::nullopt},
             S{"no number here", std::nullopt},
             S{"", std::nullopt},
         }) {
        // The input is added to the failure message because the rows have no names.
        EXPECT_EQ(extract_status_code_from_error(s.lower), s.status) << s.lower;
    }
}

// Separates a used-up quota, which is permanent, from a passing rate limit, which is retried.
// Mixing them up would either repeat hopeless requests or give up on ones that would soon succeed.
TEST(QuotaWords, NeedQuotaWordsOrAPeriodWith429) {
    // The service's own error code is enough, with neither a status nor the word "exceeded".
    EXPECT_TRUE(is_quota_exceeded("insufficient_quota"));
    EXPECT_TRUE(is_quota_exceeded("check your billing details"));
    // The two words need not be next to each other.
    EXPECT_TRUE(is_quota_exceeded("quota has been exceeded"));
    EXPECT_TRUE(is_quota_exceeded("monthly limit (429)"));
    // A period word by itself is too weak. "monthly" counts once 429 stands beside it, as in the
    // line above, and 429 without a period or quota word stays a rate limit.
    EXPECT_FALSE(is_quota_exceeded("monthly limit reached"));
    EXPECT_FALSE(is_quota_exceeded("429 too many requests"));
}

// The limit is counted in bytes, not characters, and the cut moves back when it would split a
// UTF-8 character, so the result stays valid text.
TEST(TruncateErrorMessage, CutsAt100BytesOnACharacterBoundary) {
    EXPECT_EQ(truncate_error_message(std::string(100, 'a')), std::string(100, 'a'));
    // The dots are added after the cut and do not count towards the limit: 101 bytes go in and 103
    // come out. At exactly 100 bytes the text is returned unchanged.
    EXPECT_EQ(truncate_error_message(std::string(101, 'a')), std::string(100, 'a') + "...");
    // "é" would straddle byte 100: the cut falls before it.
    const std::string straddling = std::string(99, 'a') + "\xc3\xa9" + "tail";
    // The two-byte character takes offsets 99 and 100, so keeping 100 bytes would leave half of
    // it; the cut drops back to 99.
    EXPECT_EQ(truncate_error_message(straddling), std::string(99, 'a') + "...");
    // Here the cut has to go back two bytes. The first euro sign fills offsets 98 to 100, so a cut
    // at 100 or at 99 would fall inside it, and 98 is the nearest boundary below the limit.
    const std::string wide = std::string(98, 'a') + "\xe2\x82\xac\xe2\x82\xac";  // two euro signs
    EXPECT_EQ(truncate_error_message(wide), std::string(98, 'a') + "...");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::error_handling
