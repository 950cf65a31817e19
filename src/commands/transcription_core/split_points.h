#pragma once

// Where a long recording may be cut: silences reported by ffmpeg's silencedetect filter that
// are quiet on the recording's own scale and, when those are too sparse near the ideal cut
// positions, quiet stretches and the quietest stretch of every few seconds, from ffmpeg's
// per-frame RMS levels (pause_levels.h). One ffmpeg pass gives both reports.
//
// The passes read ffmpeg's report line by line while ffmpeg runs, so memory stays flat
// however long the file (the energy report carries two lines per audio frame). The readers
// also take a whole captured report, split at line feeds; either way they yield the same
// ranges, since every line they look at ends with a line feed and only ffmpeg's status line
// ends with a bare carriage return.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/media_clock.h"
#include "commands/transcription_core/pause_levels.h"
#include "commands/transcription_core/split_points_types.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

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

// Share (0 to 1) of the ideal cuts, every `target` seconds, that have a candidate midpoint
// within `window` seconds, counting a second point for one just before the cut.
double evaluate_split_coverage(const std::vector<SplitCandidate>& candidates, double duration,
                               double target, double overlap, double window);

// Sorted by start (stable), then each silence starting at most `gap` after the previous
// silence's end is merged into it. Quiet stretches are never joined: the speech between two
// of them would put the joined midpoint inside a word.
std::vector<SplitCandidate> join_candidates(std::vector<SplitCandidate> candidates, double gap);

// "silencedetect=n=-35dB:d=0.3".
std::string silencedetect_filter(float threshold_db, float min_duration);
inline constexpr std::string_view kEnergyFilter =
    "astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level";
// The same lines for half the work: only the overall RMS measured.
inline constexpr std::string_view kOverallRmsFilter =
    "astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level,"
    "ametadata=print:key=lavfi.astats.Overall.RMS_level";

// The one pass's filters: the first audio stream on its media clock, 16 kHz mono,
// silencedetect and the per-frame levels side by side.
std::string pause_analysis_filters(const engine::TranscriptionConfig& config,
                                   const MediaClock& clock = {});

// Each report from a pass of its own (get_split_candidates takes both from one). Errors: the
// not-found text, or "FFmpeg silencedetect failed: ..." / "FFmpeg astats failed: ..." when
// ffmpeg cannot be started. A run that fails yields what it reported (usually nothing). The
// energy pass gives quiet stretches `margin_db` above the local floor.
Result<std::vector<SplitCandidate>> detect_silence(const std::filesystem::path& audio,
                                                   float threshold_db, float min_duration);
Result<std::vector<SplitCandidate>> detect_energy_dips(const std::filesystem::path& audio,
                                                       float margin_db);

// Whether the silences leave an ideal cut without a candidate close on both sides, so that
// quiet stretches are wanted too (logs the low coverage when they are).
bool wants_quiet_stretches(const std::vector<SplitCandidate>& silences, double duration,
                           const engine::TranscriptionConfig& config);

// The silences and the quiet stretches, sorted and with near silences joined.
std::vector<SplitCandidate> add_quiet_stretches(std::vector<SplitCandidate> silences,
                                                const std::vector<SplitCandidate>& stretches,
                                                double duration,
                                                const engine::TranscriptionConfig& config);

// The candidates from one pass's reports: the silences that are quiet on the local scale;
// when they leave an ideal cut without a candidate close on both sides, also the quiet
// stretches and the quietest windows, sorted and with near silences joined.
std::vector<SplitCandidate> choose_split_candidates(std::vector<SplitCandidate> silences,
                                                    const std::vector<EnergySample>& samples,
                                                    double duration,
                                                    const engine::TranscriptionConfig& config);

// The candidates of one file, from one ffmpeg pass over its first audio stream (times on the
// media clock `clock` gives; a converted file of ours needs none). `on_progress` gets the
// seconds read so far, from ffmpeg's progress output;
// `should_cancel` ends the pass early. Never fails: a pass that cannot run is logged and finds
// nothing.
std::vector<SplitCandidate> get_split_candidates(
    const std::filesystem::path& audio, double duration, const engine::TranscriptionConfig& config,
    const MediaClock& clock = {}, const std::function<void(double)>& on_progress = {},
    const std::function<bool()>& should_cancel = {});

}  // namespace tarnwick::commands::transcription_core
