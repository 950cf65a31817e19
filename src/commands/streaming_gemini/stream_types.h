#pragma once

// What a streamed Gemini answer is made of: its events (`StreamChunk`), why the model
// stopped, its token counts, and the one error type of the streaming client. Callers use
// only an error's display text.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::commands::streaming_gemini {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::streaming_gemini";

// Why the model stopped. The service's text is matched exactly, letter case included; any
// other text is kept as received.
class FinishReason {
  public:
    enum class Kind : std::uint8_t { Stop, MaxTokens, Safety, Recitation, Other };

    static FinishReason from_text(std::string_view text);
    static FinishReason stop() { return FinishReason(Kind::Stop, {}); }
    static FinishReason max_tokens() { return FinishReason(Kind::MaxTokens, {}); }

    Kind kind() const { return kind_; }
    bool is_max_tokens() const { return kind_ == Kind::MaxTokens; }
    // The service's text: "STOP", "MAX_TOKENS", ..., or the other text as received.
    std::string_view text() const;

    bool operator==(const FinishReason&) const = default;

  private:
    FinishReason(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}
    Kind kind_ = Kind::Other;
    std::string other_;
};

// Token counts of an answer ("usageMetadata"); a missing key or null is an absent count.
struct UsageMetadata {
    std::optional<std::int64_t> prompt_token_count{};
    std::optional<std::int64_t> candidates_token_count{};
    std::optional<std::int64_t> total_token_count{};
    std::optional<std::int64_t> cached_content_token_count{};

    bool operator==(const UsageMetadata&) const = default;
};

// One useful event of a streamed answer.
struct StreamChunk {
    std::string text{};  // first part of the first candidate; empty when it had none
    std::optional<FinishReason> finish_reason{};
    std::optional<UsageMetadata> usage{};
    // "promptFeedback.blockReason": the service refused the prompt and wrote nothing.
    std::optional<std::string> block_reason{};
    // An "error" object sent in place of an answer: its status ("code", 500 when it has
    // none) and what the service said of it.
    std::optional<std::uint16_t> error_status{};
    ServiceDetail error_detail{};

    bool operator==(const StreamChunk&) const = default;
};

class StreamError {
  public:
    enum class Kind : std::uint8_t {
        Message,            // shown as it is (the circuit breaker's refusal)
        ConnectionFailed,   // the request could not be sent, or no response came
        ApiStatus,          // the service answered outside 200..299
        ParseError,         // an event was not JSON; logged and skipped, never returned
        StreamInterrupted,  // the answer's body failed part-way
        Blocked,            // the safety filter refused the prompt or stopped the answer
    };

    static StreamError message(std::string text);
    // A refusal with the kind its source gave it (the breaker's cooldown: unavailable).
    static StreamError message(const Error& refusal);
    static StreamError connection_failed(std::string transport_text);
    // A transfer that failed: cancelled when it was aborted on purpose, else unavailable.
    static StreamError connection_failed(const Error& transport);
    static StreamError api_status(std::uint16_t status, std::string sanitized_message);
    // The service's refusal as its error answer described it, of the kind the detail calls for
    // and worded as sanitized_api_error_message words it.
    static StreamError api_error(ServiceDetail detail);
    static StreamError parse_error(std::string text);
    // Shown as it is; an answer that cannot be used (ErrorKind::bad_answer), and asking again
    // with the same prompt meets the same filter.
    static StreamError blocked(std::string text);
    static StreamError blocked(const Error& refusal);
    static StreamError stream_interrupted(std::string transport_text);
    static StreamError stream_interrupted(const Error& transport);

    Kind kind() const { return kind_; }
    // The payload text: the message, transport text or parse detail.
    const std::string& detail() const { return detail_; }
    // The HTTP status of ApiStatus; 0 otherwise.
    std::uint16_t status() const { return status_; }

    // "Connection failed: ...", "API error (429): ...", "Parse error: ...",
    // "Stream interrupted: ...", or a Message's text alone.
    std::string display_text() const;
    // What the failure is, for the callers that decide on it: an ApiStatus by its status.
    ErrorKind error_kind() const { return error_kind_; }
    // What the service said of its refusal (ApiStatus, Blocked); empty otherwise.
    const ServiceDetail& service() const { return service_; }
    Error to_error() const { return Error(display_text(), error_kind_, service_); }

    bool operator==(const StreamError&) const = default;

  private:
    StreamError(Kind kind, std::string detail, std::uint16_t status,
                ErrorKind error_kind = ErrorKind::other)
        : kind_(kind), detail_(std::move(detail)), status_(status), error_kind_(error_kind) {}
    Kind kind_;
    std::string detail_;
    std::uint16_t status_;
    ErrorKind error_kind_;
    ServiceDetail service_{};
};

using StreamItem = std::expected<StreamChunk, StreamError>;

// A streamed answer, pulled one item at a time by the task that consumes it. It may be moved
// to another thread; dropping it stops reading (and closes the response). The event that
// carries a finish reason (or a block reason) is the answer's last: the stream ends with it
// and lets go of the response, so a connection held open or broken after it costs nothing.
class EventStream {
  public:
    // Gives the next item, waiting for it; nothing once the stream has ended.
    using Next = std::move_only_function<std::optional<StreamItem>()>;

    explicit EventStream(Next next) : next_(std::move(next)) {}
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&&) noexcept = default;

    // A stream over items already at hand (for tests and for callers' own fakes).
    static EventStream from_items(std::vector<StreamItem> items);

    // The next item, or nothing once the stream has ended; an error item is the last one.
    std::optional<StreamItem> next();

    // The model writing the answer, which its end is reported against; empty when unknown.
    void set_model(std::string model) { model_ = std::move(model); }
    const std::string& model() const { return model_; }

    // The events of the body that could not be read and were skipped (the body's parser
    // counts them through the tally it is given); a wrapper hands its tally on.
    using SkipTally = std::shared_ptr<std::atomic<std::size_t>>;
    void set_skip_tally(SkipTally tally) { skipped_ = std::move(tally); }
    const SkipTally& skip_tally() const { return skipped_; }
    std::size_t skipped_events() const { return skipped_ ? skipped_->load() : 0; }

  private:
    Next next_;
    bool ended_ = false;
    std::string model_{};
    SkipTally skipped_{};
};

// "provider_status={word or UNKNOWN} http_status={status}", with " reason={code}" when the
// body names a reason (its ErrorInfo reason, or the region refusal). Nothing else of the body
// gets in.
std::string sanitized_api_error_message(std::uint16_t status, std::string_view body);

}  // namespace tarnwick::commands::streaming_gemini
