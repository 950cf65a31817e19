#pragma once

// The one attempt-and-chain runner of every Gemini feature: each model of a chain is asked up
// to a number of times, with waits between, and a failure moves on to the next model or ends
// the chain as the policy says. The service's own answers steer it:
// - a per-minute quota (429 with a retryDelay) waits what the service asked, bounded, then
//   asks again;
// - a per-day quota is not asked again: the next model, and the model is remembered as used
//   up until the quota's reset (the next midnight Pacific time);
// - a model the service no longer serves (404) is left at once and remembered as gone, so no
//   later request of the process asks it again;
// - a key the service refused ends the chain at once, whatever the policy or the caller says:
//   every model meets the same refusal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "utils/clock.h"
#include "utils/notice.h"
#include "utils/result.h"

namespace tarnwick::services::gemini {

// What comes after a failed attempt.
enum class Step : std::uint8_t { retry, next_model, stop };

struct ChainPolicy {
    std::uint32_t attempts_per_model = 3;
    // The wait before the second attempt of a model; each later one waits `backoff_factor`
    // times the last, at most `max_backoff`.
    std::chrono::milliseconds first_backoff{1000};
    double backoff_factor = 2.0;
    std::chrono::milliseconds max_backoff{60000};
    // The most a service-asked wait (retryDelay) is honoured for; longer asks wait this long.
    std::chrono::milliseconds max_service_wait{120000};
    // Kinds worth another attempt on the same model, and kinds that move on to the next model
    // at once; any other kind ends the chain.
    std::vector<ErrorKind> retry_kinds{ErrorKind::unavailable, ErrorKind::rate_limited};
    std::vector<ErrorKind> next_model_kinds{ErrorKind::bad_answer};
    // After the last attempt of a model failed with a retry kind: the next model (true) or
    // the end of the chain.
    bool next_model_after_retries = true;
};

// One attempt's outcome: a value, or an error with, optionally, the caller's own step (which
// then overrides the policy's, e.g. a blocked answer stops).
template <typename T>
struct Attempt {
    Result<T> result;
    std::optional<Step> step{};

    static Attempt ok(T value) { return Attempt{Result<T>(std::move(value)), std::nullopt}; }
    static Attempt failed(Error error, std::optional<Step> step = std::nullopt) {
        return Attempt{Result<T>(std::unexpected(std::move(error))), step};
    }
};

// Told before each wait of the chain: how long, whether the service asked for it, and the
// model.
struct ChainWait {
    std::chrono::milliseconds delay{0};
    bool service_asked = false;
    std::string_view model;
    std::uint32_t attempt = 0;  // the attempt that follows the wait
    std::uint32_t attempts = 0;
};

struct ModelFailure;

struct ChainContext {
    utils::Sleeper* sleeper = nullptr;  // the real one when null
    platform::CancelCheck cancelled{};
    // Whether retrying is pointless for now (the circuit breaker's cooldown): then a retry kind
    // ends the chain like any other failure.
    std::function<bool()> hold_retries{};
    // Told before each wait (the caller logs it); without one the runner logs it.
    std::function<void(const ChainWait&)> on_wait{};
    // Told when a wait told to on_wait is over and its attempt begins (not after a cancel).
    std::function<void()> on_wait_over{};
    // Told when a model that was asked is left for the next one (not on a stop).
    std::function<void(const ModelFailure&)> on_model_failed{};
    // For log lines: "[Sub:Translate]" and the like.
    std::string_view log_target{};
    std::string_view log_label{};
};

// How each model of a chain ended, for the caller's failure text.
struct ModelFailure {
    std::string model;
    Error error;
    bool skipped = false;        // not asked: remembered as gone or used up today
    std::uint32_t attempts = 0;  // the requests made of it
};

struct ChainFailure {
    Error last;                          // the last error met (kind: the chain's outcome)
    std::vector<ModelFailure> failures;  // one per model that was tried or skipped
    bool stopped = false;                // ended by a stop (not every model was tried)

