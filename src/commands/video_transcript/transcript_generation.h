#pragma once

// Transcript documents: timed subtitle text turned into a readable transcript by Gemini. The
// transcript subtask reaches the generation only through this header; its default is the
// streamed transcript run (transcript_run.h), and tests install their own with
// set_transcript_generator.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::commands::video_transcript {

// One timed piece of subtitle text.
struct TranscriptSegment {
    std::string text;
    std::optional<std::string> speaker;
    double start = 0.0;  // seconds
    double end = 0.0;

    bool operator==(const TranscriptSegment&) const = default;
};

// The settings of one generation; only the language shapes the prompts.
struct TranscriptGenerationOptions {
    std::string title = "Video Transcript";
    std::vector<std::string> speaker_names;
    std::string language = "auto";

    static TranscriptGenerationOptions defaults() { return {}; }

    bool operator==(const TranscriptGenerationOptions&) const = default;
};

using TranscriptGenerator = std::function<Result<std::string>(const std::vector<TranscriptSegment>&,
                                                              const TranscriptGenerationOptions&)>;

// The transcript text of the segments, or the generation's error text, through the installed
// generation. Reports no progress and never asks whether the subtask was cancelled.
Result<std::string> generate_video_transcript(const std::vector<TranscriptSegment>& segments,
                                              const TranscriptGenerationOptions& options);

// Replaces the process-wide generation; an empty function puts the default back.
void set_transcript_generator(TranscriptGenerator generator);
void reset_transcript_generator();

// The Markdown document of a transcript: the text as it is.
std::string transcript_to_markdown(std::string_view transcript);

}  // namespace tarnwick::commands::video_transcript
