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
// A stretch this far below the loud speech around it is silence whatever the floor.
constexpr double kClearSilenceDb = 40.0;
constexpr double kLeastPauseContrastDb = 6.0;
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

std::vector<SplitCandidate> find_quiet_stretches(const std::vector<EnergySample>& samples,
                                                 double margin_db, double min_seconds) {
    std::vector<SplitCandidate> stretches;
    const LocalLevels levels(samples);
    if (levels.empty())
        return stretches;
    const std::size_t n = samples.size();
    // Digital silence (minus infinity) is quiet even where the floor is digital silence.
    const auto quiet = [&](std::size_t k) {
        return samples[k].rms_db == -kInfiniteDb ||
               samples[k].rms_db <= levels.quiet_limit_db(samples[k].time, margin_db);
    };
    std::size_t i = 0;
    while (i < n) {
        if (!quiet(i)) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < n && quiet(last + 1))
            ++last;
        const SplitCandidate stretch{samples[i].time, frame_end_time(samples, last),
                                     CandidateKind::QuietStretch};
        if (stretch.length() >= min_seconds)
            stretches.push_back(stretch);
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
    std::vector<SplitCandidate> kept;
    kept.reserve(silences.size());
    std::vector<double> inside;
    for (SplitCandidate& silence : silences) {
        // The frames wholly inside the silence; a frame at its midpoint when none is.
        const auto from =
            std::lower_bound(samples.begin(), samples.end(), silence.start,
                             [](const EnergySample& s, double t) { return s.time < t; });
        inside.clear();
        for (auto it = from; it != samples.end() && it->time < silence.end; ++it) {
            const auto i = static_cast<std::size_t>(it - samples.begin());
            if (frame_end_time(samples, i) <= silence.end + 1e-9 && !std::isnan(it->rms_db))
                inside.push_back(level_for_mean(it->rms_db));
        }
        const double mid = silence.midpoint();
        if (inside.empty()) {
            const auto at =
                std::upper_bound(samples.begin(), samples.end(), mid,
                                 [](double t, const EnergySample& s) { return t < s.time; });
            const auto i = static_cast<std::size_t>(at - samples.begin());
            if (i > 0 && mid < frame_end_time(samples, i - 1) && !std::isnan(samples[i - 1].rms_db))
                inside.push_back(level_for_mean(samples[i - 1].rms_db));
        }
        if (inside.empty()) {
            kept.push_back(silence);  // no levels there to judge it by
            continue;
        }
        const double level = level_below_share(inside, 0.5);
        if (level <= kDigitalSilenceDb || level <= levels.quiet_limit_db(mid, margin_db) ||
            level <= levels.speech_db(mid) - kClearSilenceDb) {
            kept.push_back(silence);
        }
    }
    return kept;
}

}  // namespace tarnwick::commands::transcription_core
