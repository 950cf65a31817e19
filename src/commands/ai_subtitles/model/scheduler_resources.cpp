/*
 * Maps a subtask to the lanes it occupies and tests those lanes against current usage. The test
 * reserves nothing: whoever starts a subtask has to count its lanes in the usage map itself.
 */
#include "commands/ai_subtitles/model/scheduler_resources.h"

#include "commands/ai_subtitles/model/subtask_plan.h"

namespace tarnwick::commands::ai_subtitles {

std::string_view scheduler_resource_name(SchedulerResource resource) {
    switch (resource) {
        case SchedulerResource::Speech:
            return "speech";
        case SchedulerResource::Gemini:
            return "gemini";
        case SchedulerResource::LocalMedia:
            return "local_media";
    }
    // Reached for a value outside the enumeration. Without a default case, compilers can warn
    // about a lane that has no name yet.
    return "unknown";
}

std::vector<SchedulerResource> scheduler_resources_for_subtask(const SubTask& subtask) {
    switch (subtask.task_type) {
        case SubTaskType::Transcribe:
            return {SchedulerResource::Speech};
        case SubTaskType::Refine:
        case SubTaskType::Transcript:
        case SubTaskType::Translate:
            return {SchedulerResource::Gemini};
        case SubTaskType::TranscribeWithRefine:
            // A run without any Gemini step need not wait for (or block) the gemini lane.
            if (!subtask_needs_gemini(subtask))
                return {SchedulerResource::Speech};
            return {SchedulerResource::Speech, SchedulerResource::Gemini};
        case SubTaskType::BurnIn:
            return {SchedulerResource::LocalMedia};
    }
    // An empty list counts as available in scheduler_resources_available, so it would hold nothing
    // back.
    return {};
}

std::string format_scheduler_resources(std::span<const SchedulerResource> resources) {
    std::string out;
    for (const SchedulerResource r : resources) {
        // Testing out for emptiness works as a first-item check because no lane name is empty.
        if (!out.empty())
            out += ',';
        out += scheduler_resource_name(r);
    }
    return out;
}

bool scheduler_resources_available(std::span<const SchedulerResource> resources,
                                   const SchedulerResourceUsage& usage) {
    for (const SchedulerResource r : resources) {
        // With Speech at 1 and Gemini at 0, a translate subtask may start but one needing both
        // lanes may not.
        auto it = usage.find(r);
        if (it != usage.end() && it->second > 0)
            return false;
    }
    return true;
}

}  // namespace tarnwick::commands::ai_subtitles
