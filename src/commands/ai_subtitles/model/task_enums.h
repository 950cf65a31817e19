#pragma once

// The vocabulary of the task model: what a group's source is, what kind of work a subtask
// does, and the life states of subtasks and groups. Names are used alike in JSON, in the
// database columns and in event payloads.

#include <string_view>

#include "commands/ai_subtitles/model/enum_text.h"

namespace tarnwick::commands::ai_subtitles {

enum class SourceType { Media, Subtitle, SubtitleBurn };
enum class SubTaskType { Transcribe, Refine, TranscribeWithRefine, Transcript, Translate, BurnIn };
enum class SubTaskStatus { Pending, Processing, Completed, Failed, Skipped, Cancelled };
enum class TaskGroupStatus { Queued, Processing, Completed, Partial, Failed, Cancelled };

inline constexpr std::string_view kSourceTypeTexts[] = {"media", "subtitle", "subtitle_burn"};
inline constexpr std::string_view kSubTaskTypeTexts[] = {
    "transcribe", "refine", "transcribe_with_refine", "transcript", "translate", "burn_in"};
inline constexpr std::string_view kSubTaskStatusTexts[] = {"pending", "processing", "completed",
                                                           "failed",  "skipped",    "cancelled"};
inline constexpr std::string_view kTaskGroupStatusTexts[] = {"queued",  "processing", "completed",
                                                             "partial", "failed",     "cancelled"};

}  // namespace tarnwick::commands::ai_subtitles

namespace tarnwick::utils {

template <>
struct EnumTexts<commands::ai_subtitles::SourceType> {
    static constexpr EnumNames names{"enum SourceType", commands::ai_subtitles::kSourceTypeTexts};
};
template <>
struct EnumTexts<commands::ai_subtitles::SubTaskType> {
    static constexpr EnumNames names{"enum SubTaskType", commands::ai_subtitles::kSubTaskTypeTexts};
};
template <>
struct EnumTexts<commands::ai_subtitles::SubTaskStatus> {
    static constexpr EnumNames names{"enum SubTaskStatus",
                                     commands::ai_subtitles::kSubTaskStatusTexts};
};
template <>
struct EnumTexts<commands::ai_subtitles::TaskGroupStatus> {
    static constexpr EnumNames names{"enum TaskGroupStatus",
                                     commands::ai_subtitles::kTaskGroupStatusTexts};
};

}  // namespace tarnwick::utils

namespace tarnwick::commands::ai_subtitles {

// How log lines name a kind of work: "Transcribe", "TranscribeWithRefine", "BurnIn", ...
// (the started event sends it lower-cased). Never accepted where a name is read.
std::string_view display_name(SubTaskType type);

}  // namespace tarnwick::commands::ai_subtitles
