#pragma once

// One non-streaming generateContent request of an audio pre-analysis: the uploaded chunks as
// file parts, the instruction, the response schema, and the answer's text taken back out.
// The circuit breaker is asked first and told how the request went.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "models/model_presets.h"
#include "platform/http_client.h"
#include "services/gemini/gemini_calls.h"
#include "utils/json_text.h"

namespace tarnwick::commands::pre_analysis {

inline constexpr std::string_view kBreakerOperation = "pre-analysis request";
inline constexpr std::string_view kNoReplyPrefix = "Failed to call Gemini API: ";
inline constexpr std::string_view kReplyNotJson = "Failed to parse Gemini response";
inline constexpr std::string_view kReplyWithoutText = "Failed to extract text from Gemini response";
inline constexpr std::string_view kCancelled = "Cancelled";

// 30 s to connect, then at most 300 s without a byte moving (the model may think a while
// over six chunks of audio); no limit on the whole. A request that runs into either fails
// like any request that got no reply.
platform::HttpTimeouts pre_analysis_timeouts();

struct CallOptions {
    platform::HttpTimeouts timeouts = pre_analysis_timeouts();
    // The whole answer must be in within this from the request's start.
    std::chrono::milliseconds no_progress_limit = services::gemini::no_progress_limit();
    // Polled while the request is under way; true aborts it.
    platform::CancelCheck cancelled{};
};

// What kind of failure an attempt had. Only `Request` failures may be retried: a breaker
// refusal and a cancellation end the attempt whatever their text says.
enum class CallFailure : std::uint8_t { Request, CooldownRefused, Cancelled };

struct CallError {
    CallFailure kind = CallFailure::Request;
    std::string message;
    // What the failure was, for the retry decision: no reply (unavailable), the status's kind,
    // or a reply without the answer (bad_answer).
    ErrorKind error_kind = ErrorKind::other;
    // What the service said of its refusal.
    ServiceDetail service{};

    Error to_error() const { return Error(message, error_kind, service); }
};

// The part naming an uploaded chunk (commands::gemini_files::file_data_part).
utils::Json file_part(std::string_view uri, std::string_view mime_type);

// {"contents": [{"parts": parts}], "generationConfig": the preset's settings with
// "responseMimeType" "application/json" and "responseSchema", "safetySettings": the four}
utils::Json build_pre_analysis_body(const models::ModelPreset& preset, const utils::Json& parts,
                                    const utils::Json& schema);

// origin + "/v1beta/models/" + model + ":generateContent"
std::string generate_content_url(std::string_view model);

// The text of the answer (every part but thoughts), or why there is none; withheld content
// fails with the blocked text (bad_answer). Uses a new HTTP client, so
// attempts share no connection.
std::expected<std::string, CallError> call_gemini_with_parts(const models::ModelPreset& preset,
                                                             std::string_view api_key,
                                                             const utils::Json& parts,
                                                             const utils::Json& schema,
                                                             const CallOptions& options = {});

}  // namespace tarnwick::commands::pre_analysis
