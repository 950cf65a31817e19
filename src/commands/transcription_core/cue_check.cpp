/*
 * Forwards both cue types, with the same `times`, to subtitles::checked_cues; the calls stay
 * qualified because the bare name would find these overloads too.
 */
#include "commands/transcription_core/cue_check.h"

namespace tarnwick::commands::transcription_core {

std::vector<services::whisper::WhisperSegment> checked_cues(
    std::span<const services::whisper::WhisperSegment> cues, CueTimes times) {
    return subtitles::checked_cues(cues, times);
}

std::vector<segmentation::SubtitleSegment> checked_cues(
    std::span<const segmentation::SubtitleSegment> cues, CueTimes times) {
    return subtitles::checked_cues(cues, times);
}

}  // namespace tarnwick::commands::transcription_core
