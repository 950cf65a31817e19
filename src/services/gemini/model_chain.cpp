/*
 * Runs a request over a list of models in order, retrying one or moving on to the next, until one
 * answers, the chain stops or the list ends. run_chain consults the shared ModelAvailability
 * before each model and records gone models and used-up daily quotas in it, so later chains can
 * skip them without a request. policy_step and retry_wait judge each failure, and
 * unavailable_models_error folds the failures into one error when every model was gone or out of
 * its daily quota.
 */
#include "services/gemini/model_chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "logger/log.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/quota_reset.h"

namespace tarnwick::services::gemini {

namespace {

// A cancel is seen within this during any wait of the chain.
constexpr std::chrono::milliseconds kWaitSlice{2000};
constexpr std::string_view kChainLabel = "[Gemini:Chain]";

bool has(const std::vector<ErrorKind>& kinds, ErrorKind kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A per-minute limit has the same kind, so the scope must be checked: only a used-up day rules the
// model out for later requests.
bool is_daily_quota(const Error& error) {
    return error.is(ErrorKind::rate_limited) && error.service.quota == QuotaScope::per_day;
}

Error cancelled_error() {
    return Error(std::string(kChainCancelled), ErrorKind::cancelled);
}

// Two names read "a and b", three read "a, b and c"; an empty list gives empty text.
std::string join_models(const std::vector<std::string>& models) {
    std::string out;
    for (std::size_t i = 0; i < models.size(); ++i) {
        if (i > 0)
            out += i + 1 == models.size() ? " and " : ", ";
        out += models[i];
    }
    return out;
}

}  // namespace

void ModelAvailability::mark_gone(std::string_view model) {
    const std::lock_guard lock(mutex_);
    gone_.emplace(model);
}

// Returns the time left until the reset, rounded up so that waiting that long does not end short
// of it. Marking a model again replaces its reset time.
std::chrono::milliseconds ModelAvailability::mark_daily_quota_used(std::string_view model) {
    const std::lock_guard lock(mutex_);
    const auto at = now();
    const auto reset = daily_quota_reset(at);
    daily_used_.insert_or_assign(std::string(model), reset);
    return std::chrono::ceil<std::chrono::milliseconds>(reset - at);
}

// Does not take mutex_ itself; mark_daily_quota_used and refusal already hold it when they call
// this to read clock_.
std::chrono::system_clock::time_point ModelAvailability::now() const {
    return (clock_ != nullptr ? *clock_ : utils::system_clock()).now();
}

// Only the pointer is kept, so the clock must outlive its use here; null brings back the system
// clock.
void ModelAvailability::set_clock(const utils::Clock* clock) {
    const std::lock_guard lock(mutex_);
    clock_ = clock;
}

Error daily_quota_error(std::string text, std::chrono::system_clock::time_point reset,
                        std::chrono::system_clock::time_point now) {
    ServiceDetail detail;
    detail.provider = std::string(kProvider);
    detail.http_status = 429;
    detail.quota = QuotaScope::per_day;
    detail.reason = std::string(kDailyQuotaUsedUp);
    // A reset that has already passed gives a wait of zero, not a negative one.
    detail.retry_delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(reset - now),
                                  std::chrono::milliseconds(0));
    return Error(std::move(text), ErrorKind::rate_limited, std::move(detail));
}

// The first match answers: gone, then daily quota, then the hold check. A gone mark has no expiry
// and lasts until reset(), while a daily mark is erased here by the first lookup at or after its
// reset time.
std::optional<Error> ModelAvailability::refusal(std::string_view model) const {
    const std::lock_guard lock(mutex_);
    if (gone_.contains(model)) {
        ServiceDetail detail;
        detail.provider = std::string(kProvider);
        detail.reason = std::string(kModelGone);
        return Error(model_gone_text(model), ErrorKind::model_unavailable, std::move(detail));
    }
    if (const auto used = daily_used_.find(model); used != daily_used_.end()) {
        const auto at = now();
        if (at < used->second)
            return daily_quota_error(daily_quota_text(model), used->second, at);
        daily_used_.erase(used);
    }
    // mutex_ is still held during this call, so other threads asking about any model wait until
    // the check returns.
    if (hold_check_)
        return hold_check_(model);
    return std::nullopt;
}

void ModelAvailability::set_hold_check(HoldCheck check) {
    const std::lock_guard lock(mutex_);
    hold_check_ = std::move(check);
}

// Forgets what was learned about the models but leaves the clock and the hold check in place.
void ModelAvailability::reset() {
    const std::lock_guard lock(mutex_);
    gone_.clear();
    daily_used_.clear();
}

// One instance for the whole process, made on first use, so what one chain learns is seen by the
// others.
ModelAvailability& model_availability() {
    static ModelAvailability availability;
    return availability;
}

std::string model_gone_text(std::string_view model) {
    return fmt::format("Gemini model {} is not available", model);
}

std::string daily_quota_text(std::string_view model) {
    return fmt::format("The daily quota of Gemini model {} is used up", model);
}

// Gives nothing as soon as one failure is of another sort, so that the caller's own last error
// stands. With A gone and B and C out of quota, the text is "The daily quota of Gemini models B
// and C is used up; Gemini model A is not available", and the kind is rate_limited.
std::optional<Error> unavailable_models_error(std::span<const ModelFailure> failures) {
    if (failures.empty())
        return std::nullopt;
    std::vector<std::string> gone;
    std::vector<std::string> used_up;
    // The chain is whole again when the last of its used-up days resets.
    std::optional<std::chrono::milliseconds> until_reset;
    for (const ModelFailure& f : failures) {
        if (f.error.is(ErrorKind::model_unavailable)) {
            gone.push_back(f.model);
        } else if (is_daily_quota(f.error)) {
            used_up.push_back(f.model);
            if (const auto wait = f.error.service.retry_delay;
                wait && (!until_reset || *wait > *until_reset))
                until_reset = wait;
        } else {
            return std::nullopt;
        }
    }
    std::string text;
    if (!used_up.empty())
        text = fmt::format("The daily quota of Gemini {} {} is used up",
                           used_up.size() == 1 ? "model" : "models", join_models(used_up));
    if (!gone.empty()) {
        if (!text.empty())
            text += "; ";
        text += gone.size() == 1
                    ? fmt::format("Gemini model {} is not available", gone.front())
                    : fmt::format("Gemini models {} are not available", join_models(gone));
    }
    // A daily quota reads as a rate limit (its text names the day); only gone models are
    // their own kind.
    Error error = used_up.empty() ? Error(std::move(text), ErrorKind::model_unavailable)
                                  : Error(std::move(text), ErrorKind::rate_limited);
    error.service.provider = std::string(kProvider);
    // Stands only when all the models are gone; one used-up quota replaces it below.
    error.service.reason = std::string(kModelGone);
    if (!used_up.empty()) {
        error.service.http_status = 429;
        error.service.quota = QuotaScope::per_day;
        error.service.reason = std::string(kDailyQuotaUsedUp);
        error.service.retry_delay = until_reset;
    }
    return error;
}

// The callbacks capture copies of these strings because they run after this function has returned.
ChainContext make_chain_context(const ChainSetup& setup) {
    std::string role(setup.model_role);
    std::string label(setup.log_label);
    std::string target(setup.log_target);
    // Capitalised for the failure line, where the role opens the sentence; the retry line uses it
    // in mid-sentence and keeps it as given.
    std::string role_capitalised = role;
    if (!role_capitalised.empty() && role_capitalised.front() >= 'a' &&
        role_capitalised.front() <= 'z')
        role_capitalised.front() = static_cast<char>(role_capitalised.front() - 'a' + 'A');
    ChainContext context;
    context.sleeper = setup.sleeper;
    context.cancelled = setup.cancelled;
    context.hold_retries = setup.hold_retries;
    // Always set, even when the setup has no handler, so run_chain leaves the logging of retries
    // to this callback and does not write its own line.
    context.on_wait = [target, label, role, told = setup.on_wait](const ChainWait& wait) {
        logger::info(target, fmt::format("{} Retrying {} model {}/{} after {}", label, role,
                                         wait.attempt, wait.attempts, wait_text(wait.delay)));
        if (told)
            told(wait);
    };
    context.on_wait_over = setup.on_wait_over;
    context.on_model_failed = [target, label,
                               role = std::move(role_capitalised)](const ModelFailure& failed) {
        logger::warn(target,
                     fmt::format("{} {} model failed after {} {}", label, role, failed.attempts,
                                 failed.attempts == 1 ? "attempt" : "attempts"));
    };
    context.log_target = setup.log_target;
    context.log_label = setup.log_label;
    return context;
}

std::string rate_limit_wait_message(std::string_view progress_message,
                                    std::chrono::system_clock::time_point resume_at) {
    return fmt::format("{} - Gemini asked to wait; resuming at {}", progress_message,
                       utils::local_time_of_day(resume_at));
}

utils::Notice rate_limit_wait_notice(std::string_view model,
                                     std::chrono::system_clock::time_point resume_at) {
    utils::Notice notice{std::string(kRateLimitWaitCode)};
    notice.params["model"] = std::string(model);
    notice.params["time"] = utils::local_time_of_day(resume_at);
    return notice;
}

// Whole seconds lose the decimal: 38000 ms reads "38s" and 1500 ms reads "1.5s".
std::string wait_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0)
        return fmt::format("{}s", wait.count() / 1000);
    return fmt::format("{:.1f}s", static_cast<double>(wait.count()) / 1000.0);
}

