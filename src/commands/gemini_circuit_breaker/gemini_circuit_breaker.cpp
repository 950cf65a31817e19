#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "logger/log.h"
#include "services/gemini/gemini_errors.h"
#include "utils/utf8.h"

namespace tarnwick::commands::gemini_circuit_breaker {

namespace {

constexpr std::string_view kLogTarget = "tarnwick_lib::commands::gemini_circuit_breaker";

class SteadyClock final : public MonotonicClock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
};

// The first 200 characters, "..." marking a cut.
std::string shortened(std::string_view text) {
    if (utils::utf8_length(text) <= kStoredErrorChars)
        return std::string(text);
    std::string out(utils::utf8_prefix(text, kStoredErrorChars));
    out += "...";
    return out;
}

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
    static const SteadyClock clock;
    return clock;
}

bool is_counted_gemini_failure(const Error& error) {
    if (error.service.reason == kCooldownReason)
        return false;
    switch (error.kind) {
        case ErrorKind::unavailable:
            return true;
        // Every failure of the transport, of a time limit and of a 5xx answer is made of kind
        // unavailable where it is met; what is left (a 4xx, an answer that does not read) says
        // nothing of the service's health, whatever its text quotes.
        case ErrorKind::other:
        case ErrorKind::cancelled:
        case ErrorKind::invalid_key:
        case ErrorKind::rate_limited:
        case ErrorKind::bad_answer:
        case ErrorKind::model_unavailable:  // a retired model says nothing of the service
            break;
    }
    return false;
}

std::optional<std::uint64_t> GeminiCircuitBreakerState::remaining_secs(
    std::chrono::steady_clock::time_point now) {
    if (!open_until)
        return std::nullopt;
    if (*open_until <= now) {
        reset();
        return std::nullopt;
    }
    // Fractions are dropped, but a running cooldown never reads as 0 seconds.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*open_until - now).count();
    return left < 1 ? 1 : static_cast<std::uint64_t>(left);
}

std::optional<std::string> GeminiCircuitBreakerState::cooldown_message(
    std::chrono::steady_clock::time_point now, std::string_view operation) {
    const std::optional<std::uint64_t> secs = remaining_secs(now);
    if (!secs)
        return std::nullopt;
    return fmt::format("Gemini service cooldown is active, skipping {} for about {}s.", operation,
                       *secs);
}

GeminiCircuitBreaker::GeminiCircuitBreaker(const MonotonicClock& clock) : clock_(&clock) {}

Result<void> GeminiCircuitBreaker::ensure_available(std::string_view operation) {
    std::lock_guard lock(mu_);
    std::optional<std::string> sentence = state_.cooldown_message(clock_->now(), operation);
    if (!sentence)
        return {};
    logger::warn(kLogTarget, "[Gemini:Breaker] " + *sentence);
    ServiceDetail refusal;
    refusal.provider = std::string(services::gemini::kProvider);
    refusal.reason = std::string(kCooldownReason);
    return std::unexpected(Error(std::move(*sentence), ErrorKind::unavailable, std::move(refusal)));
}

std::optional<std::string> GeminiCircuitBreaker::cooldown_error(std::string_view operation) {
    std::lock_guard lock(mu_);
    return state_.cooldown_message(clock_->now(), operation);
}

std::optional<std::uint64_t> GeminiCircuitBreaker::cooldown_remaining_secs() {
    std::lock_guard lock(mu_);
    return state_.remaining_secs(clock_->now());
}

bool GeminiCircuitBreaker::is_cooldown_active() {
    return cooldown_remaining_secs().has_value();
}

void GeminiCircuitBreaker::record_failure(const Error& error) {
    if (!is_counted_gemini_failure(error))
        return;
    count_failure(error.message);
}

namespace {
thread_local FailureScope* current_scope = nullptr;
}  // namespace

FailureScope::FailureScope(Counting counting) : counting_(counting), outer_(current_scope) {
    current_scope = this;
}

FailureScope::~FailureScope() {
    current_scope = outer_;
}

bool FailureScope::admit() {
    if (counting_ == Counting::never || counted_)
        return false;
    if (outer_ != nullptr && !outer_->admit())
        return false;
    counted_ = true;
    return true;
}

bool FailureScope::admits_failure() {
    return current_scope == nullptr || current_scope->admit();
}

FailureScope::Counting counting_for_chain(std::size_t model_index, std::size_t model_count) {
    return model_index + 1 < model_count ? FailureScope::Counting::never
                                         : FailureScope::Counting::once;
}

void GeminiCircuitBreaker::count_failure(std::string_view error_text) {
    if (!FailureScope::admits_failure()) {
        logger::debug(kLogTarget, "[Gemini:Breaker] Failure not counted: " + shortened(error_text));
        return;
    }
    std::string stored = shortened(error_text);

    std::lock_guard lock(mu_);
    // Read under the lock, so that concurrent failures never move the cooldown's end back.
    const auto began = clock_->now();
    if (state_.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
        ++state_.consecutive_failures;
    }
    state_.last_error = std::move(stored);
    if (state_.consecutive_failures >= kFailureThreshold) {
        state_.open_until = began + cooldown_;
        logger::warn(kLogTarget,
                     fmt::format("[Gemini:Breaker] Opened for {}s after {} recent failures. Last "
                                 "error: {}",
                                 cooldown_.count(), state_.consecutive_failures,
                                 state_.last_error ? *state_.last_error : "unknown"));
    }
}

void GeminiCircuitBreaker::record_success() {
    std::lock_guard lock(mu_);
    if (state_.consecutive_failures != 0 || state_.open_until)
        state_.reset();
}

GeminiCircuitBreakerState GeminiCircuitBreaker::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

void GeminiCircuitBreaker::reset() {
    std::lock_guard lock(mu_);
    state_.reset();
}

void GeminiCircuitBreaker::set_clock(const MonotonicClock& clock) {
    std::lock_guard lock(mu_);
    clock_ = &clock;
}

void GeminiCircuitBreaker::set_cooldown(std::chrono::seconds cooldown) {
    std::lock_guard lock(mu_);
    cooldown_ = cooldown;
}

std::optional<std::chrono::seconds> cooldown_from_environment(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::uint64_t secs = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || secs > static_cast<std::uint64_t>(kCooldown.count()))
            return std::nullopt;
        secs = secs * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (secs < 1 || secs > static_cast<std::uint64_t>(kCooldown.count()))
        return std::nullopt;
    return std::chrono::seconds(secs);
}

GeminiCircuitBreaker& gemini_circuit_breaker() {
    // Never destroyed: runs still ending at exit may ask it.
    static GeminiCircuitBreaker* breaker = [] {
        auto* made = new GeminiCircuitBreaker();
        if (auto shorter = cooldown_from_environment(std::getenv(kCooldownVariable.data())))
            made->set_cooldown(*shorter);
        return made;
    }();
    return *breaker;
}

Result<void> ensure_gemini_available(std::string_view operation) {
    return gemini_circuit_breaker().ensure_available(operation);
}

std::optional<std::string> get_gemini_cooldown_error(std::string_view operation) {
    return gemini_circuit_breaker().cooldown_error(operation);
}

std::optional<std::uint64_t> gemini_cooldown_remaining_secs() {
    return gemini_circuit_breaker().cooldown_remaining_secs();
}

bool is_gemini_cooldown_active() {
    return gemini_circuit_breaker().is_cooldown_active();
}

void record_gemini_failure(const Error& error) {
    gemini_circuit_breaker().record_failure(error);
}

void record_gemini_success() {
    gemini_circuit_breaker().record_success();
}

}  // namespace tarnwick::commands::gemini_circuit_breaker
