/*
 * Computes the wait before a retry in two steps: a capped backoff from the policy, the attempt and
 * an optional server hint, then a jitter of up to a fifth either way. The jitter's draw is a hash
 * of the clock's time, so a fixed clock gives repeatable delays. The arithmetic stops at the
 * type's limits, because a wrapped product would turn a huge wait into a tiny one.
 */
#include "error_handling/retry_delay.h"

#include <array>
#include <cmath>
#include <limits>

#include "utils/siphash.h"

namespace tarnwick::error_handling {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}

// Float to unsigned by truncation: negative and NaN give 0, too large gives the maximum.
std::uint64_t to_u64_saturating(double v) {
    // Negated because NaN fails every comparison and so lands here too. Casting NaN or an
    // out-of-range double to an integer is undefined.
    if (!(v > 0.0))
        return 0;
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (v >= 18446744073709551616.0)
        return kU64Max;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t backoff_delay_ms(const RetryPolicy& policy, std::uint32_t attempt,
                               std::optional<std::uint64_t> server_hint_secs) {
    // The multiplier is not read here: kStatus498 gives 10000, 20000, 30000 ms for attempts 0, 1,
    // 2. Widening the attempt before the + 1 keeps its largest value from wrapping to 0.
    if (policy.backoff == BackoffKind::Linear) {
        const std::uint64_t d =
            saturating_mul(static_cast<std::uint64_t>(attempt) + 1, policy.base_delay_ms);
        return std::min(d, policy.max_delay_ms);
    }
    // With kRateLimited a hint of 90 s is capped to 60000 ms. Without a hint the policy falls
    // through to the exponential formula: 5000, 7500, 11250 ms.
    if (policy.backoff == BackoffKind::ServerHint && server_hint_secs) {
        return std::min(saturating_mul(*server_hint_secs, 1000), policy.max_delay_ms);
    }
    double d = static_cast<double>(policy.base_delay_ms) *
               std::pow(policy.multiplier, static_cast<double>(attempt));
    const double cap = static_cast<double>(policy.max_delay_ms);
    // Capping while still a double also handles a power that has grown to infinity.
    if (d > cap)
        d = cap;
    return to_u64_saturating(d);
}

std::uint64_t jittered_delay_ms(std::uint64_t backoff_ms, std::uint64_t draw) {
    // For 10000 ms j is 2000: a draw of 1500 gives 9500 and one of 3500 gives 11500. The jitter
    // follows the cap, so a 60000 ms backoff can end at 71999. Below 5 ms j is 0.
    const std::uint64_t j = to_u64_saturating(static_cast<double>(backoff_ms) * 0.2);
    std::uint64_t d = backoff_ms;
    if (j > 0) {
        // (draw mod 2j) - j lies in [-j, j); j is at most a fifth of the backoff, so the
        // lower end never goes below zero.
        const std::uint64_t offset = draw % (2 * j);
        // Two branches, since offset - j would wrap in unsigned arithmetic when offset is the
        // smaller.
        d = offset >= j ? saturating_add(backoff_ms, offset - j) : backoff_ms - (j - offset);
    }
    return std::max(d, kMinRetryDelayMs);
}

std::uint64_t jitter_draw_at(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto since_epoch = now.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    // Only the part below one second is left, so it fits the 32 bits it is narrowed to.
    auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
    // A moment before the epoch counts as the epoch.
    if (since_epoch.count() < 0) {
        secs = seconds(0);
        nanos = nanoseconds(0);
    }
    const auto s = static_cast<std::uint64_t>(secs.count());
    const auto n = static_cast<std::uint32_t>(nanos.count());
    std::array<std::uint8_t, 12> bytes{};
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(s >> (8 * i));
    for (int i = 0; i < 4; ++i)
        bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return utils::siphash_1_3(0, 0, bytes);
}

std::chrono::milliseconds calculate_retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                std::optional<std::uint64_t> server_hint_secs,
                                                const utils::Clock& clock) {
    const std::uint64_t backoff = backoff_delay_ms(policy, attempt, server_hint_secs);
    const std::uint64_t delay = jittered_delay_ms(backoff, jitter_draw_at(clock.now()));
    // The milliseconds count is signed, and a larger unsigned value would turn negative in the
    // cast.
    constexpr auto kMaxMs =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::min(delay, kMaxMs)));
}

std::chrono::milliseconds calculate_retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                std::optional<std::uint64_t> server_hint_secs) {
    return calculate_retry_delay(policy, attempt, server_hint_secs, utils::system_clock());
}

}  // namespace tarnwick::error_handling
