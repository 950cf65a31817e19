#pragma once

// The limits that keep a streamed answer from running on for good: no progress for too long
// (a peer can keep a connection alive with a comment line every few seconds, which the
// transport's idle limit counts as activity), too long altogether, or more text than the
// request can produce. The transport is stopped through its cancel check, and the stop then
// reads as a timeout instead of a cancellation.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "commands/streaming_gemini/stream_types.h"
#include "platform/http_client.h"

namespace tarnwick::commands::streaming_gemini {

struct StreamLimitSettings {
    std::chrono::milliseconds no_progress;
    std::chrono::milliseconds total;
    std::size_t max_text_bytes;
};

class StreamLimits {
  public:
    // The clock starts now.
    explicit StreamLimits(StreamLimitSettings settings);

    // The transfer's cancel check: the caller's own, and then the limits.
    platform::CancelCheck cancel_check(platform::CancelCheck user) const;
    // The error a transfer stopped by a limit ends with, in place of its "Cancelled";
    // nothing when no limit stopped it.
    std::optional<Error> stopped() const;
    // The stream as the caller pulls it, each event counted as progress and its text against
    // the bound.
    EventStream watch(EventStream events) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::commands::streaming_gemini
