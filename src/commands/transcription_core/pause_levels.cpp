#include "commands/transcription_core/pause_levels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace tarnwick::commands::transcription_core {

namespace {

constexpr std::size_t kLeastLevelSamples = 100;
constexpr double kLevelFloorShare = 0.1;
constexpr double kSpeechShare = 0.9;
constexpr double kLevelBlockSeconds = 5.0;
// 30 s either side of a moment, in blocks.
constexpr std::ptrdiff_t kNeighbourBlocks = 6;
constexpr double kFloorWindowSeconds = 0.3;
// Digital silence in a mean: far below anything a microphone records.
constexpr double kDigitalSilenceDb = -120.0;
// A stretch this far below the nearest speech on both sides of it is silence whatever the
// floor (a recording whose floor is one moment of digital silence).
constexpr double kClearSilenceDb = 30.0;
constexpr double kLeastPauseContrastDb = 6.0;
// How far below the nearest speech on both sides a pause lies, at most half the local contrast
// between speech and floor (under a loud bed a pause sinks only a few dB).
constexpr double kPauseBelowSpeechDb = 12.0;
// The nearest speech: the loudest 0.3 s within this many seconds on each side.
constexpr double kSpeechBesideSeconds = 3.0;
constexpr double kSpeechRunSeconds = 0.3;
// The shortest quiet part of a reported silence that is still a pause.
constexpr double kLeastPauseSeconds = 0.2;
constexpr double kInfiniteDb = std::numeric_limits<double>::infinity();

// A level as means take it: digital silence as the lowest level a recording has, an
// unreadable one as loud (never the quietest).
double level_for_mean(double rms_db) {
    if (std::isnan(rms_db))
        return 0.0;
    return std::max(rms_db, kDigitalSilenceDb);
}

// A frame lasts until the next one starts; the last one as long as the one before it.
double frame_end_time(const std::vector<EnergySample>& s, std::size_t i) {
    return i + 1 < s.size() ? s[i + 1].time : s[i].time + (s[i].time - s[i - 1].time);
}

// The level below which `share` of `levels` lie (reorders them).
double level_below_share(std::vector<double>& levels, double share) {
    if (levels.empty())
        return -kInfiniteDb;
    const auto at = levels.begin() +
                    static_cast<std::ptrdiff_t>(share * static_cast<double>(levels.size() - 1));
    std::nth_element(levels.begin(), at, levels.end());
    return *at;
}

// For each frame, the mean level of the shortest run of frames from it lasting at least
// `seconds`, with that run's end; nothing for runs that would pass the last frame.
struct LevelRunMean {
    double mean = 0.0;
    double end = 0.0;
};
std::vector<std::optional<LevelRunMean>> level_run_means(const std::vector<EnergySample>& s,
                                                         double seconds) {
    std::vector<std::optional<LevelRunMean>> out(s.size());
    // Frame times are sums of frame lengths: 15.6 - 15.3 falls a hair short of 0.3.
    const double least = seconds - 1e-6;
    double sum = 0.0;
    std::size_t j = 0;  // one past the last frame in the sum
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (j < i + 1) {
            j = i;
            sum = 0.0;
        }
        while (j < s.size() && (j == i || frame_end_time(s, j - 1) - s[i].time < least)) {
            sum += level_for_mean(s[j].rms_db);
            ++j;
        }
        if (frame_end_time(s, j - 1) - s[i].time >= least)
            out[i] = LevelRunMean{sum / static_cast<double>(j - i), frame_end_time(s, j - 1)};
        sum -= level_for_mean(s[i].rms_db);
    }
    return out;
}

// The level of the nearest speech on each side of a moment: the loudest 0.3 s lying within
// 3 s before `from` and within 3 s after `to`. A side without frames (the recording's edge)
// gives nothing.
struct SpeechBeside {
    std::optional<double> before;
    std::optional<double> after;

    // The quieter of the two sides; nothing when neither has frames.
    std::optional<double> nearest() const {
        if (before && after)
            return std::min(*before, *after);
        return before ? before : after;
    }
};
SpeechBeside speech_beside(const std::vector<EnergySample>& s,
                           const std::vector<std::optional<LevelRunMean>>& runs, double from,
                           double to) {
    SpeechBeside beside;
    const auto first_at = [&](double t) {
        return static_cast<std::size_t>(
            std::lower_bound(s.begin(), s.end(), t,
                             [](const EnergySample& e, double x) { return e.time < x; }) -
            s.begin());
    };
    for (std::size_t i = first_at(from - kSpeechBesideSeconds); i < s.size() && s[i].time < from;
         ++i) {
        if (runs[i] && runs[i]->end <= from + 1e-9)
            beside.before = std::max(beside.before.value_or(-kInfiniteDb), runs[i]->mean);
    }
    for (std::size_t i = first_at(to); i < s.size() && s[i].time < to + kSpeechBesideSeconds; ++i) {
        if (runs[i])
            beside.after = std::max(beside.after.value_or(-kInfiniteDb), runs[i]->mean);
    }
    return beside;
}

