#pragma once

// Which filter of the installed ffmpeg draws subtitles: "subtitles", else "ass".

#include <string>
#include <string_view>

#include "commands/subtitle_burn/ffmpeg_args.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kFilterProbeLabel = "subtitle filter probe";

// "SUBTITLE_BURN_UNSUPPORTED_FFMPEG: ffmpeg subtitle filters are unavailable"
std::string unsupported_ffmpeg_error();

// True when a line of ffmpeg's filter list names `name` in its second column (the first is
// the flags), so a name that only stands in a description never counts.
bool filter_list_has(std::string_view listing, std::string_view name);

// Runs "ffmpeg -hide_banner -filters" (a run over the time limit counts as failed).
Result<SubtitleBurnFilter> detect_subtitle_burn_filter(const std::string& ffmpeg);

}  // namespace tarnwick::commands::subtitle_burn
