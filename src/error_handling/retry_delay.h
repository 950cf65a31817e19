#pragma once

// The wait before retrying a failed provider call: the policy's backoff, moved by up to
// 20 % either way, never under 100 ms.

#include <chrono>
#include <cstdint>
#include <optional>

#include "error_handling/classification.h"
#include "utils/clock.h"

namespace tarnwick::error_handling {

inline constexpr std::uint64_t kMinRetryDelayMs = 100;

// The backoff before jitter, in milliseconds: linear (attempt + 1) x base, a server hint
// (whole seconds) for a ServerHint policy that has one, otherwise base x multiplier^attempt;
// always capped at the policy's maximum. Saturates instead of overflowing.
std::uint64_t backoff_delay_ms(const RetryPolicy& policy, std::uint32_t attempt,
                               std::optional<std::uint64_t> server_hint_secs);

// Adds the jitter drawn from `draw` to a backoff: with j = 20 % of it (whole ms), the
// jitter is (draw mod 2j) - j; no jitter when j is 0. The sum is at least 100 ms.
std::uint64_t jittered_delay_ms(std::uint64_t backoff_ms, std::uint64_t draw);

// The jitter draw for a moment of the wall clock: SipHash-1-3 (zero keys) of its Unix
// seconds (64-bit little-endian) followed by its nanoseconds (32-bit little-endian).
std::uint64_t jitter_draw_at(std::chrono::system_clock::time_point now);

// The delay before retry number `attempt` (0 for the first retry), jittered by `clock`'s
// current time. A delay beyond the range of milliseconds saturates.
std::chrono::milliseconds calculate_retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                std::optional<std::uint64_t> server_hint_secs,
                                                const utils::Clock& clock);

// As above, with the process's wall clock.
std::chrono::milliseconds calculate_retry_delay(
    const RetryPolicy& policy, std::uint32_t attempt,
    std::optional<std::uint64_t> server_hint_secs = std::nullopt);

}  // namespace tarnwick::error_handling
