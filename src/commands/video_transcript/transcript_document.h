#pragma once

// A Markdown transcript made from a verbose JSON file (the speech engine's word-level output):
// its segments are read, the transcript run turns them into paragraphs, and the text is
// written beside the input as "<stem>.transcript.md" (or "<stem>(1).transcript.md" and so on
// when the name is taken: nothing the user has is written over).

#include <string>
#include <string_view>
#include <vector>

#include "commands/video_transcript/transcript_generation.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::video_transcript {

inline constexpr std::string_view kNoSegments = "No segments found in verbose.json";

// The argument of generate_transcript. Title and speaker names are accepted and not used.
struct GenerateTranscriptRequest {
    std::string verbose_json_path;
    std::string video_title;
    std::vector<std::string> speaker_names;

    // "verbose_json_path" a required string, "video_title" a string and "speaker_names" an
    // array of strings when present; other keys ignored.
    static Result<GenerateTranscriptRequest> from_json(const utils::JsonNode& node);

    bool operator==(const GenerateTranscriptRequest&) const = default;
};

struct VideoTranscript {
    std::string content;

    bool operator==(const VideoTranscript&) const = default;
};

struct GenerateTranscriptResult {
    std::string markdown_path;
    VideoTranscript transcript;

    // {"markdown_path": ..., "transcript": {"content": ...}}
    utils::OrderedJson to_json() const;

    bool operator==(const GenerateTranscriptResult&) const = default;
};

// The elements of the document's "segments" array that are objects with numeric "start" and
// "end" and a string "text"; anything else is skipped, and a document without such an array
// has none.
std::vector<TranscriptSegment> transcript_segments_from_verbose_json(
    const utils::JsonNode& document);

// Writes the Markdown transcript of the request's verbose JSON file. Nothing is read when the
// path is not a ".verbose.json" file, and nothing is written unless every chunk succeeded.
Result<GenerateTranscriptResult> generate_video_transcript_from_file(
    const GenerateTranscriptRequest& request, utils::Sleeper& sleeper = utils::real_sleeper());

}  // namespace tarnwick::commands::video_transcript
