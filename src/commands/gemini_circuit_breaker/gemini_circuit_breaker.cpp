/*
 * Holds back Gemini requests after repeated failures, with one count for the service and one for
 * each model that has failed. A caller asks ensure_available before a request and reports the
 * outcome through record_failure or record_success. A count that reaches kFailureThreshold sets an
 * end time, and the service also counts as held while every chain model is. FailureScope limits,
 * per thread, which failures without a model name reach the service count; the breaker's own state
 * is shared between threads under one mutex.
 */
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "logger/log.h"
#include "models/model_presets.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/model_chain.h"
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
    // Measured in characters, not bytes: a text of exactly 200 characters is kept as it is, one of
    // 201 becomes 200 characters and the three dots.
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
    // The breaker's own refusals are of kind unavailable as well. Without this test a refused
    // request that is reported back would count as a new failure and push the end of the cooldown
    // further away.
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

// Not a plain query: finding an ended cooldown resets the state, so callers that share the state
// need the lock even to ask.
std::optional<std::uint64_t> GeminiCircuitBreakerState::remaining_secs(
    std::chrono::steady_clock::time_point now) {
    if (!open_until)
        return std::nullopt;
    // An end equal to now is already over: a cooldown of 60 seconds begun at second 0 still
    // refuses at 59 and is cleared at 60.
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

// Keeps only the address of the clock, which has to stay alive for as long as the breaker uses it.
GeminiCircuitBreaker::GeminiCircuitBreaker(const MonotonicClock& clock) : clock_(&clock) {}

namespace {

// kCooldownReason is the mark by which is_counted_gemini_failure knows a refusal, so an Error made
// for a hold has to carry this detail.
ServiceDetail cooldown_detail() {
    ServiceDetail refusal;
    refusal.provider = std::string(services::gemini::kProvider);
    refusal.reason = std::string(kCooldownReason);
    return refusal;
}

std::uint64_t whole_secs_left(std::chrono::steady_clock::time_point until,
                              std::chrono::steady_clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - now).count();
    return left < 1 ? 1 : static_cast<std::uint64_t>(left);
}

}  // namespace

// Gives the earliest end among the chain models, and only if every one is held: with holds to
// seconds 100 and 130 the answer is 100, when the first model comes free. The caller must hold
// mu_, because looking at a model may clear its ended hold.
std::optional<std::chrono::steady_clock::time_point> GeminiCircuitBreaker::all_models_held_until(
    std::chrono::steady_clock::time_point now) {
    if (chain_models_.empty())
        return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> first_free;
    for (const std::string& model : chain_models_) {
        const auto it = models_.find(model);
        // A value from remaining_secs also proves that open_until is set, which the dereference
        // below relies on.
        if (it == models_.end() || !it->second.remaining_secs(now))
            return std::nullopt;
        first_free =
            first_free ? std::min(*first_free, *it->second.open_until) : *it->second.open_until;
    }
    return first_free;
}

std::optional<std::uint64_t> GeminiCircuitBreaker::remaining_locked(
    std::chrono::steady_clock::time_point now) {
    if (auto secs = state_.remaining_secs(now))
        return secs;
    if (const auto until = all_models_held_until(now))
        return whole_secs_left(*until, now);
    return std::nullopt;
}

Result<void> GeminiCircuitBreaker::ensure_available(std::string_view operation,
                                                    std::string_view model) {
    std::lock_guard lock(mu_);
    const auto now = clock_->now();
    std::string sentence;
    if (const auto secs = remaining_locked(now)) {
        sentence = fmt::format("Gemini service cooldown is active, skipping {} for about {}s.",
                               operation, *secs);
    } else if (const auto it = models_.find(model); !model.empty() && it != models_.end()) {
        if (const auto secs = it->second.remaining_secs(now))
            sentence = fmt::format(
                "Gemini model {} is held after repeated failures, skipping {} "
                "for about {}s.",
                model, operation, *secs);
    }
    if (sentence.empty())
        return {};
    logger::warn(kLogTarget, "[Gemini:Breaker] " + sentence);
    return std::unexpected(Error(std::move(sentence), ErrorKind::unavailable, cooldown_detail()));
}

// Reports the hold of this one model and ignores the service-wide state. The chains reach it
// through the check installed in gemini_circuit_breaker().
std::optional<Error> GeminiCircuitBreaker::model_hold(std::string_view model) {
    std::lock_guard lock(mu_);
    const auto it = models_.find(model);
    if (it == models_.end())
        return std::nullopt;
    const auto secs = it->second.remaining_secs(clock_->now());
    if (!secs)
        return std::nullopt;
    return Error(
        fmt::format("Gemini model {} is held after repeated failures for about {}s", model, *secs),
        ErrorKind::unavailable, cooldown_detail());
}

