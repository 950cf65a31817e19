#pragma once

// The resource lanes of the scheduler. Each lane admits one processing subtask at a time across
// all groups, so a speech job, a Gemini job and an ffmpeg job can run side by side while two
// jobs of one kind never compete for the same service or the same CPU.

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/ai_subtitles/model/task_records.h"

namespace tarnwick::commands::ai_subtitles {

// In list order; the lane's log name is scheduler_resource_name.
enum class SchedulerResource { Speech, Gemini, LocalMedia };

// "speech", "gemini", "local_media".
std::string_view scheduler_resource_name(SchedulerResource resource);

// Lane -> number of processing subtasks that hold it. A lane without an entry is free.
using SchedulerResourceUsage = std::map<SchedulerResource, std::size_t>;

// transcribe: speech; refine, transcript, translate: gemini; burn_in: local_media;
// transcribe_with_refine: speech and gemini, or speech alone when its options are of its own
// kind with refinement_mode exactly "none", glossary_mode exactly "off" and speakers off.
std::vector<SchedulerResource> scheduler_resources_for_subtask(const SubTask& subtask);

// The lane names joined with "," in list order.
std::string format_scheduler_resources(std::span<const SchedulerResource> resources);

// True when no lane of the list has a non-zero count in the usage.
bool scheduler_resources_available(std::span<const SchedulerResource> resources,
                                   const SchedulerResourceUsage& usage);

}  // namespace tarnwick::commands::ai_subtitles
