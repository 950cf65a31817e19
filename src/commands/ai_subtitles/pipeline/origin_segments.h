#pragma once

// Segment post-processing of the first-pass transcription: the plain word grouping that gives
// a chunk without segments something to refine, and the origin cue list (the unrefined
// subtitles) built from the whole transcription's segments re-timed by its words. Pure
// functions; the inputs are never modified.

#include <string_view>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::ai_subtitles {

// segmentation::generate_segments_from_words, as cues: breaks at pauses over 0.5 s, at lines
// longer than 8 s and after a line has passed 80 bytes; word texts joined as received.
std::vector<segmentation::SubtitleSegment> generate_segments_from_words_for_refine(
    const std::vector<services::whisper::WhisperWord>& words);

// Segments and words of every chunk, each list in chunk order. Without segments the words are
// grouped and split; otherwise each segment is re-timed from the words its text matches,
// outliers get their first-pass timing back, long cues are re-split at their words, short
// fragments are merged into the cue before them and ultra-short artefacts are dropped.
std::vector<segmentation::SubtitleSegment> build_origin_segments_for_output(
    const std::vector<services::whisper::WhisperSegment>& segments,
    const std::vector<services::whisper::WhisperWord>& words);

// A trimmed text of fewer than 7 characters, each an ASCII letter or digit or one of
// " ' , - . / : _ (an empty text is one too).
bool is_ascii_fragment(std::string_view text);

// Stable by start; a start that is not a number goes after every number, in input order.
void sort_lines_by_start(std::vector<segmentation::SubtitleSegment>& lines);

// Stable sort by start (a start that is not a number goes after every number, in input
// order), then each start raised to the previous end (from 0) and each end that is not after
// its start set to start + 0.02 s.
std::vector<segmentation::SubtitleSegment> order_and_repair_timing(
    std::vector<segmentation::SubtitleSegment> cues);

}  // namespace tarnwick::commands::ai_subtitles
