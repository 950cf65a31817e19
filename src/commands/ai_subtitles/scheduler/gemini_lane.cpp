#include "commands/ai_subtitles/scheduler/gemini_lane.h"

#include <chrono>
#include <string>

#include "commands/ai_subtitles/log_names.h"
#include "commands/ai_subtitles/scheduler/scheduler.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/run_lanes.h"
#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Every end and every cancel wakes the wait; this only bounds a wake that was missed.
constexpr std::chrono::milliseconds kRecheck{1000};

// No run but those waiting holds the Gemini lane. A database that cannot tell lets the run go
// on: a lane shared for a while costs less than a run stuck for good.
bool gemini_lane_free() {
    auto manager = AiSubtitlesManager::from_db(nullptr);
    if (!manager)
        return true;
    auto usage = manager->processing_resource_usage(false);
    if (!usage) {
        logger::warn(kTarget, "[Sub:Pool] " + usage.error().message);
        return true;
    }
    const auto gemini = usage->find(SchedulerResource::Gemini);
    return gemini == usage->end() || gemini->second == 0;
}

}  // namespace

bool take_gemini_lane(core::EventSink* window, const SubTask& subtask,
                      const std::function<bool()>& cancelled, const std::function<void()>& waits) {
    if (scheduler_resources_for_subtask(subtask).size() < 2)
        return true;
    RunLanes& lanes = run_lanes();
    auto claim = lanes.claim_lock();
    lanes.start_waiting(subtask.id);
    bool told = false;
    bool speech_freed = false;
    for (;;) {
        const std::uint64_t seen = lanes.wakes();
        if (cancelled && cancelled()) {
            lanes.forget(subtask.id);
            return false;
        }
        if (lanes.first_waiting(subtask.id) && gemini_lane_free()) {
            lanes.hold_gemini(subtask.id);
            claim.unlock();
            if (!speech_freed)
                emit_scheduler_check(window, utils::OrderedJson::object());
            return true;
        }
        if (!speech_freed) {
            // Outside the claim lock: the pass it starts claims under it.
            claim.unlock();
            emit_scheduler_check(window, utils::OrderedJson::object());
            speech_freed = true;
            claim.lock();
            continue;
        }
        if (!told && waits) {
            told = true;
            claim.unlock();
            logger::info(kTarget, "[Sub:Pool] Subtask " + std::string(short_id(subtask.id)) +
                                      " waits for resource lane(s): gemini");
            waits();
            claim.lock();
            continue;
        }
        lanes.wait(claim, seen, kRecheck);
    }
}

}  // namespace tarnwick::commands::ai_subtitles
