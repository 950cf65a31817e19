#pragma once

// Streamed Gemini generation: one POST to ":streamGenerateContent?alt=sse" whose answer is
// handed back as parsed events while the model is still writing. The client asks the
// circuit breaker before every request and reports failed requests to it; a successful
// answer is reported once it has been drained (collect_stream_text). Error texts name the
// HTTP status and the service's status word, never the service's response body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/streaming_gemini/stream_types.h"
#include "platform/http_client.h"
#include "services/gemini/gemini_calls.h"
#include "utils/json_text.h"

namespace tarnwick::commands::streaming_gemini {

// Connecting may take 30 s; an answer may pause up to 300 s between bytes (a long prompt can
// keep the model quiet for a while). Either limit ends the request with a "timed out" text.
platform::HttpTimeouts default_stream_timeouts();

// Settings of a client beyond the ones every caller gives.
struct StreamingClientOptions {
    platform::HttpTimeouts timeouts = default_stream_timeouts();
    // An answer must make progress (an event with text, a finish or a block reason) this often
    // from the request's start; comment lines, empty events and trickled bytes do not count.
    std::chrono::milliseconds no_progress_limit = services::gemini::no_progress_limit();
    // And it must end within this, however steadily it runs.
    std::chrono::milliseconds total_limit = std::chrono::minutes(30);
    // The text an answer may bring; 0: kMaxTextBytesPerToken for each token the request's
    // "maxOutputTokens" allows (kDefaultMaxOutputTokens without one), at least 1 MiB.
    std::size_t max_text_bytes = 0;
    // Polled while a request or its answer is under way; true aborts the transfer, which
    // then fails with the text "Cancelled".
    platform::CancelCheck cancelled{};
};

// A token is rarely more than a few bytes of text; far beyond that the answer is not the
// model's.
inline constexpr std::size_t kMaxTextBytesPerToken = 32;
inline constexpr std::size_t kDefaultMaxOutputTokens = 65536;

// The text bound of a request body (StreamingClientOptions::max_text_bytes when 0).
std::size_t max_stream_text_bytes(const utils::Json& body);

// The four safety settings every generation body carries, all "BLOCK_NONE".
utils::Json gemini_safety_settings();

// {"contents", "generationConfig", "safetySettings", "systemInstruction"?}
utils::Json build_generation_body(std::vector<utils::Json> contents,
                                  const std::optional<std::string>& system_instruction,
                                  const utils::Json& generation_config);
// {"cachedContent", "contents", "generationConfig"}: the cache holds the instruction.
utils::Json build_cached_generation_body(std::string cached_content,
                                         std::vector<utils::Json> contents,
                                         const utils::Json& generation_config);

using StreamResult = std::expected<EventStream, StreamError>;

class StreamingGeminiClient {
  public:
    // Copies the key and the model name and makes the client's own HTTP client.
    static StreamingGeminiClient with_generation_config(std::string api_key, std::string model,
                                                        utils::Json generation_config,
                                                        StreamingClientOptions options = {});

    // services::gemini::stream_url of the model
    std::string get_streaming_url() const;

    // A system instruction, even an empty one, goes out as "systemInstruction".
    StreamResult stream_generate(std::vector<utils::Json> contents,
                                 std::optional<std::string> system_instruction) const;
    StreamResult stream_generate_with_cache(std::string cached_content,
                                            std::vector<utils::Json> contents) const;
    // The caller's whole body, unchanged; the client's generation config is not used.
    StreamResult stream_generate_raw(utils::Json body) const;
    StreamResult send_streaming_request(const utils::Json& body) const;

    const std::string& model() const { return model_; }
    const utils::Json& generation_config() const { return generation_config_; }

  private:
    StreamingGeminiClient(std::string api_key, std::string model, utils::Json generation_config,
                          StreamingClientOptions options);

    std::string api_key_;
    std::string model_;
    utils::Json generation_config_;
    StreamingClientOptions options_;
    Result<platform::HttpClient> client_;
};

}  // namespace tarnwick::commands::streaming_gemini