std::vector<ModelFailure> ChainFailure::asked() const {
    std::vector<ModelFailure> out;
    for (const ModelFailure& f : failures)
        if (!f.skipped)
            out.push_back(f);
    return out;
}

// A delay named by the service replaces the backoff for rate-limited and unavailable errors, held
// between zero and max_service_wait. A daily quota is excepted, since its delay runs to the reset.
// service_asked may be null; otherwise it is written on every path.
std::chrono::milliseconds retry_wait(const ChainPolicy& policy, const Error& error,
                                     std::uint32_t attempt, bool* service_asked) {
    if (service_asked != nullptr)
        *service_asked = false;
    if (error.service.retry_delay &&
        (error.is(ErrorKind::rate_limited) || error.is(ErrorKind::unavailable)) &&
        error.service.quota != QuotaScope::per_day) {
        if (service_asked != nullptr)
            *service_asked = true;
        return std::clamp(*error.service.retry_delay, std::chrono::milliseconds(0),
                          policy.max_service_wait);
    }
    // attempt is the one about to start, so attempt 2 is the first retry and takes the plain first
    // backoff. With 1000 ms, a factor of 2 and a cap of 5000 ms, attempts 2 to 5 wait 1000, 2000,
    // 4000 and 5000 ms. The test on attempt keeps the unsigned subtraction from wrapping, and
    // capping before the cast keeps a huge power out of the integer.
    const double factor = std::pow(policy.backoff_factor, attempt >= 2 ? attempt - 2 : 0);
    const double ms = static_cast<double>(policy.first_backoff.count()) * factor;
    const double capped = std::min(ms, static_cast<double>(policy.max_backoff.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

// Gone models and used-up days are settled before the policy's lists, so listing rate_limited as a
// retry kind does not retry a daily quota. A kind in both lists is retried, and one in neither
// stops the chain.
Step policy_step(const ChainPolicy& policy, const Error& error) {
    if (error.is(ErrorKind::model_unavailable) || is_daily_quota(error))
        return Step::next_model;
    if (has(policy.retry_kinds, error.kind))
        return Step::retry;
    if (has(policy.next_model_kinds, error.kind))
        return Step::next_model;
    return Step::stop;
}

namespace detail {

// Returns nothing on success. Otherwise last is the error that sums up the chain, and stopped
// tells an early end from running out of models. once reports only a bool, so the answer itself
// has to be kept by the function passed in.
std::optional<ChainFailure> run_chain(
    std::span<const std::string> models, const ChainPolicy& policy, const ChainContext& context,
    const std::function<Attempt<bool>(const std::string& model, std::uint32_t attempt)>& once) {
    utils::Sleeper& sleeper = context.sleeper != nullptr ? *context.sleeper : utils::real_sleeper();
    const auto cancelled = [&] { return context.cancelled && context.cancelled(); };
    ChainFailure failure;
    // Moves failure out, so each use must return at once. Failures gathered so far go along with
    // it, but the cancel takes the place of last.
    const auto end_cancelled = [&] {
        failure.last = cancelled_error();
        failure.stopped = true;
        return std::optional<ChainFailure>(std::move(failure));
    };

    bool asked_any = false;
    for (const std::string& model : models) {
        if (auto refused = model_availability().refusal(model)) {
            logger::info(context.log_target, fmt::format("{} Skipping model {}: {}", kChainLabel,
                                                         model, refused->text()));
            // A refusal without a request counts as the last error only until some model has been
            // asked; after that, the error of a real request is not hidden by a skip.
            if (!asked_any)
                failure.last = *refused;
            failure.failures.push_back({model, std::move(*refused), true});
            continue;
        }
        // At least one attempt, because with zero the model would be passed over without leaving
        // any failure behind.
        const std::uint32_t attempts = std::max<std::uint32_t>(policy.attempts_per_model, 1);
        for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
            if (cancelled())
                return end_cancelled();
            if (attempt >= 2) {
                bool asked = false;
                // failure.last belongs to this same model here: a second attempt is reached only
                // through the retry branch below, which has just stored it.
                const auto wait = retry_wait(policy, failure.last, attempt, &asked);
                if (context.on_wait)
                    context.on_wait(ChainWait{wait, asked, model, attempt, attempts});
                else
                    logger::info(
                        context.log_target,
                        fmt::format("{} Retrying model {} (attempt {}/{}) after {}{}",
                                    context.log_label, model, attempt, attempts, wait_text(wait),
                                    asked ? ", as the service asked" : ""));
                if (!utils::sleep_in_slices(sleeper, wait, cancelled, kWaitSlice))
                    return end_cancelled();
                // Reached only after a complete wait; a cancel during it has already returned,
                // without this call.
                if (context.on_wait && context.on_wait_over)
                    context.on_wait_over();
            }
            asked_any = true;
            Attempt<bool> got = once(model, attempt);
            if (got.result)
                return std::nullopt;
            Error error = std::move(got.result.error());
            // A cancel outranks whatever error came back, so an aborted request neither marks the
            // model nor joins the failures.
            if (error.is(ErrorKind::cancelled) || cancelled())
                return end_cancelled();
            // The step chosen by the attempt itself comes before the policy's, but the checks
            // below can still overrule it.
            Step step = got.step.value_or(policy_step(policy, error));
            // A key the service refused is refused by every model: nothing more is asked.
            if (is_refused_key(error))
                step = Step::stop;
            // Recorded whatever step was chosen, and even a stop becomes next_model, since this
            // failure says nothing about the other models.
            if (error.is(ErrorKind::model_unavailable)) {
                model_availability().mark_gone(model);
                step = Step::next_model;
            } else if (is_daily_quota(error)) {
                // The day's quota resets at the service's own time, whatever wait it named.
                error.service.retry_delay = model_availability().mark_daily_quota_used(model);
                step = Step::next_model;
            }
            // Tested before the cooldown and the attempt count, so held retries end the chain
            // instead of passing it to the next model.
            if (step == Step::retry && context.hold_retries && context.hold_retries())
                step = Step::stop;
            // A model whose own cooldown this failure opened is left for the next at once.
            if (step == Step::retry && model_availability().refusal(model))
                step = Step::next_model;
            // No attempt is left to retry with. Turning the step into next_model or stop here
            // makes sure that the model's final error is recorded below.
            if (step == Step::retry && attempt == attempts)
                step = policy.next_model_after_retries ? Step::next_model : Step::stop;
            failure.last = error;
            if (step == Step::retry)
                continue;
            // Only a model's final error joins the list, with the number of attempts it took;
            // errors that led to a retry live in last until the next one replaces them.
            failure.failures.push_back({model, std::move(error), false, attempt});
            if (step == Step::stop) {
                failure.stopped = true;
                return failure;
            }
            if (context.on_model_failed)
                context.on_model_failed(failure.failures.back());
            break;
        }
    }
    // Skipped models count as well, so a chain refused entirely without a request still gets the
    // joined message. A chain that stopped early has returned above and keeps its own error.
    if (auto all_unavailable = unavailable_models_error(failure.failures))
        failure.last = std::move(*all_unavailable);
    return failure;
}

}  // namespace detail

}  // namespace tarnwick::services::gemini
