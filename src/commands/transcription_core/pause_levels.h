#pragma once

// Pauses judged on the recording's own levels, from ffmpeg's per-frame RMS levels.
//
// A recording's background changes: a clean intro, then a hum, traffic or a music bed; one
// talker loud, the next 26 dB quieter. So no level is fixed for the whole file: around every
// moment (30 s either side) the floor is the level of the quietest pause nearby (the quietest
// 0.3 s) and the speech level is that of the loud frames (the 90th percentile). A frame is
// quiet when it lies near that floor, and never more than half way up to the speech level;
// where the floor lies within 6 dB of the speech level nothing is (there is no pause there).
// Just after a background begins its pauses lie above the quiet intro's floor: there the
// quietest windows find them.
// Silences that silencedetect reports below its fixed threshold are kept only where they are
// quiet on this same scale: inside a quiet talker's sentence the level stays far above the
// pauses around it. And a pause is quiet against the nearest speech on both sides of it, not
// against the loudest talker nearby: a talker 20 to 32 dB under another keeps his soft words.

#include <cstddef>
#include <vector>

#include "commands/transcription_core/split_points_types.h"

namespace tarnwick::commands::transcription_core {

// The floor and speech level around each moment of a recording; from at least 100 samples.
class LocalLevels {
  public:
    explicit LocalLevels(const std::vector<EnergySample>& samples);

    bool empty() const { return floors_.empty(); }
    double floor_db(double time) const { return floors_[block_of(time)]; }
    double speech_db(double time) const { return speech_[block_of(time)]; }
    // The highest level (dB) a quiet frame at `time` may have: `margin_db` above the floor,
    // but at most half way up to the speech level.
    double quiet_limit_db(double time, double margin_db) const;
    // How far a pause at `time` lies below the nearest speech on both sides of it: 12 dB, at
    // most half the way from the floor to the speech level.
    double pause_contrast_db(double time) const;

  private:
    std::size_t block_of(double time) const;
    std::size_t block_of_unchecked(double time) const;

    double first_time_ = 0.0;
    std::vector<double> floors_;
    std::vector<double> speech_;
};

// The file's noise floor: the level (dB) below which a tenth of its frames lie. Digital
// silence counts as the lowest level; minus infinity for a list without levels.
double noise_floor_db(const std::vector<EnergySample>& samples);

// Runs of frames at most `margin_db` above the local floor (and at most half way up to the
// local speech level) lasting at least `min_seconds` (a frame lasts until the next one
// starts) and quiet against the nearest speech on both sides of them, as quiet stretches in
// time order. A closure inside a word dips below the speech around it, but only a pause sinks
// to the floor and stays there. Needs 100 samples.
std::vector<SplitCandidate> find_quiet_stretches(const std::vector<EnergySample>& samples,
                                                 double margin_db = 6.0, double min_seconds = 0.2);

// For every 5 s of the recording, its quietest stretch of at least `min_seconds`, with its
// mean level: where a cut goes when nothing near the ideal cut is quiet enough. Needs 100
// samples.
std::vector<SplitCandidate> quietest_windows(const std::vector<EnergySample>& samples,
                                             double min_seconds = 0.3);

// The silences that are quiet on the local scale, in their order: of each, its longest run of
// frames within `margin_db` of the local floor or 30 dB below the nearest speech on both sides
// (the whole silence when every frame is), kept when it lasts 0.2 s and its median level lies
// below the speech on both sides of it (12 dB, or half the local contrast). Fewer than 100
// samples judge nothing: the silences come back as they are.
std::vector<SplitCandidate> keep_quiet_silences(std::vector<SplitCandidate> silences,
                                                const std::vector<EnergySample>& samples,
                                                double margin_db = 6.0);

}  // namespace tarnwick::commands::transcription_core
