#pragma once

// Seeded misbehaviour for the service fakes: in place of some answers a fake sends a rate
// limit (with or without Retry-After), a server error, a body cut mid-way, a stall, an event
// stream without its end, or JSON cut short. The same seed and the same order of requests
// give the same draws. Enabled per server with FakeServer::enable_chaos.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "support/fake_servers.h"

namespace tarnwick::testing {

// Relative weights of the kinds of answer; a weight of 0 never comes up.
struct ChaosMix {
    unsigned ok = 1;                   // the fake's own answer
    unsigned rate_limited = 0;         // 429 without Retry-After
    unsigned rate_limited_hinted = 0;  // 429 with "Retry-After: <retry_after_secs>"
    unsigned server_error = 0;         // 500, 502 and 503 in turn
    unsigned reset_mid_body = 0;       // the own answer announced whole, half sent, then dropped
    unsigned stall = 0;                // nothing for `stall_for`, then the connection dropped
    unsigned truncated_stream = 0;     // an event stream's pieces but the last, no closing chunk
                                       // (any other answer: as reset_mid_body)
    unsigned malformed_json = 0;       // 200 with the own JSON cut short
    std::uint32_t retry_after_secs = 1;
    std::chrono::milliseconds stall_for{60'000};
    // The paths it applies to (a trailing "*" matches a prefix); empty: every path.
    std::vector<std::string> paths{};
};

enum class ChaosKind {
    Ok,
    RateLimited,
    RateLimitedHinted,
    ServerError,
    ResetMidBody,
    Stall,
    TruncatedStream,
    MalformedJson,
};

const char* chaos_kind_name(ChaosKind kind);

class ChaosMonkey {
  public:
    ChaosMonkey(std::uint64_t seed, ChaosMix mix);

    // The answer that goes out in place of `reply` (which may be it).
    FakeReply apply(const RecordedRequest& request, FakeReply reply);
    // The answers sent so far, by kind name (requests the mix does not cover are not counted).
    std::map<std::string, std::size_t> counts() const;

  private:
    ChaosKind draw();

    mutable std::mutex mu_;
    std::mt19937_64 rng_;
    ChaosMix mix_;
    std::size_t server_errors_ = 0;
    std::map<std::string, std::size_t> counts_;
};

}  // namespace tarnwick::testing
