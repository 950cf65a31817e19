#pragma once

// Counts Gemini failures that lie with the service or the network (not with the user's key,
// quota or request) and, from the third in a row, holds off for ten minutes with one
// recognisable sentence. Failures of a request that names a model count against that model
// alone: an overloaded model is held and its chain moves on to the next model at once, and
// Gemini as a whole is held only when every model of the chains is. Failures of requests that
// name none (uploads, file states) count against Gemini as a whole. One breaker serves the
// whole process; every call site asks it before sending and reports to it afterwards.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handling/user_facing.h"
#include "utils/result.h"

namespace tarnwick::commands::gemini_circuit_breaker {

inline constexpr std::uint32_t kFailureThreshold = 3;
inline constexpr std::chrono::seconds kCooldown{600};
inline constexpr std::size_t kStoredErrorChars = 200;
// The reason the breaker's own refusal carries: fed back as a failure, it never counts.
inline constexpr std::string_view kCooldownReason = error_handling::kGeminiCooldownReason;

// Monotonic time, injectable so tests can run a cooldown out without waiting.
class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

const MonotonicClock& steady_monotonic_clock();

struct GeminiCircuitBreakerState {
    std::optional<std::string> last_error;  // the last counted failure, shortened
    std::uint32_t consecutive_failures = 0;
    std::optional<std::chrono::steady_clock::time_point> open_until;

    bool operator==(const GeminiCircuitBreakerState&) const = default;

    void reset() { *this = GeminiCircuitBreakerState{}; }

    // Whole seconds of cooldown left at `now` (at least 1); an ended cooldown is reset.
    std::optional<std::uint64_t> remaining_secs(std::chrono::steady_clock::time_point now);

    // "Gemini service cooldown is active, skipping {operation} for about {n}s." while the
    // cooldown runs at `now` (n whole seconds, at least 1); an ended cooldown is reset.
    std::optional<std::string> cooldown_message(std::chrono::steady_clock::time_point now,
                                                std::string_view operation);
};

class GeminiCircuitBreaker {
  public:
    // The clock must outlive the breaker (or be replaced with set_clock first).
    explicit GeminiCircuitBreaker(const MonotonicClock& clock = steady_monotonic_clock());
    GeminiCircuitBreaker(const GeminiCircuitBreaker&) = delete;
    GeminiCircuitBreaker& operator=(const GeminiCircuitBreaker&) = delete;

    // Fails with the cooldown sentence (and logs it) while Gemini as a whole, or `model`, is
    // held, as ErrorKind::unavailable.
    Result<void> ensure_available(std::string_view operation, std::string_view model = {});
    // Why `model` is held by its own cooldown, if it is (what the model chains skip it for).
    std::optional<Error> model_hold(std::string_view model);
    // The cooldown sentence while open, without a log line.
    std::optional<std::string> cooldown_error(std::string_view operation);
    // Whole seconds left (at least 1) while open.
    std::optional<std::uint64_t> cooldown_remaining_secs();
    bool is_cooldown_active();

    // Counts a failure of a counted kind: an unavailable service (the transport, a time
    // limit, a 5xx) counts, no other kind does, nor the breaker's own refusal. The third in a
    // row opens the breaker for 600 s, and each further one restarts the 600 s.
    // `model`: the model the request named; its failures count against it alone.
    void record_failure(const Error& error, std::string_view model = {});
    void record_success(std::string_view model = {});

    // Gemini as a whole (what requests that name no model count against).
    GeminiCircuitBreakerState snapshot() const;
    GeminiCircuitBreakerState model_snapshot(std::string_view model) const;
    // The models whose cooldowns together hold Gemini as a whole (every chain's models).
    void set_chain_models(std::vector<std::string> models);
    // Back to closed with no failures; for tests.
    void reset();
    // Replaces the clock; for tests.
    void set_clock(const MonotonicClock& clock);
    // How long the breaker stays open from now on (kCooldown unless changed).
    void set_cooldown(std::chrono::seconds cooldown);

  private:
    // Against `model`'s own count, or Gemini's as a whole when it names none.
    void count_failure(std::string_view error_text, std::string_view model);
    // The end of the hold of every chain model, when each is held; call with mu_ held.
    std::optional<std::chrono::steady_clock::time_point> all_models_held_until(
        std::chrono::steady_clock::time_point now);
    std::optional<std::uint64_t> remaining_locked(std::chrono::steady_clock::time_point now);

    mutable std::mutex mu_;
    const MonotonicClock* clock_;
    std::chrono::seconds cooldown_ = kCooldown;
    GeminiCircuitBreakerState state_;
    std::map<std::string, GeminiCircuitBreakerState, std::less<>> models_;
    std::vector<std::string> chain_models_;
};

// How the failures this thread reports while a scope lives are counted. The breaker judges
// the service by requests, not attempts: the attempts of one request count once. A model of
// a chain that still has another model to try, and an optional request (pre-analysis, an
// upload) whose failure only costs a degraded result, do not count at all: one busy model
// must not refuse the healthy next one. Scopes nest; the innermost decides, and a failure it
// lets through must also pass the ones around it.
class FailureScope {
  public:
    enum class Counting : std::uint8_t { once, never };

    explicit FailureScope(Counting counting);
    ~FailureScope();
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;

    // Whether a failure reported on this thread now counts (and, for `once`, uses it up).
    static bool admits_failure();

  private:
    bool admit();

    Counting counting_;
    bool counted_ = false;
    FailureScope* outer_;
};

// `never` for every model of a chain but the last, `once` for the last.
FailureScope::Counting counting_for_chain(std::size_t model_index, std::size_t model_count);

// The process's breaker. Its cooldown is kCooldown, or shorter where the environment's
// TARNWICK_GEMINI_COOLDOWN_SECONDS (read once, on first use) asks for it: the suites run a
// cooldown out in seconds.
inline constexpr std::string_view kCooldownVariable = "TARNWICK_GEMINI_COOLDOWN_SECONDS";
GeminiCircuitBreaker& gemini_circuit_breaker();
// The cooldown that variable asks for: a whole number of seconds from 1 to kCooldown; none for
// anything else.
std::optional<std::chrono::seconds> cooldown_from_environment(const char* value);

// The process breaker's operations, under the names the call sites use. The operation
// named in the cooldown sentence is the caller's: "Gemini request", "audio upload",
// "pre-analysis request", "count tokens", ... before a request; "refine", "transcript" or
// "translate" (the subtask type) from the scheduler and the executor.
Result<void> ensure_gemini_available(std::string_view operation, std::string_view model = {});
std::optional<std::string> get_gemini_cooldown_error(std::string_view operation);
std::optional<std::uint64_t> gemini_cooldown_remaining_secs();
bool is_gemini_cooldown_active();
void record_gemini_failure(const Error& error, std::string_view model = {});
void record_gemini_success(std::string_view model = {});

// Whether a failure counts towards opening the breaker.
bool is_counted_gemini_failure(const Error& error);

}  // namespace tarnwick::commands::gemini_circuit_breaker
