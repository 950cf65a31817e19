#pragma once

// Where a burned video goes: "<stem>.burned.<ext>" beside the video or in the chosen folder,
// with "(n)" or the Unix time added while the name is taken.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/subtitle_burn/burn_in_options.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kOutputFolderUnavailable =
    "Subtitle burn-in failed: output folder is unavailable";

// The pieces every candidate name is made of.
struct OutputName {
    std::filesystem::path folder;  // empty for a bare video name: the current folder
    std::string stem;              // "video" when the video's stem is missing or not UTF-8
    std::string extension;         // by the container

    bool operator==(const OutputName&) const = default;
};

// The folder is the trimmed `output_dir` when it holds more than blanks, else the video's
// parent. A long stem is cut at a character boundary so every candidate name fits
// (engine::fit_output_stem).
OutputName default_output_name(const std::string& video_path, BurnInContainer container,
                               const std::optional<std::string>& output_dir);

// "<stem>.burned.<ext>", then "<stem>.burned(n).<ext>" for n up to 999, then
// "<stem>.burned.<unix seconds>.<ext>" unchecked; any entry, a folder too, takes a name.
std::string make_default_output_path(const std::string& video_path, BurnInContainer container,
                                     const std::optional<std::string>& output_dir);

// Whole seconds since the Unix epoch, by the system clock.
std::int64_t current_unix_seconds();

// A hidden name in the output folder for the video while it is rendered, ending in the
// container's extension (ffmpeg picks the format by it). Unique within this process.
std::filesystem::path rendering_path(const OutputName& name);

// Moves the finished video `finished` (in the output folder) onto the first free name of
// the same list, with a move that never replaces: a name taken meanwhile gives way to the
// next, and the Unix-time name gets "(n)" after the seconds while taken. So nothing is ever
// overwritten and a final name only ever holds a whole video. The path it now has, or
// kOutputFolderUnavailable.
Result<std::string> publish_output(const std::filesystem::path& finished, const OutputName& name,
                                   std::int64_t unix_seconds);

}  // namespace tarnwick::commands::subtitle_burn
