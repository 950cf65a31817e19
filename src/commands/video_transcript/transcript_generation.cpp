/*
 * Sends transcript requests through one process-wide replaceable function, which starts as the
 * streamed run. generate_video_transcript calls whatever is held at that moment, so a replacement
 * affects later calls from anywhere in the process.
 */
#include "commands/video_transcript/transcript_generation.h"

#include <utility>

#include "commands/video_transcript/transcript_run.h"
#include "utils/replaceable.h"

namespace tarnwick::commands::video_transcript {

namespace {

Result<std::string> streamed_generation(const std::vector<TranscriptSegment>& segments,
                                        const TranscriptGenerationOptions& options) {
    // The sleeper is left to its default here, because TranscriptGenerator has room for two
    // arguments only.
    return generate_video_transcript_with_streaming(segments, options);
}

utils::Replaceable<TranscriptGenerator>& installed() {
    // Built on first use, so it is ready even for a call made during static initialization.
    static utils::Replaceable<TranscriptGenerator> state(streamed_generation);
    return state;
}

}  // namespace

Result<std::string> generate_video_transcript(const std::vector<TranscriptSegment>& segments,
                                              const TranscriptGenerationOptions& options) {
    return installed().get()(segments, options);
}

void set_transcript_generator(TranscriptGenerator generator) {
    installed().set(std::move(generator));
}

void reset_transcript_generator() {
    set_transcript_generator({});
}

std::string transcript_to_markdown(std::string_view transcript) {
    return std::string(transcript);
}

}  // namespace tarnwick::commands::video_transcript
