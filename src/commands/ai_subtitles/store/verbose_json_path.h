#pragma once

// The word-level verbose JSON that belongs to a subtitle file lies beside it, named after it:
// "talk.origin.srt" goes with "talk.origin.verbose.json". Only a trailing ".srt" is replaced,
// so a folder such as "x.srt.d" is never rewritten; a path without that ending names itself.

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/model/subtask_output.h"

namespace tarnwick::commands::ai_subtitles {

std::string verbose_json_path_for(std::string_view srt_path);

// The "transcription" output a completed subtask stores for its main result file: srt_path is
// the path as text (bytes that are not UTF-8 become U+FFFD), verbose_json_path is derived from
// it as above, vtt_path and txt_path are absent.
SubTaskOutput transcription_output_for(const std::filesystem::path& result_path);

}  // namespace tarnwick::commands::ai_subtitles
