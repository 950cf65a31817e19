#pragma once

// Where a group's output files go: the folder chosen for the group, else the folder beside
// the source file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/model/task_records.h"

namespace tarnwick::commands::ai_subtitles {

// The metadata's output_dir without surrounding Unicode white space; absent when there is no
// metadata, no output_dir, or nothing but white space.
std::optional<std::string> output_dir_from_metadata(const std::optional<TaskGroupMetadata>& meta);

// The source path without its last component. A bare file name gives the empty path (the
// callers' file operations resolve it against the working directory); a path with no parent
// at all (empty, or a root) gives ".". Touches no file.
std::filesystem::path default_output_dir_for_source(std::string_view source_path);

}  // namespace tarnwick::commands::ai_subtitles