std::optional<std::string> GeminiCircuitBreaker::cooldown_error(std::string_view operation) {
    std::lock_guard lock(mu_);
    const auto secs = remaining_locked(clock_->now());
    if (!secs)
        return std::nullopt;
    return fmt::format("Gemini service cooldown is active, skipping {} for about {}s.", operation,
                       *secs);
}

std::optional<std::uint64_t> GeminiCircuitBreaker::cooldown_remaining_secs() {
    std::lock_guard lock(mu_);
    return remaining_locked(clock_->now());
}

bool GeminiCircuitBreaker::is_cooldown_active() {
    return cooldown_remaining_secs().has_value();
}

void GeminiCircuitBreaker::record_failure(const Error& error, std::string_view model) {
    if (!is_counted_gemini_failure(error))
        return;
    count_failure(error.message, model);
}

namespace {
// Nested scopes are linked per thread, so work handed to another thread does not see the scope of
// the thread that started it.
thread_local FailureScope* current_scope = nullptr;
}  // namespace

FailureScope::FailureScope(Counting counting) : counting_(counting), outer_(current_scope) {
    current_scope = this;
}

// Puts the enclosing scope back, so scopes have to end in reverse order and on the thread that
// opened them, as local variables do.
FailureScope::~FailureScope() {
    current_scope = outer_;
}

bool FailureScope::admit() {
    if (counting_ == Counting::never || counted_)
        return false;
    // The outer scope is asked before this one is marked, so a refusal further out leaves it
    // unspent. With two inner scopes in turn inside an outer one, all set to once, the first inner
    // failure marks its scope and the outer, which then refuses the second.
    if (outer_ != nullptr && !outer_->admit())
        return false;
    counted_ = true;
    return true;
}

// Asking uses up the permission: a true answer inside a scope has already marked it as counted, so
// the failure must then really be counted.
bool FailureScope::admits_failure() {
    return current_scope == nullptr || current_scope->admit();
}

// With 3 models, indexes 0 and 1 give never and index 2 gives once. Adding to the index instead of
// subtracting from the count keeps a count of 0 from wrapping round.
FailureScope::Counting counting_for_chain(std::size_t model_index, std::size_t model_count) {
    return model_index + 1 < model_count ? FailureScope::Counting::never
                                         : FailureScope::Counting::once;
}

void GeminiCircuitBreaker::count_failure(std::string_view error_text, std::string_view model) {
    // A model's own count takes every failure of it: the scopes keep one busy model from
    // refusing Gemini as a whole, which a model's count never does by itself.
    if (model.empty() && !FailureScope::admits_failure()) {
        logger::debug(kLogTarget, "[Gemini:Breaker] Failure not counted: " + shortened(error_text));
        return;
    }
    std::string stored = shortened(error_text);

    std::lock_guard lock(mu_);
    // Read under the lock, so that concurrent failures never move the cooldown's end back.
    const auto began = clock_->now();
    // Whether every chain model was held already (an ended hold is cleared here, before it
    // is counted again).
    const bool was_whole = !model.empty() && all_models_held_until(began).has_value();
    GeminiCircuitBreakerState& state = model.empty() ? state_ : models_[std::string(model)];
    // Stops at the largest value, since wrapping round to 0 would put the count below the
    // threshold.
    if (state.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
        ++state.consecutive_failures;
    }
    state.last_error = std::move(stored);
    if (state.consecutive_failures < kFailureThreshold)
        return;
    // A failure at or above the threshold sets the end anew, so requests still running when the
    // hold began can lengthen it.
    state.open_until = began + cooldown_;
    const std::string last = state.last_error ? *state.last_error : "unknown";
    if (!model.empty()) {
        logger::warn(kLogTarget,
                     fmt::format("[Gemini:Breaker] Holding model {} for {}s after {} "
                                 "recent failures. Last error: {}",
                                 model, cooldown_.count(), state.consecutive_failures, last));
    }
    // Gemini as a whole: its own count, or the last chain model held.
    if (model.empty()) {
        logger::warn(kLogTarget, fmt::format("[Gemini:Breaker] Opened for {}s after {} recent "
                                             "failures. Last error: {}",
                                             cooldown_.count(), state.consecutive_failures, last));
    } else if (!was_whole && all_models_held_until(began)) {
        // Gemini is held as a whole from now on, every model alike: they come back together
        // when it ends.
        for (const std::string& each : chain_models_)
            models_[each].open_until = began + cooldown_;
        // Written as the last free chain model becomes held. With a cooldown of 60 seconds, one
        // model held at second 0 and the other at second 50, both now end at 110. Later failures
        // during that hold find was_whole true and move only their own model's end.
        logger::warn(kLogTarget, fmt::format("[Gemini:Breaker] Opened for {}s after {} recent "
                                             "failures. Last error: {}",
                                             cooldown_.count(), state.consecutive_failures, last));
    }
}

