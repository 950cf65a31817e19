#pragma once

// Every code a stored warning can carry, the codes of a refinement failure's reason, and the
// codes of the waits a progress report tells of. The interface words each of them in every
// language it has; its tests read the constants between the markers below, so a code added
// here without a text fails there.

#include <string_view>

namespace tarnwick::commands::ai_subtitles::notice_codes {

// Warnings of a usable but degraded result.
// warning codes: begin
inline constexpr std::string_view kPreAnalysisFailed = "PRE_ANALYSIS_FAILED";
// Pre-analysis was wanted but no audio reached the service, so it never ran.
inline constexpr std::string_view kPreAnalysisWithoutAudio = "PRE_ANALYSIS_WITHOUT_AUDIO";
inline constexpr std::string_view kAudioUploadPartial = "AUDIO_UPLOAD_PARTIAL";
inline constexpr std::string_view kRefinementFailed = "REFINEMENT_FAILED";
inline constexpr std::string_view kRefinementFailedPartly = "REFINEMENT_FAILED_PARTLY";
inline constexpr std::string_view kFirstPassWordsKept = "FIRST_PASS_WORDS_KEPT";
// Parameters: count (lines that came back as their source), total (lines with words to
// translate).
inline constexpr std::string_view kTranslationLinesUnchanged = "TRANSLATION_LINES_UNCHANGED";
// Lines still in the source language after they were asked again (names and sites not
// counted). Parameters: count, total (lines with words to translate).
inline constexpr std::string_view kTranslationUnfinished = "TRANSLATION_UNFINISHED";
// Lines Gemini withheld (asked alone too), kept in the source language. Parameters: count,
// lines (the lines quoted), finish (the service's reason, e.g. "RECITATION").
inline constexpr std::string_view kTranslationLinesWithheld = "TRANSLATION_LINES_WITHHELD";
// A translation or burn-in made from a transcription whose refinement fell back.
inline constexpr std::string_view kMadeFromFirstPass = "MADE_FROM_FIRST_PASS";
// Refined lines kept, their times moved to their words'. Parameter: count.
inline constexpr std::string_view kRefinedLinesRetimed = "REFINED_LINES_RETIMED";
// A "Refine again" that failed: the earlier result stays. Parameters: error_code (the stored
// error's code, "UNAUTHORIZED"), provider ("gemini", when the failure names its service).
inline constexpr std::string_view kRefineAgainFailed = "REFINE_AGAIN_FAILED";
// warning codes: end

// How the English of kRefineAgainFailed begins; the error text and
// kRefineAgainFailedTextEnd follow.
inline constexpr std::string_view kRefineAgainFailedText = "Refining again failed: ";
inline constexpr std::string_view kRefineAgainFailedTextEnd = "; the earlier result was kept.";

// The English of kMadeFromFirstPass, stored beside it.
inline constexpr std::string_view kMadeFromFirstPassText =
    "Made from the first-pass transcription, whose refinement fell back.";

// Why refinement fell back: the "reason" parameter of the refinement warnings.
// reason codes: begin
inline constexpr std::string_view kReasonUnavailable = "unavailable";
inline constexpr std::string_view kReasonRateLimited = "rate_limited";
inline constexpr std::string_view kReasonInvalidKey = "invalid_key";
inline constexpr std::string_view kReasonBadAnswer = "bad_answer";
inline constexpr std::string_view kReasonBlocked = "blocked";
inline constexpr std::string_view kReasonRequestFailed = "request_failed";
// reason codes: end

// What a running phase is waiting for, shown beside its progress.
// wait codes: begin
// A speech request got no answer within its time; the next attempt has started. Parameters:
// provider ("Groq", "OpenAI"), minutes, attempt (the one now under way), attempts.
inline constexpr std::string_view kSpeechNoAnswer = "SPEECH_NO_ANSWER";
// A speech request was answered with a 5xx; the next attempt waits its turn. Parameters:
// provider, attempt (the one to come), attempts.
inline constexpr std::string_view kSpeechServiceBusy = "SPEECH_SERVICE_BUSY";
// The speech service asked the run to wait (a rate limit); no request goes out before the
// time. Parameters: provider, time (the local time of day the requests resume, "14:05:12").
inline constexpr std::string_view kSpeechRateLimitWait = "SPEECH_RATE_LIMIT_WAIT";
// Gemini asked the run to wait (a per-minute quota's retryDelay); no request goes out before
// the time. Parameters: model (the model asked), time (as above).
inline constexpr std::string_view kGeminiRateLimitWait = "GEMINI_RATE_LIMIT_WAIT";
// Gemini is held after repeated failures (the circuit breaker's cooldown); the work asks
// again when it ends. Parameters: time (as above).
inline constexpr std::string_view kGeminiCooldownWait = "GEMINI_COOLDOWN_WAIT";
// wait codes: end

}  // namespace tarnwick::commands::ai_subtitles::notice_codes
