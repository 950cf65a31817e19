#pragma once

// The output side of a transcript: the shape test that turns away answers still laid out as
// subtitle cues, the cleaning of an accepted answer into paragraphs, and the name of the
// Markdown file written beside a verbose JSON input. Pure functions on texts and paths.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::video_transcript {

// A line that holds only a cue time with a two- or three-digit fraction.
inline constexpr std::string_view kTimecodePattern =
    R"((?m)^\s*(?:\d{1,2}:)?\d{2}:\d{2}[,.]\d{2,3}\s*$)";

inline constexpr std::string_view kEmptyOutput = "empty output";
inline constexpr std::string_view kOutputHasTimestamps = "output contains subtitle timestamps";

// More non-empty lines than this are looked at for a cue layout.
inline constexpr std::size_t kShapeFreeLineCount = 40;
// A line of at most this many characters counts as short.
inline constexpr std::size_t kShortLineChars = 32;
// More short lines than this share of the non-empty ones looks like cues.
inline constexpr double kMaxShortLineRatio = 0.55;
// So do more non-empty lines than this with at most kMaxBlankLinesOfCues blank lines.
inline constexpr std::size_t kManyLines = 80;
inline constexpr std::size_t kMaxBlankLinesOfCues = 2;

inline constexpr std::string_view kInvalidVerbosePath = "Invalid verbose.json path";
inline constexpr std::string_view kNotVerboseJson = "Transcript input must be a .verbose.json file";

// Lines run together with the spacing rule, paragraphs (split at blank lines) joined with one
// blank line; no white space at either end. Only white space and line structure change.
std::string normalize_generated_transcript_output(std::string_view text);

// Fails with "empty output", "output contains subtitle timestamps" or "output still looks like
// subtitle cues (N non-empty lines)".
Result<void> validate_transcript_output_shape(std::string_view text);

// Whether kTimecodePattern matches anywhere; compiled once per process.
bool contains_subtitle_timecode(std::string_view text);

// "<folder>/<stem>.verbose.json" gives "<folder>/<stem>.transcript.md".
Result<std::filesystem::path> transcript_markdown_path(std::string_view verbose_json_path);

}  // namespace tarnwick::commands::video_transcript
