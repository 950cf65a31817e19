#include "commands/ai_subtitles/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/scheduler/subtask_launcher.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "logger/log.h"
#include "platform/background_tasks.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Guards nothing but the pass itself: two passes reading the same lane usage would both claim.
std::mutex& scheduler_lock() {
    static auto* mu = new std::mutex();
    return *mu;
}

struct SchedulerActivity {
    std::atomic<std::size_t> active{0};  // triggered, not yet ended
    std::atomic<std::size_t> inside{0};  // holding the lock
    std::atomic<std::size_t> max_inside{0};
};

SchedulerActivity& activity() {
    static auto* a = new SchedulerActivity();
    return *a;
}

class ActivePass {
  public:
    ActivePass() { activity().active.fetch_add(1); }
    ~ActivePass() { activity().active.fetch_sub(1); }
    ActivePass(const ActivePass&) = delete;
    ActivePass& operator=(const ActivePass&) = delete;
};

class InsidePass {
  public:
    InsidePass() {
        const std::size_t now = activity().inside.fetch_add(1) + 1;
        std::size_t seen = activity().max_inside.load();
        while (now > seen && !activity().max_inside.compare_exchange_weak(seen, now)) {
        }
    }
    ~InsidePass() { activity().inside.fetch_sub(1); }
    InsidePass(const InsidePass&) = delete;
    InsidePass& operator=(const InsidePass&) = delete;
};

std::string type_name(const SubTask& s) {
    return std::string(display_name(s.task_type));
}

// A claimed subtask that will not run goes back to pending with its previous start time, so it
// does not hold its lanes until the next start of the application.
void return_to_pending(const AiSubtitlesManager& manager, const SubTask& claimed) {
    active_subtasks().release_claim(claimed.id);
    if (auto done = manager.return_to_pending(claimed.id, claimed.started_at); !done) {
        logger::error(kTarget, "[Sub:Pool] Failed to return subtask " +
                                   std::string(short_id(claimed.id)) +
                                   " to pending: " + done.error().message);
    }
}

// Work left waiting for the Gemini cooldown starts when it ends, and the page is told when.
void wake_after_cooldown(const AiSubtitlesManager& manager) {
    const auto left = gemini_circuit_breaker::gemini_cooldown_remaining_secs();
    if (!left)
        return;
    // The seconds left are whole (a fraction dropped): one more is always past the end.
    arm_cooldown_wake(manager.window(), std::chrono::seconds(*left + 1));
    manager.emit_event(kGeminiCooldownEvent, gemini_cooldown_json(manager.clock()));
}

Result<api_response::ApiResponse> run_pass(core::EventSink* window, const utils::Clock& clock) {
    auto manager = AiSubtitlesManager::from_db(window, clock);
    if (!manager)
        return fail(manager.error().message);

    // Ends that could not be stored when their runs ended: the database may take them now.
    store_and_announce_unstored_ends(*manager);

    std::vector<std::string> started;
    bool cooldown_waits = false;
    // A quitting process claims nothing: a claimed subtask would only be stopped again.
    while (!active_subtasks().quitting()) {
        auto next = manager->claim_next_pending_subtask(&cooldown_waits);
        if (!next)
            return fail(next.error().message);
        if (!next->has_value())
            break;
        SubTask& claimed = **next;
        const std::string prefix(short_id(claimed.id));
        logger::info(kTarget,
                     "[Sub:Pool] Starting " + type_name(claimed) + " task | Subtask: " + prefix);
        logger::info(kTarget,
                     "[Sub:Pool] Dispatching " + type_name(claimed) + " subtask " + prefix +
                         " on resource lane(s): " +
                         format_scheduler_resources(scheduler_resources_for_subtask(claimed)));
        // The claim stored the group's "processing" with it, so a cancel that lands now finds
        // a group that follows its subtasks.
        const std::string id = claimed.id;
        const SubTask record = claimed;
        if (!launch_subtask(window, std::move(claimed))) {
            // Claiming again would find the same subtask: end the pass instead of looping.
            return_to_pending(*manager, record);
            logger::error(kTarget, "[Sub:Pool] Failed to launch subtask " + prefix);
            return fail("Failed to launch subtask: " + id);
        }
        started.push_back(id);
    }

    if (cooldown_waits)
        wake_after_cooldown(*manager);

    if (started.empty()) {
        logger::debug(kTarget, "[Sub:Pool] No schedulable pending tasks");
        return api_response::ApiResponse::ok(utils::OrderedJson("No schedulable pending subtasks"));
    }
    std::string text = "Started processing subtasks: ";
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (i > 0)
            text += ',';
        text += started[i];
    }
    return api_response::ApiResponse::ok(utils::OrderedJson(std::move(text)));
}

}  // namespace

Result<api_response::ApiResponse> run_ai_scheduler(core::EventSink* window,
                                                   const utils::Clock& clock) {
    ActivePass active;
    logger::debug(kTarget, "[Sub:Pool] Checking for pending tasks");
    // Recovery cancels every processing row; a subtask claimed before it ran would be one.
    wait_for_recovery();
    std::lock_guard lock(scheduler_lock());
    InsidePass inside;
    try {
        return run_pass(window, clock);
    } catch (const std::exception& e) {
        return fail(std::string("Scheduler pass failed: ") + e.what());
    } catch (...) {
        return fail("Scheduler pass failed");
    }
}

