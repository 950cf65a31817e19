#pragma once

// What a transcription run writes, made from the merged timeline: the subtitle lines, the
// transcript text of the verbose JSON, and both in the Chinese script the language asks for.

#include <optional>
#include <string>
#include <vector>

#include "commands/transcription_core/overlap_merge.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::transcription_core {

// The words grouped into subtitle lines; without words, the merged segments as they are.
std::vector<services::whisper::WhisperSegment> final_segments_for(MergedTimeline& merged);

// The whole transcript as the timeline holds it, each seam word once: the merged words
// composed as a line composes them, else the merged segments' texts joined by one blank.
std::string timeline_text(const MergedTimeline& merged);

// A Chinese language ("zh", "zh-CN", "zh-TW", ...) turns the lines and the text into its
// script (Traditional for exactly "zh-TW", Simplified otherwise); any other language, or
// none, leaves them as the service wrote them.
void convert_to_requested_script(const std::optional<std::string>& language,
                                 std::vector<services::whisper::WhisperSegment>& lines,
                                 std::string& text);

}  // namespace tarnwick::commands::transcription_core
