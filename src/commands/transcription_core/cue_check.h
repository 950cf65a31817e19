#pragma once

// The last check before any SRT or WebVTT file is written (subtitles/cue_check.h), for the
// speech run's segments and the finished cues. The writers also escape "-->" inside a text,
// each in its own way.

#include <span>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"
#include "subtitles/cue_check.h"
#include "subtitles/document_writer.h"

namespace tarnwick::commands::transcription_core {

using subtitles::clean_cue_text;
using subtitles::CueTimes;
using subtitles::kMinCueSecs;

std::vector<services::whisper::WhisperSegment> checked_cues(
    std::span<const services::whisper::WhisperSegment> cues, CueTimes times = CueTimes::made);
std::vector<segmentation::SubtitleSegment> checked_cues(
    std::span<const segmentation::SubtitleSegment> cues, CueTimes times = CueTimes::made);

// "-->" in a text and its escape belong to the document writer.
using subtitles::escape_cue_arrow;
using subtitles::kCueArrow;

}  // namespace tarnwick::commands::transcription_core
