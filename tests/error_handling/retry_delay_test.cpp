/*
 * Checks how the wait before a retry is built up: a policy and an attempt number give a capped
 * backoff, a draw hashed from the clock's time shifts it by up to a fifth, and a floor of 100 ms
 * applies last. The first two tests pin the backoff and the jitter separately with chosen inputs.
 * The later ones run the whole chain, first on a fake clock where exact results can be predicted,
 * then on the real clock where mostly bounds can be checked.
 */
#include "error_handling/retry_delay.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/fake_clock.h"

namespace tarnwick::error_handling {
namespace TARNWICK_UNITY_ID {

namespace rp = retry_policies;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Attempts count from 0, so the first wait is the base itself. The exponential rows multiply by
// the factor once per attempt until the cap: 1000 x 2^4 is 16000, cut to 10000. The
// service-unavailable rows grow by one base per attempt: 10000 x 4 is 40000. A hint is in seconds
// and replaces the computed backoff, but the cap still holds: 120 s becomes 60000 ms. NaN and
// negative products give 0.
TEST(RetryBackoff, FollowsEachPolicyKindUpToItsCap) {
    struct Case {
        RetryPolicy policy;
        std::uint32_t attempt;
        std::optional<std::uint64_t> hint;
        std::uint64_t expected_ms;
    };
    const Case cases[] = {
        {rp::kTransport, 0, {}, 1000},
        {rp::kTransport, 1, {}, 2000},
        {rp::kTransport, 2, {}, 4000},
        {rp::kTransport, 4, {}, 10000},
        {rp::kServiceUnavailable, 0, {}, 10000},
        {rp::kServiceUnavailable, 3, {}, 40000},
        {rp::kServiceUnavailable, 9, {}, 60000},
        {rp::kRateLimited, 0, {}, 5000},
        {rp::kRateLimited, 1, {}, 7500},
        {rp::kRateLimited, 2, {}, 11250},
        {rp::kRateLimited, 0, 30, 30000},
        {rp::kRateLimited, 3, 120, 60000},
        // Only a server-hint policy listens to a hint.
        {rp::kTransport, 0, 30, 1000},
        // 1000 x 1.2^3 comes out just under 1728 in floating point: the fraction is cut off.
        {{1000, 30000, 1.2, 3, BackoffKind::Exponential}, 3, {}, 1727},
        {{10, 1000, 2.0, 3, BackoffKind::Exponential}, 0, {}, 10},
        // Saturating instead of overflowing.
        {{kU64Max, kU64Max, 1.0, 3, BackoffKind::Linear}, 7, {}, kU64Max},
        {{1, kU64Max, 10.0, 3, BackoffKind::Exponential}, 400, {}, kU64Max},
        {{1, kU64Max, 1.0, 3, BackoffKind::ServerHint}, 0, kU64Max, kU64Max},
        {{1000, 5000, std::numeric_limits<double>::quiet_NaN(), 3, BackoffKind::Exponential},
         2,
         {},
         0},
        {{1000, 5000, -2.0, 3, BackoffKind::Exponential}, 1, {}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backoff_delay_ms(c.policy, c.attempt, c.hint), c.expected_ms)
            << "base " << c.policy.base_delay_ms << " attempt " << c.attempt;
    }
}

// The result is backoff - j + (draw mod 2j), so the upper end is exclusive: for 1000, j is 200 and
// the results run from 800 to 1199. When j is 0 the modulo must be skipped.
TEST(RetryJitter, SpansMinusToPlusTwentyPercentAndNeverGoesUnder100) {
    struct Case {
        std::uint64_t backoff_ms;
        std::uint64_t draw;
        std::uint64_t expected_ms;
    };
    // j is a fifth of the backoff, whole milliseconds.
    const Case cases[] = {
        {1000, 0, 800},        // -j
        {1000, 200, 1000},     // no shift
        {1000, 399, 1199},     // j - 1
        {1000, 400, 800},      // the draw wraps at 2j
        {1000, kU64Max, 815},  // 2^64 - 1 = 15 (mod 400)
        {4, 123, 100},         // j is 0: no jitter, then the floor
        {0, 7, 100},           // no wait still waits the floor
        {120, 0, 100},         // 96 is lifted to the floor
        {125, 0, 100},         // exactly the floor
        {130, 0, 104},         // 130 - 26
        // At the top of the range (j = 3689348814741910528) the sum saturates.
        {kU64Max, 7378697629483821055ULL, kU64Max},
        {kU64Max, 0, kU64Max - 3689348814741910528ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jittered_delay_ms(c.backoff_ms, c.draw), c.expected_ms)
            << c.backoff_ms << " / " << c.draw;
    }
}

// The cast is needed where the system clock ticks more coarsely than a nanosecond, since such a
// conversion is not implicit. It would then also cut digits off `nanos`.
std::chrono::system_clock::time_point at(std::int64_t secs, std::int64_t nanos) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// The hashed bytes are the whole seconds as eight little-endian bytes, then the nanoseconds within
// the second as four.
TEST(RetryDelay, DrawsItsJitterFromTheClock) {
    // SipHash-1-3 of 00 f1 53 65 00 00 00 00 | 15 cd 5b 07, from an independent
    // implementation.
    EXPECT_EQ(jitter_draw_at(at(1700000000, 123456789)), 7450532273120948480ULL);
    // One nanosecond is enough to change the draw, which needs a system clock with nanosecond
    // ticks.
    EXPECT_NE(jitter_draw_at(at(1700000000, 123456790)), jitter_draw_at(at(1700000000, 123456789)));

    const testing::FakeClock clock(at(1700000000, 123456789));
    using std::chrono::milliseconds;
    // Backoff 1000 has j = 200, and the draw above mod 400 is 80, so 800 + 80 = 880.
    EXPECT_EQ(calculate_retry_delay(rp::kTransport, 0, std::nullopt, clock), milliseconds(880));
    EXPECT_EQ(calculate_retry_delay(rp::kTransport, 1, std::nullopt, clock), milliseconds(2080));
    EXPECT_EQ(calculate_retry_delay(rp::kServiceUnavailable, 0, std::nullopt, clock),
              milliseconds(8480));
    // Jitter comes after the cap, so a wait may exceed it: the hint is capped to 60000, then 48000
    // + 20480 = 68480.
    EXPECT_EQ(calculate_retry_delay(rp::kRateLimited, 0, 120, clock), milliseconds(68480));
    EXPECT_EQ(calculate_retry_delay(rp::kServerError, 5, std::nullopt, clock), milliseconds(32480));
    EXPECT_EQ(
        calculate_retry_delay({10, 100, 2.0, 1, BackoffKind::Exponential}, 0, std::nullopt, clock),
        milliseconds(100));
    // Beyond what milliseconds hold, the delay saturates.
    EXPECT_EQ(calculate_retry_delay({kU64Max, kU64Max, 1.0, 1, BackoffKind::Linear}, 0,
                                    std::nullopt, clock),
              milliseconds::max());
}

TEST(RetryDelay, StaysWithinTheJitterBandOnTheRealClock) {
    for (const RetryPolicy& policy : {rp::kTransport, rp::kRequestTimeout, rp::kRateLimited,
                                      rp::kStatus498, rp::kServerError, rp::kServiceUnavailable}) {
        for (std::uint32_t attempt = 0; attempt < 6; ++attempt) {
            const auto d = backoff_delay_ms(policy, attempt, std::nullopt);
            // Repeats the floating-point product and truncation to whole milliseconds, so that the
            // band has the same edges as the jitter.
            const auto j = static_cast<std::uint64_t>(static_cast<double>(d) * 0.2);
            for (int draw = 0; draw < 20; ++draw) {
                const auto got =
                    static_cast<std::uint64_t>(calculate_retry_delay(policy, attempt).count());
                EXPECT_GE(got, d - j);
                EXPECT_LT(got, d + j);
                EXPECT_GE(got, kMinRetryDelayMs);
            }
        }
    }
    // Kept out of the loop because the floor lifts it above its band. Backoff 10 has j = 2 and
    // gives 8 to 11, so the result is 100 whatever the clock says.
    const RetryPolicy tiny{10, 20, 2.0, 3, BackoffKind::Exponential};
    EXPECT_EQ(calculate_retry_delay(tiny, 0), std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tarnwick::error_handling
