#pragma once

// The input side of a transcript: segments grouped into one-hour chunks, and the spacing rule
// that runs text fragments together into one line (also used to clean the model's answer).
// Plain in-memory text work: no input or output, no log, no failure.

#include <string>
#include <string_view>
#include <vector>

#include "commands/video_transcript/transcript_generation.h"
#include "language_utils/text_join.h"

namespace tarnwick::commands::video_transcript {

// Each chunk covers one more hour of segment end times.
inline constexpr double kTranscriptChunkSeconds = 3600.0;
// A last chunk reaching less than this past the chunk before it joins that chunk: a request
// of its own for the last few minutes costs more than the longer one.
inline constexpr double kShortestLastChunkSeconds = 300.0;

// Copies of the segments in input order, grouped into non-empty chunks: a segment ending
// after the current boundary closes the chunk before it and moves the boundary up one hour,
// however far past it the segment lies. A short last chunk (see above) is folded into the one
// before it. No segments give no chunks.
std::vector<std::vector<TranscriptSegment>> split_segments_for_transcript(
    const std::vector<TranscriptSegment>& segments);

// The spacing rule of fragments run together (language_utils/text_join.h).
using language_utils::append_text_fragment;

// CR LF, then any lone CR, become LF.
std::string normalize_line_breaks(std::string_view text);

// The pieces at LF; a line feed at the very end starts no further line, and the empty text has
// no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The non-empty pieces between runs of Unicode white space, joined with single spaces.
std::string collapse_white_space(std::string_view line);

}  // namespace tarnwick::commands::video_transcript
