#include "commands/video_transcript/transcript_generation.h"

#include <mutex>
#include <utility>

namespace tarnwick::commands::video_transcript {

namespace {

Result<std::string> generation_unavailable(const std::vector<TranscriptSegment>&,
                                           const TranscriptGenerationOptions&) {
    return fail(std::string(kTranscriptGenerationUnavailable));
}

struct InstalledGenerator {
    std::mutex mu;
    TranscriptGenerator generator = generation_unavailable;
};

InstalledGenerator& installed() {
    static InstalledGenerator state;
    return state;
}

}  // namespace

Result<std::string> generate_video_transcript(const std::vector<TranscriptSegment>& segments,
                                              const TranscriptGenerationOptions& options) {
    TranscriptGenerator generator;
    {
        std::lock_guard lock(installed().mu);
        generator = installed().generator;
    }
    // Called outside the lock: a generation runs for minutes.
    return generator(segments, options);
}

void set_transcript_generator(TranscriptGenerator generator) {
    std::lock_guard lock(installed().mu);
    installed().generator = generator ? std::move(generator) : generation_unavailable;
}

void reset_transcript_generator() {
    set_transcript_generator({});
}

std::string transcript_to_markdown(std::string_view transcript) {
    return std::string(transcript);
}

}  // namespace tarnwick::commands::video_transcript
