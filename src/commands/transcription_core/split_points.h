#pragma once

// Where a long recording may be cut: silences reported by ffmpeg's silencedetect filter
// and, when those are too sparse near the ideal cut positions, short loudness dips found in
// ffmpeg's per-frame RMS levels.
//
// Both passes read ffmpeg's report line by line while ffmpeg runs, so memory stays flat
// however long the file (the energy report carries two lines per audio frame). The readers
// also take a whole captured report, split at line feeds; either way they yield the same
// ranges, since every line they look at ends with a line feed and only ffmpeg's status line
// ends with a bare carriage return.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

// A stretch of the audio (seconds from its start) where a cut is harmless; a cut goes to
// its midpoint.
struct SplitCandidate {
    double start = 0.0;
    double end = 0.0;

    double midpoint() const { return (start + end) / 2.0; }
    bool operator==(const SplitCandidate&) const = default;
};

struct EnergySample {
    double time = 0.0;
    double rms_db = 0.0;

    bool operator==(const EnergySample&) const = default;
};

// Size of a report as the readers saw it, for the debug lines.
struct ReportStats {
    std::size_t bytes = 0;  // decoded text, a line ending counted as one byte
    std::size_t lines = 0;
};

// Pairs "silence_start:" and "silence_end:" lines into ranges: the last readable start
// before a readable end makes a range; an end without a start is dropped.
class SilenceReportReader {
  public:
    void feed_line(std::string_view raw_line);
    // Splits a captured report at line feeds (a carriage return before one is dropped).
    void feed_text(std::string_view report);

    const std::vector<SplitCandidate>& ranges() const { return ranges_; }
    std::vector<SplitCandidate> take_ranges() { return std::move(ranges_); }
    const ReportStats& stats() const { return stats_; }
    std::size_t start_lines() const { return start_lines_; }
    std::size_t end_lines() const { return end_lines_; }

  private:
    std::vector<SplitCandidate> ranges_;
    ReportStats stats_;
    std::size_t start_lines_ = 0;
    std::size_t end_lines_ = 0;
    double pending_start_ = 0.0;
    bool has_start_ = false;
};

// Pairs each "pts_time:" with the next "RMS_level=" into an energy sample.
class EnergyReportReader {
  public:
    void feed_line(std::string_view raw_line);
    void feed_text(std::string_view report);

    const std::vector<EnergySample>& samples() const { return samples_; }
    const ReportStats& stats() const { return stats_; }
    std::size_t pts_lines() const { return pts_lines_; }
    std::size_t rms_lines() const { return rms_lines_; }

  private:
    std::vector<EnergySample> samples_;
    ReportStats stats_;
    std::size_t pts_lines_ = 0;
    std::size_t rms_lines_ = 0;
    double pending_time_ = 0.0;
    bool has_time_ = false;
};

// Frames at least `threshold_db` below the mean of the 100 frames around them that are
// also the lowest of their 10 neighbours; dips less than 0.5 s apart run together. Needs
// at least 100 samples.
std::vector<SplitCandidate> find_energy_dips(const std::vector<EnergySample>& samples,
                                             double threshold_db);

// Share (0 to 1) of the ideal cuts, every `target` seconds, that have a candidate midpoint
// within `window` seconds, counting a second point for one just before the cut.
double evaluate_split_coverage(const std::vector<SplitCandidate>& candidates, double duration,
                               double target, double overlap, double window);

// Sorted by start (stable), then each candidate starting at most `gap` after the previous
// one's end is merged into it.
std::vector<SplitCandidate> join_candidates(std::vector<SplitCandidate> candidates, double gap);

// "silencedetect=n=-35dB:d=0.3".
std::string silencedetect_filter(float threshold_db, float min_duration);
inline constexpr std::string_view kEnergyFilter =
    "astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level";

// The two ffmpeg passes. Errors: the not-found text, or "FFmpeg silencedetect failed: ..." /
// "FFmpeg astats failed: ..." when ffmpeg cannot be started. A run that fails yields what
// it reported (usually nothing).
Result<std::vector<SplitCandidate>> detect_silence(const std::filesystem::path& audio,
                                                   float threshold_db, float min_duration);
Result<std::vector<SplitCandidate>> detect_energy_dips(const std::filesystem::path& audio,
                                                       float threshold_db);

// Silences, plus energy dips when the silences cover fewer than half the ideal cuts. Never
// fails: a failed pass is logged and adds nothing.
std::vector<SplitCandidate> get_split_candidates(const std::filesystem::path& audio,
                                                 double duration,
                                                 const TranscriptionConfig& config);

}  // namespace tarnwick::commands::transcription_core