// Whether a stretch at `level` is quiet against the speech on both sides of it.
bool below_speech_beside(double level, const SpeechBeside& beside, double contrast_db) {
    const std::optional<double> nearest = beside.nearest();
    return !nearest || level <= *nearest - contrast_db;
}

}  // namespace

LocalLevels::LocalLevels(const std::vector<EnergySample>& samples) {
    if (samples.size() < kLeastLevelSamples)
        return;
    first_time_ = samples.front().time;
    const double last = samples.back().time;
    if (!std::isfinite(first_time_) || !std::isfinite(last) || last < first_time_)
        return;
    const std::size_t blocks = block_of_unchecked(last) + 1;

    std::vector<std::vector<double>> levels(blocks);
    std::vector<double> quietest(blocks, kInfiniteDb);
    const std::vector<std::optional<LevelRunMean>> means =
        level_run_means(samples, kFloorWindowSeconds);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t b = std::min(block_of_unchecked(samples[i].time), blocks - 1);
        if (!std::isnan(samples[i].rms_db))
            levels[b].push_back(level_for_mean(samples[i].rms_db));
        if (means[i])
            quietest[b] = std::min(quietest[b], means[i]->mean);
    }

    floors_.resize(blocks);
    speech_.resize(blocks);
    std::vector<double> around;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t from = b > static_cast<std::size_t>(kNeighbourBlocks)
                                     ? b - static_cast<std::size_t>(kNeighbourBlocks)
                                     : 0;
        const std::size_t to = std::min(blocks, b + static_cast<std::size_t>(kNeighbourBlocks) + 1);
        around.clear();
        double floor = kInfiniteDb;
        for (std::size_t k = from; k < to; ++k) {
            around.insert(around.end(), levels[k].begin(), levels[k].end());
            floor = std::min(floor, quietest[k]);
        }
        speech_[b] = level_below_share(around, kSpeechShare);
        // Too few frames for a 0.3 s run: the quietest frames stand in for it.
        floors_[b] = floor < kInfiniteDb ? floor : level_below_share(around, kLevelFloorShare);
    }
}

std::size_t LocalLevels::block_of_unchecked(double time) const {
    const double b = std::floor((time - first_time_) / kLevelBlockSeconds);
    return b > 0.0 ? static_cast<std::size_t>(b) : 0;
}

std::size_t LocalLevels::block_of(double time) const {
    if (!(time >= first_time_))
        return 0;
    return std::min(block_of_unchecked(time), floors_.size() - 1);
}

double LocalLevels::quiet_limit_db(double time, double margin_db) const {
    const std::size_t b = block_of(time);
    const double floor = floors_[b];
    const double contrast = speech_[b] - floor;
    // A floor near the speech level is no pause's: 30 s of talk without one.
    if (!(contrast >= kLeastPauseContrastDb))
        return -kInfiniteDb;
    return floor + std::min(margin_db, contrast / 2.0);
}

double noise_floor_db(const std::vector<EnergySample>& samples) {
    std::vector<double> levels;
    levels.reserve(samples.size());
    for (const EnergySample& sample : samples) {
        if (!std::isnan(sample.rms_db))
            levels.push_back(sample.rms_db);
    }
    return level_below_share(levels, kLevelFloorShare);
}

double LocalLevels::pause_contrast_db(double time) const {
    const std::size_t b = block_of(time);
    return std::min(kPauseBelowSpeechDb, (speech_[b] - floors_[b]) / 2.0);
}

std::vector<SplitCandidate> find_quiet_stretches(const std::vector<EnergySample>& samples,
                                                 double margin_db, double min_seconds) {
    std::vector<SplitCandidate> stretches;
    const LocalLevels levels(samples);
    if (levels.empty())
        return stretches;
    const std::vector<std::optional<LevelRunMean>> runs =
        level_run_means(samples, kSpeechRunSeconds);
    const std::size_t n = samples.size();
    // Digital silence (minus infinity) is quiet even where the floor is digital silence.
    const auto quiet = [&](std::size_t k) {
        return samples[k].rms_db == -kInfiniteDb ||
               samples[k].rms_db <= levels.quiet_limit_db(samples[k].time, margin_db);
    };
    std::vector<double> inside;
    std::size_t i = 0;
    while (i < n) {
        if (!quiet(i)) {
            ++i;
            continue;
        }
        std::size_t last = i;
        inside.clear();
        inside.push_back(level_for_mean(samples[i].rms_db));
        while (last + 1 < n && quiet(last + 1)) {
            ++last;
            inside.push_back(level_for_mean(samples[last].rms_db));
        }
        const SplitCandidate stretch{samples[i].time, frame_end_time(samples, last),
                                     CandidateKind::QuietStretch};
        // A soft stretch of a quiet talker near the floor is no pause: his own speech on
        // either side of it is hardly louder.
        if (stretch.length() >= min_seconds &&
            below_speech_beside(level_below_share(inside, 0.5),
                                speech_beside(samples, runs, stretch.start, stretch.end),
                                levels.pause_contrast_db(stretch.midpoint()))) {
            stretches.push_back(stretch);
        }
        i = last + 1;
    }
    return stretches;
}

