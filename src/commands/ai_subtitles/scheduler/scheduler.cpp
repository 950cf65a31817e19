#include "commands/ai_subtitles/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/scheduler/end_retry.h"
#include "commands/ai_subtitles/scheduler/orphan_recovery.h"
#include "commands/ai_subtitles/scheduler/subtask_launcher.h"
#include "commands/ai_subtitles/store/active_subtasks.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/unstored_ends.h"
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

Result<ApiResponse> run_pass(core::EventSink* window, const utils::Clock& clock) {
    auto manager = AiSubtitlesManager::from_db(window, clock);
    if (!manager)
        return fail(manager.error().message);

    // Ends that could not be stored when their runs ended: the database may take them now.
    store_and_announce_unstored_ends(*manager);

    std::vector<std::string> started;
    // A quitting process claims nothing: a claimed subtask would only be stopped again.
    while (!active_subtasks().quitting()) {
        auto next = manager->claim_next_pending_subtask();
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

    if (started.empty()) {
        logger::debug(kTarget, "[Sub:Pool] No schedulable pending tasks");
        return ApiResponse::ok(utils::OrderedJson("No schedulable pending subtasks"));
    }
    std::string text = "Started processing subtasks: ";
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (i > 0)
            text += ',';
        text += started[i];
    }
    return ApiResponse::ok(utils::OrderedJson(std::move(text)));
}

}  // namespace

Result<ApiResponse> run_ai_scheduler(core::EventSink* window, const utils::Clock& clock) {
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

Result<ApiResponse> start_ai_scheduler(core::EventSink* window) {
    return run_ai_scheduler(window);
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

}  // namespace tarnwick::commands::ai_subtitles
