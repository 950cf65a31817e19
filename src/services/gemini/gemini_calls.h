#pragma once

// Limits every Gemini call keeps. A streamed answer must make progress (text, a finish, a
// block) within kNoProgressLimit; an answer that is not streamed shows progress only once it
// is whole, so the same limit bounds it from the request's start: a peer trickling a blank
// now and then keeps the transport's idle limit from ever firing, but not this one.

#include <algorithm>
#include <chrono>

#include "platform/http_client.h"

namespace tarnwick::services::gemini {

inline constexpr std::chrono::milliseconds kNoProgressLimit = std::chrono::minutes(5);

// `base` with its total limit at most `no_progress` (a total of 0 means none).
inline platform::HttpTimeouts bounded_timeouts(platform::HttpTimeouts base,
                                            std::chrono::milliseconds no_progress = kNoProgressLimit) {
    if (no_progress.count() > 0)
        base.total = base.total.count() > 0 ? std::min(base.total, no_progress) : no_progress;
    return base;
}

}  // namespace tarnwick::services::gemini