Result<api_response::ApiResponse> start_ai_scheduler(core::EventSink* window) {
    return run_ai_scheduler(window);
}

utils::OrderedJson gemini_cooldown_json(const utils::Clock& clock) {
    utils::OrderedJson out = utils::OrderedJson::object();
    const auto left = gemini_circuit_breaker::gemini_cooldown_remaining_secs();
    if (left)
        out["resume_at"] = utils::unix_seconds(clock.now()) + static_cast<std::int64_t>(*left);
    else
        out["resume_at"] = nullptr;
    return out;
}

Result<api_response::ApiResponse> get_gemini_cooldown(const utils::Clock& clock) {
    return api_response::ApiResponse::ok(gemini_cooldown_json(clock));
}

void emit_scheduler_check(core::EventSink* window, const utils::OrderedJson& payload) {
    if (window != nullptr) {
        try {
            window->emit(kCheckNextEvent, utils::dump_json(payload));
        } catch (const std::exception& e) {
            logger::warn(kTarget, std::string("[Sub:Pool] Failed to emit scheduler check event: ") +
                                      e.what());
        } catch (...) {
            logger::warn(kTarget, "[Sub:Pool] Failed to emit scheduler check event: unknown error");
        }
    }
    // Counted from here, so the host does not leave between this call and the pass's start.
    auto pending = std::make_shared<ActivePass>();
    const bool spawned =
        platform::background_tasks().spawn("scheduler-check", [window, pending]() mutable {
            auto result = run_ai_scheduler(window);
            if (!result)
                logger::warn(kTarget, "[Sub:Pool] Follow-up scheduler check failed: " +
                                          result.error().text());
            pending.reset();
        });
    if (!spawned)
        logger::warn(kTarget, "[Sub:Pool] Follow-up scheduler check failed: no thread");
}

std::size_t scheduler_passes_active() {
    return activity().active.load();
}

bool scheduler_work_running() {
    return scheduler_passes_active() > 0 || platform::background_tasks().running() > 0;
}

std::size_t scheduler_max_concurrent_passes() {
    return activity().max_inside.load();
}

void reset_scheduler_activity() {
    activity().max_inside.store(activity().inside.load());
}

namespace {

class CooldownWake {
  public:
    void arm(core::EventSink* window, std::chrono::steady_clock::duration after) {
        std::unique_lock lock(mu_);
        const auto at = std::chrono::steady_clock::now() + after;
        if (!deadline_ || at < *deadline_)
            deadline_ = at;
        window_ = window;
        if (running_) {
            cv_.notify_all();
            return;
        }
        // A thread that fired before has returned (it cleared running_ last): joining it
        // here waits for nothing.
        if (thread_.joinable())
            thread_.join();
        try {
            running_ = true;
            thread_ = std::thread([this] { wait_and_fire(); });
        } catch (const std::exception& e) {
            running_ = false;
            deadline_.reset();
            logger::warn(kTarget, std::string("[Sub:Pool] Cooldown wake could not start: ") +
                                      e.what());
        }
    }

    std::optional<std::chrono::steady_clock::time_point> deadline() const {
        std::lock_guard lock(mu_);
        return deadline_;
    }

    void stop() {
        std::thread ending;
        {
            std::lock_guard lock(mu_);
            deadline_.reset();
            stopping_ = true;
            cv_.notify_all();
            ending = std::move(thread_);
        }
        if (ending.joinable())
            ending.join();
        std::lock_guard lock(mu_);
        stopping_ = false;
        running_ = false;
    }

  private:
    void wait_and_fire() {
        std::unique_lock lock(mu_);
        while (!stopping_ && deadline_) {
            const auto at = *deadline_;
            cv_.wait_until(lock, at, [&] { return stopping_ || !deadline_ || *deadline_ < at; });
            if (stopping_ || !deadline_ || std::chrono::steady_clock::now() < *deadline_)
                continue;
            deadline_.reset();
            core::EventSink* window = window_;
            lock.unlock();
            logger::info(kTarget, "[Sub:Pool] Gemini cooldown over; checking for waiting work");
            utils::OrderedJson payload = utils::OrderedJson::object();
            payload["reason"] = "gemini_cooldown_ended";
            emit_scheduler_check(window, payload);
            lock.lock();
        }
        running_ = false;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    core::EventSink* window_ = nullptr;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Never destroyed: a wake still waiting at exit must not meet a destroyed object.
CooldownWake& cooldown_wake() {
    static auto* wake = new CooldownWake();
    return *wake;
}

}  // namespace

void arm_cooldown_wake(core::EventSink* window, std::chrono::steady_clock::duration after) {
    cooldown_wake().arm(window, after);
}

std::optional<std::chrono::steady_clock::time_point> cooldown_wake_deadline() {
    return cooldown_wake().deadline();
}

void stop_cooldown_wake() {
    try {
        cooldown_wake().stop();
    } catch (...) {
        // A join that fails leaves the thread to the process's end.
    }
}

}  // namespace tarnwick::commands::ai_subtitles
