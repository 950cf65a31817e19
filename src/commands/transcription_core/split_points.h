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
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

// Silences are what silencedetect reports; quiet stretches lie at the file's noise floor
// (speech over a steady hum has no silence, but its pauses sink to the hum's level).
enum class CandidateKind : std::uint8_t { Silence, QuietStretch };

// A stretch of the audio (seconds from its start) where a cut is harmless; a cut goes to
// its midpoint.
struct SplitCandidate {
    double start = 0.0;
    double end = 0.0;
    CandidateKind kind = CandidateKind::Silence;

    double midpoint() const { return (start + end) / 2.0; }
    double length() const { return end - start; }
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

// The file's noise floor: the level (dB) below which a tenth of its frames lie. Digital
// silence counts as the lowest level; minus infinity for a list without levels.
double noise_floor_db(const std::vector<EnergySample>& samples);

// Runs of frames no more than `margin_db` above the noise floor (and at least 10 dB below the
// median level) that last at least `min_seconds` (a frame lasts until the next one starts),
// as quiet stretches in time order. The floor is the file's, not the neighbourhood's: a
// closure inside a word dips below the speech around it, but only a pause sinks to the floor
// and stays there. Needs at least 100 samples.
std::vector<SplitCandidate> find_quiet_stretches(const std::vector<EnergySample>& samples,
                                                 double margin_db = 6.0, double min_seconds = 0.2);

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

// The two ffmpeg passes. Errors: the not-found text, or "FFmpeg silencedetect failed: ..." /
// "FFmpeg astats failed: ..." when ffmpeg cannot be started. A run that fails yields what
// it reported (usually nothing). The energy pass gives quiet stretches `margin_db` above the
// noise floor.
Result<std::vector<SplitCandidate>> detect_silence(const std::filesystem::path& audio,
                                                   float threshold_db, float min_duration);
Result<std::vector<SplitCandidate>> detect_energy_dips(const std::filesystem::path& audio,
                                                       float margin_db);

// Whether the silences leave an ideal cut without a candidate close on both sides, so that
// quiet stretches are wanted too (logs the low coverage when they are).
bool wants_quiet_stretches(const std::vector<SplitCandidate>& silences, double duration,
                           const TranscriptionConfig& config);

// The silences and the quiet stretches, sorted and with near silences joined.
std::vector<SplitCandidate> add_quiet_stretches(std::vector<SplitCandidate> silences,
                                                const std::vector<SplitCandidate>& stretches,
                                                double duration, const TranscriptionConfig& config);

// Silences, plus quiet stretches when the silences leave an ideal cut without a candidate
// close on both sides. Never fails: a failed pass is logged and adds nothing.
std::vector<SplitCandidate> get_split_candidates(const std::filesystem::path& audio,
                                                 double duration,
                                                 const TranscriptionConfig& config);

}  // namespace tarnwick::commands::transcription_core