    // The models that were asked (the failure texts list these; skipped ones are logged).
    std::vector<ModelFailure> asked() const;
};

// How a feature sets its chain up: the lines it logs, its waits, its cancel check, and who
// else hears of its waits.
struct ChainSetup {
    std::string_view log_target{};
    std::string_view log_label{};  // "[Sub:Translate]"
    // "translation": "{label} Retrying translation model 2/3 after 1s" before each wait, and
    // "{label} Translation model failed after 1 attempt" (the attempts it was asked) when a
    // model is left for the next.
    std::string_view model_role{};
    std::uint32_t attempts_per_model = 3;
    utils::Sleeper* sleeper = nullptr;  // the real one when null
    platform::CancelCheck cancelled{};
    std::function<bool()> hold_retries{};
    // Told of each wait after its line is logged (a card showing a wait the service asked
    // for), and when that wait is over.
    std::function<void(const ChainWait&)> on_wait{};
    std::function<void()> on_wait_over{};
};

// The context that logs and tells as `setup` says; its views point into `setup`'s.
ChainContext make_chain_context(const ChainSetup& setup);

// The code of a progress report while a chain sits out a wait the service asked for (a
// per-minute quota's retryDelay); parameters: model, time (the local time of day the
// requests resume, "14:05:12"). The interface words it.
inline constexpr std::string_view kRateLimitWaitCode = "GEMINI_RATE_LIMIT_WAIT";

// "Translating subtitles (2/12) - Gemini asked to wait; resuming at 14:05:12": the progress
// while the wait lasts, and its notice.
std::string rate_limit_wait_message(std::string_view progress_message,
                                    std::chrono::system_clock::time_point resume_at);
utils::Notice rate_limit_wait_notice(std::string_view model,
                                     std::chrono::system_clock::time_point resume_at);

// "1s", "1.5s", "38s": a wait as log lines show it.
std::string wait_text(std::chrono::milliseconds wait);

// "Cancelled": the one text of a chain ended by its cancel check.
inline constexpr std::string_view kChainCancelled = "Cancelled";

// The models the process no longer asks: gone (404), or out of their daily quota until its
// reset; and, for now, a model held by its own cooldown after failing again and again (told
// by the circuit breaker, which keeps the cooldowns).
class ModelAvailability {
  public:
    using HoldCheck = std::function<std::optional<Error>(std::string_view model)>;

    void mark_gone(std::string_view model);
    // Used up until the next reset after now; returns the wait until that reset.
    std::chrono::milliseconds mark_daily_quota_used(std::string_view model);
    // Why a model is not asked; none when it may be. A used-up day past its reset is
    // forgotten here. The refusal of a used-up day carries the wait until its reset.
    std::optional<Error> refusal(std::string_view model) const;
    // Clears what was marked; the hold check and the clock stay.
    void reset();
    void set_hold_check(HoldCheck check);
    // The clock the resets are read on (the system's when null); the caller keeps it alive.
    void set_clock(const utils::Clock* clock);

  private:
    std::chrono::system_clock::time_point now() const;

    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> gone_;
    mutable std::map<std::string, std::chrono::system_clock::time_point, std::less<>> daily_used_;
    HoldCheck hold_check_{};
    const utils::Clock* clock_ = nullptr;
};

// The error of a used-up day whose quota resets at `reset`: rate_limited, per_day, the reason
// kDailyQuotaUsedUp and the wait until the reset as its retry delay.
Error daily_quota_error(std::string text, std::chrono::system_clock::time_point reset,
                        std::chrono::system_clock::time_point now);

ModelAvailability& model_availability();

// The texts of a model that cannot be asked.
std::string model_gone_text(std::string_view model);
std::string daily_quota_text(std::string_view model);

// When every model failed because it is gone or out of its daily quota, the text that names
// them ("The daily quota of gemini-a is used up; gemini-b is not available"); none otherwise.
std::optional<Error> unavailable_models_error(std::span<const ModelFailure> failures);

// The wait before attempt `attempt` (2, 3, ...) of a model after `error`: the service's
// retryDelay for a per-minute quota or an unavailable service that named one (bounded by the
// policy), else the policy's backoff.
std::chrono::milliseconds retry_wait(const ChainPolicy& policy, const Error& error,
                                     std::uint32_t attempt, bool* service_asked = nullptr);

// The step the policy gives a failure (without the caller's override).
Step policy_step(const ChainPolicy& policy, const Error& error);

namespace detail {
// One chain run with the attempt erased to "did it succeed"; the value stays with the caller.
std::optional<ChainFailure> run_chain(
    std::span<const std::string> models, const ChainPolicy& policy, const ChainContext& context,
    const std::function<Attempt<bool>(const std::string& model, std::uint32_t attempt)>& once);
}  // namespace detail

// Runs `once(model, attempt)` over the chain until one succeeds. The failure tells every
// model's last error; a cancel during a wait ends it with kChainCancelled (kind cancelled).
template <typename T, typename Once>
std::expected<T, ChainFailure> run_model_chain(std::span<const std::string> models,
                                               const ChainPolicy& policy,
                                               const ChainContext& context, Once&& once) {
    std::optional<T> value;
    auto failure =
        detail::run_chain(models, policy, context,
                          [&](const std::string& model, std::uint32_t attempt) -> Attempt<bool> {
                              Attempt<T> got = once(model, attempt);
                              if (got.result) {
                                  value.emplace(std::move(*got.result));
                                  return Attempt<bool>::ok(true);
                              }
                              return Attempt<bool>::failed(std::move(got.result.error()), got.step);
                          });
    if (failure)
        return std::unexpected(std::move(*failure));
    return std::move(*value);
}

}  // namespace tarnwick::services::gemini
