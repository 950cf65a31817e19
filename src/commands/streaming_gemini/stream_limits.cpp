/*
 * Enforces time and size limits on a transfer through state shared by the cancel check and the
 * watched stream. watch records the time of each event, the cancel check compares it with the
 * clock and notes which limit was passed, and watch then replaces the resulting transport error
 * with a timeout. Both closures hold the shared state, so they may outlive the StreamLimits
 * object.
 */
#include "commands/streaming_gemini/stream_limits.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "services/gemini/gemini_calls.h"

namespace tarnwick::commands::streaming_gemini {

namespace {

using SteadyClock = std::chrono::steady_clock;

enum Stop : int { kRunning = 0, kNoProgress, kTotal };

std::int64_t ticks(SteadyClock::time_point t) {
    return t.time_since_epoch().count();
}

}  // namespace

struct StreamLimits::State {
    StreamLimitSettings settings{};
    SteadyClock::time_point started = SteadyClock::now();
    // Initialised from `started`, so it must stay declared after it.
    std::atomic<std::int64_t> last_progress{ticks(started)};
    std::atomic<int> stop{kRunning};

    bool past_a_limit() {
        // The first limit passed is final: later calls neither clear it nor change it, so the
        // reason read by stopped() is stable.
        if (stop.load() != kRunning)
            return true;
        const auto now = SteadyClock::now();
        const SteadyClock::time_point progress{SteadyClock::duration(last_progress.load())};
        // If both limits have passed by the time of the check, the total limit is the one
        // reported.
        if (now - started >= settings.total)
            stop = kTotal;
        else if (now - progress >= settings.no_progress)
            stop = kNoProgress;
        return stop.load() != kRunning;
    }
};

StreamLimits::StreamLimits(StreamLimitSettings settings) : state_(std::make_shared<State>()) {
    state_->settings = settings;
}

platform::CancelCheck StreamLimits::cancel_check(platform::CancelCheck user) const {
    return [user = std::move(user), state = state_] {
        // A stop by the user leaves `stop` at kRunning, so stopped() gives nothing and the
        // cancellation is not turned into a timeout.
        if (user && user())
            return true;
        return state->past_a_limit();
    };
}

std::optional<Error> StreamLimits::stopped() const {
    // A timeout, so that it is retried and counted like the transport's own.
    switch (state_->stop.load()) {
        case kNoProgress:
            return Error(services::gemini::no_progress_text(state_->settings.no_progress),
                         ErrorKind::unavailable);
        case kTotal:
            return Error("timed out: the answer did not end within " +
                             services::gemini::limit_text(state_->settings.total),
                         ErrorKind::unavailable);
        default:
            return std::nullopt;
    }
}

EventStream StreamLimits::watch(EventStream events) const {
    // Taken before `events` is moved into the closure and set on the wrapper, so the skipped count
    // still reaches the consumer.
    EventStream::SkipTally tally = events.skip_tally();
    EventStream watched([events = std::move(events), limits = *this,
                         text = std::size_t{0}]() mutable -> std::optional<StreamItem> {
        std::optional<StreamItem> item = events.next();
        if (!item)
            return item;
        if (!item->has_value()) {
            if (auto why = limits.stopped())
                return StreamItem(std::unexpected(StreamError::stream_interrupted(*why)));
            return item;
        }
        text += (*item)->text.size();
        // The bound is on the sum of text bytes over all events; reaching it exactly is allowed.
        if (text > limits.state_->settings.max_text_bytes) {
            return StreamItem(std::unexpected(StreamError::stream_interrupted(
                Error("the answer is longer than the request allows", ErrorKind::bad_answer))));
        }
        // Only a parsed event gets here, so comment lines that keep the connection busy do not
        // postpone the no-progress limit.
        limits.state_->last_progress = ticks(SteadyClock::now());
        return item;
    });
    watched.set_skip_tally(std::move(tally));
    return watched;
}

}  // namespace tarnwick::commands::streaming_gemini