std::vector<SplitCandidate> quietest_windows(const std::vector<EnergySample>& samples,
                                             double min_seconds) {
    std::vector<SplitCandidate> windows;
    if (samples.size() < kLeastLevelSamples)
        return windows;
    const std::vector<std::optional<LevelRunMean>> means = level_run_means(samples, min_seconds);
    const double first = samples.front().time;
    std::optional<double> block;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!means[i] || !std::isfinite(samples[i].time))
            continue;
        const double b = std::floor((samples[i].time - first) / kLevelBlockSeconds);
        if (!block || b != *block) {
            block = b;
            windows.push_back(
                {samples[i].time, means[i]->end, CandidateKind::QuietestWindow, means[i]->mean});
        } else if (means[i]->mean < windows.back().level_db) {
            windows.back() = {samples[i].time, means[i]->end, CandidateKind::QuietestWindow,
                              means[i]->mean};
        }
    }
    return windows;
}

std::vector<SplitCandidate> keep_quiet_silences(std::vector<SplitCandidate> silences,
                                                const std::vector<EnergySample>& samples,
                                                double margin_db) {
    const LocalLevels levels(samples);
    if (levels.empty())
        return silences;
    const std::vector<std::optional<LevelRunMean>> runs =
        level_run_means(samples, kSpeechRunSeconds);
    // A frame is a pause's when it lies near the local floor, or far below the nearest speech
    // on both sides of it; never by the loudest talker around, whose level a quieter one's soft
    // words lie far below.
    const auto quiet = [&](std::size_t i) {
        const double level = level_for_mean(samples[i].rms_db);
        if (std::isnan(samples[i].rms_db))
            return false;
        if (level <= kDigitalSilenceDb ||
            level <= levels.quiet_limit_db(samples[i].time, margin_db))
            return true;
        const SpeechBeside beside =
            speech_beside(samples, runs, samples[i].time, frame_end_time(samples, i));
        return beside.before && beside.after && level <= beside.nearest().value() - kClearSilenceDb;
    };
    std::vector<SplitCandidate> kept;
    kept.reserve(silences.size());
    std::vector<double> levels_inside;
    for (SplitCandidate& silence : silences) {
        // The frames wholly inside the silence; a frame at its midpoint when none is.
        const auto from =
            std::lower_bound(samples.begin(), samples.end(), silence.start,
                             [](const EnergySample& s, double t) { return s.time < t; });
        std::vector<std::size_t> inside;
        for (auto it = from; it != samples.end() && it->time < silence.end; ++it) {
            const auto i = static_cast<std::size_t>(it - samples.begin());
            if (frame_end_time(samples, i) <= silence.end + 1e-9)
                inside.push_back(i);
        }
        if (inside.empty()) {
            const double mid = silence.midpoint();
            const auto at =
                std::upper_bound(samples.begin(), samples.end(), mid,
                                 [](double t, const EnergySample& s) { return t < s.time; });
            const auto i = static_cast<std::size_t>(at - samples.begin());
            if (i > 0 && mid < frame_end_time(samples, i - 1)) {
                if (quiet(i - 1))
                    kept.push_back(silence);
                continue;
            }
            kept.push_back(silence);  // no levels there to judge it by
            continue;
        }
        // The longest run of quiet frames: silencedetect's fixed threshold takes a quiet
        // talker's words for silence, so a reported range may hold them beside its pause.
        std::size_t best_from = 0, best_to = 0;
        double best_length = -1.0;
        for (std::size_t k = 0; k < inside.size();) {
            if (!quiet(inside[k])) {
                ++k;
                continue;
            }
            std::size_t e = k + 1;
            while (e < inside.size() && quiet(inside[e]))
                ++e;
            const double length = frame_end_time(samples, inside[e - 1]) - samples[inside[k]].time;
            if (length > best_length) {
                best_length = length;
                best_from = k;
                best_to = e;
            }
            k = e;
        }
        if (best_to == best_from)
            continue;
        SplitCandidate pause = silence;
        if (best_from != 0 || best_to != inside.size()) {
            pause.start = samples[inside[best_from]].time;
            pause.end = std::min(frame_end_time(samples, inside[best_to - 1]), silence.end);
            if (pause.length() < kLeastPauseSeconds)
                continue;
        }
        levels_inside.clear();
        for (std::size_t k = best_from; k < best_to; ++k)
            levels_inside.push_back(level_for_mean(samples[inside[k]].rms_db));
        if (below_speech_beside(level_below_share(levels_inside, 0.5),
                                speech_beside(samples, runs, pause.start, pause.end),
                                levels.pause_contrast_db(pause.midpoint()))) {
            kept.push_back(pause);
        }
    }
    return kept;
}

}  // namespace tarnwick::commands::transcription_core
