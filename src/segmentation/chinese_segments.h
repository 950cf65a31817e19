#pragma once

// Chinese script over timed segments: the text rules of language_utils/chinese_script.h
// applied segment by segment.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::segmentation {

using services::whisper::WhisperSegment;

// Every segment text that should be converted is rewritten in place; times and order stay.
std::vector<SubtitleSegment> convert_chinese_if_needed(std::vector<SubtitleSegment> segments,
                                                       std::optional<std::string_view> language);

// A segment whose trimmed text holds a Chinese ideograph and an ASCII space becomes one
// segment per space-separated phrase, the time shared by character count; every other
// segment is copied unchanged.
std::vector<WhisperSegment> preprocess_segments_for_chinese(
    std::span<const WhisperSegment> segments);

}  // namespace tarnwick::segmentation
