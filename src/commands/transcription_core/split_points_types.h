#pragma once

// The values the split-point search passes around: candidate ranges and energy samples.

#include <cstdint>

namespace tarnwick::commands::transcription_core {

// Silences are what silencedetect reports; quiet stretches lie at the local noise floor
// (speech over a steady hum has no silence, but its pauses sink to the hum's level); a
// quietest window is the quietest stretch of a few seconds, quiet or not, where a cut goes
// when nothing near it is quiet enough.
enum class CandidateKind : std::uint8_t { Silence, QuietStretch, QuietestWindow };

// A stretch of the audio (seconds from its start) where a cut is harmless; a cut goes to
// its midpoint.
struct SplitCandidate {
    double start = 0.0;
    double end = 0.0;
    CandidateKind kind = CandidateKind::Silence;
    double level_db = 0.0;  // a quietest window's mean level; 0 for the other kinds

    double midpoint() const { return (start + end) / 2.0; }
    double length() const { return end - start; }
    bool operator==(const SplitCandidate&) const = default;
};

struct EnergySample {
    double time = 0.0;
    double rms_db = 0.0;

    bool operator==(const EnergySample&) const = default;
};

}  // namespace tarnwick::commands::transcription_core