// A success clears the service count, even during a cooldown, but only the named model's own
// entry; other held models stay held. With the entry gone, that model's next failure counts from
// 1.
void GeminiCircuitBreaker::record_success(std::string_view model) {
    std::lock_guard lock(mu_);
    if (state_.consecutive_failures != 0 || state_.open_until)
        state_.reset();
    if (const auto it = models_.find(model); !model.empty() && it != models_.end())
        models_.erase(it);
}

// A copy of the service state as stored. Nothing is cleared here, so an ended cooldown can still
// show its end time, and a hold that comes from the chain models does not appear in it.
GeminiCircuitBreakerState GeminiCircuitBreaker::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

GeminiCircuitBreakerState GeminiCircuitBreaker::model_snapshot(std::string_view model) const {
    std::lock_guard lock(mu_);
    const auto it = models_.find(model);
    return it == models_.end() ? GeminiCircuitBreakerState{} : it->second;
}

void GeminiCircuitBreaker::set_chain_models(std::vector<std::string> models) {
    std::lock_guard lock(mu_);
    chain_models_ = std::move(models);
}

void GeminiCircuitBreaker::reset() {
    std::lock_guard lock(mu_);
    state_.reset();
    models_.clear();
}

// End times already stored came from the previous clock and are compared with the new one from
// here on.
void GeminiCircuitBreaker::set_clock(const MonotonicClock& clock) {
    std::lock_guard lock(mu_);
    clock_ = &clock;
}

// Applies to holds set from now on; one already running keeps its end time.
void GeminiCircuitBreaker::set_cooldown(std::chrono::seconds cooldown) {
    std::lock_guard lock(mu_);
    cooldown_ = cooldown;
}

// Accepts plain decimal digits from 1 up to kCooldown's seconds, so the variable can shorten the
// cooldown but not lengthen it. A sign, a space or a unit gives no value.
std::optional<std::chrono::seconds> cooldown_from_environment(const char* value) {
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::uint64_t secs = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        // The size test comes before the multiplication, so a long run of digits stops early
        // instead of overflowing secs.
        if (*c < '0' || *c > '9' || secs > static_cast<std::uint64_t>(kCooldown.count()))
            return std::nullopt;
        secs = secs * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (secs < 1 || secs > static_cast<std::uint64_t>(kCooldown.count()))
        return std::nullopt;
    return std::chrono::seconds(secs);
}

// The first call builds the breaker and installs its hold check, so the chains learn of its holds
// only from then on. A function-local static is initialised once even if several threads arrive
// together.
GeminiCircuitBreaker& gemini_circuit_breaker() {
    // Never destroyed: runs still ending at exit may ask it.
    static GeminiCircuitBreaker* breaker = [] {
        auto* made = new GeminiCircuitBreaker();
        if (auto shorter = cooldown_from_environment(std::getenv(kCooldownVariable.data())))
            made->set_cooldown(*shorter);
        // Gemini as a whole is held once every model any feature's chain may ask is.
        std::vector<std::string> chain_models;
        for (const models::ModelChain chain :
             {models::ModelChain(models::refine::MODEL_CHAIN),
              models::ModelChain(models::translate::MODEL_CHAIN),
              models::ModelChain(models::transcript::MODEL_CHAIN),
              models::ModelChain(models::pre_analysis::MODEL_CHAIN)}) {
            for (std::string& id : models::model_ids(chain))
                if (std::find(chain_models.begin(), chain_models.end(), id) == chain_models.end())
                    chain_models.push_back(std::move(id));
        }
        made->set_chain_models(std::move(chain_models));
        // The chains skip a held model as they skip a gone one.
        services::gemini::model_availability().set_hold_check(
            [made](std::string_view model) { return made->model_hold(model); });
        return made;
    }();
    return *breaker;
}

// Goes before a request, whose outcome then goes to record_gemini_failure or record_gemini_success
// under the same model name, so that a success clears the entry the failures filled.
Result<void> ensure_gemini_available(std::string_view operation, std::string_view model) {
    return gemini_circuit_breaker().ensure_available(operation, model);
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

void record_gemini_failure(const Error& error, std::string_view model) {
    gemini_circuit_breaker().record_failure(error, model);
}

void record_gemini_success(std::string_view model) {
    gemini_circuit_breaker().record_success(model);
}

}  // namespace tarnwick::commands::gemini_circuit_breaker
