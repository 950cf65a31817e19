#include "commands/video_transcript/transcript_generation.h"

#include <utility>

#include "utils/replaceable.h"

namespace tarnwick::commands::video_transcript {

namespace {

Result<std::string> generation_unavailable(const std::vector<TranscriptSegment>&,
                                           const TranscriptGenerationOptions&) {
    return fail(std::string(kTranscriptGenerationUnavailable));
}

utils::Replaceable<TranscriptGenerator>& installed() {
    static utils::Replaceable<TranscriptGenerator> state(generation_unavailable);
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
