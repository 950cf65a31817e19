#pragma once

// Every request to the Gemini service is built here: the key header, the body and its type,
// the limits and the run's cancel. The sites that ask something of the service (generate,
// stream, count tokens, caches, uploads, file state and deletion, the key test) say what they
// send and how its answer comes; none of them sets a header of the key or a limit of its own,
// so no site can forget one.
//
// How the limits apply:
// - an answer read whole shows progress only once it is complete, so the no-progress limit
//   bounds it from the request's start (a peer trickling a blank now and then keeps the
//   transport's idle limit from ever firing, but not this one);
// - a streamed answer, and an upload whose bytes are the progress, may not go quiet for
//   longer than the no-progress limit; the stream reader counts the events themselves;
// - the total limit, when set, ends any request at that point however steadily it runs.
// The cancel check is polled many times a second while the transfer waits, so a cancel ends
// it at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "services/gemini/gemini_calls.h"
#include "utils/result.h"

namespace tarnwick::services::gemini {

// How the answer of a request comes back, which decides what the no-progress limit bounds.
enum class AnswerShape : std::uint8_t {
    whole,     // read in one piece: the limit runs from the start
    streamed,  // events while the model writes: the limit is the longest silence
    transfer,  // a body of the user's going out: the limit is the longest stall
};

struct RequestLimits {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // 0: none (only for tests of the transport itself; every site keeps the default).
    std::chrono::milliseconds no_progress = no_progress_limit();
    // From the request's start to the answer's last byte; 0: none beyond the no-progress one.
    std::chrono::milliseconds total{0};
    // Polled while the request is under way; true aborts it with "Cancelled".
    platform::CancelCheck cancelled{};
};

// Limits from a caller's transport settings: its connect limit, its idle limit where that is
// shorter than `no_progress`, its total limit.
RequestLimits limits_from(const platform::HttpTimeouts& timeouts,
                          std::chrono::milliseconds no_progress, platform::CancelCheck cancelled);

struct GeminiRequest {
    std::string method = "POST";
    std::string url{};
    // Empty for an address the service handed out that carries its own authority (the
    // second step of a resumable upload).
    std::string_view api_key{};
    // Sent as "Content-Type" when the body has one.
    std::string content_type = "application/json";
    platform::HttpBody body{};
    // Anything else the request needs (the upload protocol's own headers).
    platform::HttpHeaders headers{};
    AnswerShape answer = AnswerShape::whole;
    RequestLimits limits{};
};

inline constexpr std::string_view kKeyHeader = "x-goog-api-key";
inline constexpr std::string_view kKeyWithControlCharacters = "API key contains control characters";

// Cleanup owed whatever became of the run (deleting a cache or a file) takes no cancel outright:
// once `cancelled` turns true it has this much longer, then ends as a cancel ends a request, so
// a peer that does not answer cannot hold a cancelled run or a quit.
inline constexpr std::chrono::milliseconds kCleanupGrace{1500};
platform::CancelCheck cleanup_cancel(platform::CancelCheck cancelled,
                                     std::chrono::milliseconds grace = kCleanupGrace);

// The transport's limits a request of this shape keeps.
platform::HttpTimeouts request_timeouts(AnswerShape answer, const RequestLimits& limits);

// The request as the transport sends it; refused (before anything is sent) when the key
// could end its header early.
Result<platform::HttpRequest> build_request(GeminiRequest request);

}  // namespace tarnwick::services::gemini
