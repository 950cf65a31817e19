/*
 * Finds the places where a recording may be cut, by running ffmpeg filters and reading their
 * reports line by line into silence ranges and loudness samples. The combined path feeds both
 * readers from one ffmpeg pass, discards silences that are too loud for their surroundings, and
 * adds quiet stretches when the ideal cuts are not all covered. Two further functions run a single
 * filter each and return ffmpeg errors to the caller, while the combined path logs them and
 * returns an empty list. The readers keep state between lines, so lines must arrive in report
 * order.
 */
#include "commands/transcription_core/split_points.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "engine/ffmpeg_tools.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "utils/error_wrap.h"
#include "utils/utf8.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

// Seconds on either side of an ideal cut, ends excluded: for a cut at 600, a midpoint between 570
// and 630 counts as near.
constexpr double kCoverageWindow = 30.0;
// Every ideal cut wants a silence near it; below full coverage some cut would fall in speech.
constexpr double kCoverageEnough = 1.0;
// Decibels; choose_split_candidates uses the same margin to reject loud silences and to find quiet
// stretches.
constexpr double kQuietMarginDb = 6.0;
// Below this count detect_energy_dips reports no dips at all; the combined path does not apply
// this limit.
constexpr std::size_t kMinEnergySamples = 100;
// Seconds between two silences that are still joined into one.
constexpr double kCandidateJoinGap = 0.5;
// Only the tail of a captured report is kept; the readers see every line as it comes.
constexpr std::size_t kReportCaptureLimit = 64 * 1024;

// Length of the white-space code point that starts `s`, or 0 (Unicode White_Space).
std::size_t leading_space(std::string_view s) {
    if (s.empty())
        return 0;
    // Plain char may be signed, which would make bytes from 0x80 up compare as negative numbers.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D))
        return 1;
    // Reads past the end give 0, which matches none of the patterns, so a sequence cut short is
    // not taken for a space.
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0))
        return 2;
    if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80)
        return 3;  // U+1680
    if (b0 == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F)
        return 3;  // U+205F
    if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80)
        return 3;  // U+3000
    return 0;
}

// Length of the white-space code point that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
    // The match has to fill the tail exactly, so a lone continuation byte is not mistaken for a
    // space: the 0xA0 that ends "à" (0xC3 0xA0) stays. Three bytes are enough for every space
    // listed above.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (leading_space(tail) == len)
            return len;
    }
    return 0;
}

std::string_view trim_start(std::string_view s) {
    while (std::size_t n = leading_space(s))
        s.remove_prefix(n);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    while (std::size_t n = trailing_space(s))
        s.remove_suffix(n);
    return s;
}

// The leading run of ASCII digits, '-' and '.'.
std::string_view number_prefix(std::string_view s) {
    // The run is not checked for being a well-formed number; that is left to the parser. "12.5 |
    // x" gives "12.5", and text that starts with another character gives an empty view.
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '-' || s[n] == '.'))
        ++n;
    return s.substr(0, n);
}

// The text after the first `marker`, or nothing when the line lacks it.
std::optional<std::string_view> after(std::string_view line, std::string_view marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    // A marker at the very end of the line gives an empty view, which is not the same as nothing.
    return line.substr(at + marker.size());
}

bool contains(std::string_view line, std::string_view marker) {
    return line.find(marker) != std::string_view::npos;
}

// Calls `each` with every line of a captured report: split at line feeds, a carriage return
// before the feed dropped, no empty piece after a final feed.
template <typename Each>
void for_each_report_line(std::string_view report, Each&& each) {
    while (!report.empty()) {
        const std::size_t lf = report.find('\n');
        std::string_view line = report.substr(0, lf);
        // A last line without a line feed keeps its carriage return; the readers trim values where
        // it could matter.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        each(line);
        if (lf == std::string_view::npos)
            break;
        report.remove_prefix(lf + 1);
    }
}

// Decodes one line as UTF-8 (invalid sequences become U+FFFD) only when it needs it.
struct DecodedLine {
    // `text` points either into the caller's buffer or into `owned`, so the raw line has to
    // outlive this object, and the object is used in place rather than copied.
    explicit DecodedLine(std::string_view raw) {
        if (utils::is_valid_utf8(raw)) {
            text = raw;
        } else {
            owned = utils::to_valid_utf8(raw);
            text = owned;
        }
    }
    std::string owned;
    std::string_view text;
};

void count_line(ReportStats& stats, std::string_view text) {
    // The extra byte stands for the line feed that was removed when the report was split.
    stats.bytes += text.size() + 1;
    ++stats.lines;
}

platform::ProcessOptions streaming_options(platform::LineCallback on_line) {
    platform::ProcessOptions options;
    options.capture_limit = kReportCaptureLimit;
    options.on_stderr_line = std::move(on_line);
    return options;
}

}  // namespace

// Pairs each end with the start before it. "silence_start: 12.5" followed by "silence_end: 14.1 |
// silence_duration: 1.6" adds the range 12.5 to 14.1.
void SilenceReportReader::feed_line(std::string_view raw_line) {
    const DecodedLine decoded(raw_line);
    const std::string_view line = decoded.text;
    count_line(stats_, line);
    // These counters look for the bare word, so a line whose number cannot be read still counts; a
    // log that shows more lines than ranges points to such a case.
    if (contains(line, "silence_start"))
        ++start_lines_;
    if (contains(line, "silence_end"))
        ++end_lines_;

    if (std::optional<std::string_view> rest = after(line, "silence_start:")) {
        if (std::optional<double> v =
                engine::parse_decimal(trim(number_prefix(trim_start(*rest))))) {
            // A second start before any end replaces the first one.
            pending_start_ = *v;
            has_start_ = true;
        }
        return;
    }
    if (std::optional<std::string_view> rest = after(line, "silence_end:")) {
        std::string_view value = trim_start(*rest);
        // The end line carries the duration after a bar. Without a bar, find returns npos and the
        // whole rest is kept.
        value = value.substr(0, value.find('|'));
        if (std::optional<double> v = engine::parse_decimal(trim(value))) {
            // An end without a start adds nothing, and a start that never gets its end leaves no
            // range. An end that cannot be read leaves the start waiting.
            if (has_start_)
                ranges_.push_back({pending_start_, *v});
            has_start_ = false;
        }
    }
}

void SilenceReportReader::feed_text(std::string_view report) {
    for_each_report_line(report, [this](std::string_view line) { feed_line(line); });
}

// Time and level may come on separate lines, so the time waits for the next readable level.
// "pts_time:3.5" and then "RMS_level=-41.2" add the sample (3.5, -41.2).
void EnergyReportReader::feed_line(std::string_view raw_line) {
    const DecodedLine decoded(raw_line);
    const std::string_view line = decoded.text;
    count_line(stats_, line);

    if (std::optional<std::string_view> rest = after(line, "pts_time:")) {
        ++pts_lines_;
        if (std::optional<double> v = engine::parse_decimal(number_prefix(trim(*rest)))) {
            pending_time_ = *v;
            has_time_ = true;
        }
    }
    // Tested independently of the time above, so a line that holds both would pair them at once.
    if (std::optional<std::string_view> rest = after(line, "RMS_level=")) {
        ++rms_lines_;
        // "-inf" for a frame of digital silence reads as minus infinity.
        if (std::optional<double> v = engine::parse_decimal(trim(*rest))) {
            if (has_time_)
                samples_.push_back({pending_time_, *v});
            // Each time is used once; a further level before the next time is ignored.
            has_time_ = false;
        }
    }
}

void EnergyReportReader::feed_text(std::string_view report) {
    for_each_report_line(report, [this](std::string_view line) { feed_line(line); });
}

// Scores how well candidates serve the ideal cuts at multiples of `target`. A cut earns one point
// for a midpoint within `window` on either side, and one for a midpoint before it, reaching back
// by `overlap` plus `window`. With duration 1500, target 600, overlap 5 and window 30, the cuts
// are 600 and 1200; midpoints 590 and 1215 earn two points and one, so coverage is 3/4 = 0.75.
double evaluate_split_coverage(const std::vector<SplitCandidate>& candidates, double duration,
                               double target, double overlap, double window) {
    // The whole input fits in one chunk, so no cut needs covering.
    if (target >= duration)
        return 1.0;
    // No list covers the cuts of an endless file (and counting them would never end).
    if (std::isinf(duration))
        return 0.0;
    const double cuts = std::ceil(duration / target);
    std::uint64_t n = 0;
    // Casting a double that the integer type cannot hold is undefined, so NaN, non-positive counts
    // and counts from 2^64 up are settled before the cast.
    if (std::isnan(cuts) || cuts <= 0) {
        n = 0;
    } else if (cuts >= 18446744073709551616.0) {
        n = std::numeric_limits<std::uint64_t>::max();
    } else {
        n = static_cast<std::uint64_t>(cuts);
    }
    if (n < 2)
        return 1.0;

    std::uint64_t points = 0;
    // n chunks have n - 1 cuts between them, and position 0 is not a cut, so counting starts at 1.
    for (std::uint64_t i = 1; i < n; ++i) {
        const double cut = static_cast<double>(i) * target;
        bool near = false;
        bool before = false;
        for (const SplitCandidate& c : candidates) {
            const double mid = c.midpoint();
            near = near || std::fabs(mid - cut) < window;
            before = before || (mid > cut - overlap - window && mid < cut);
            // Both points are earned, so the remaining candidates cannot change this cut's score.
            if (near && before)
                break;
        }
        points += (near ? 1 : 0) + (before ? 1 : 0);
    }
    return static_cast<double>(points) / (2.0 * static_cast<double>(n - 1));
}

std::vector<SplitCandidate> join_candidates(std::vector<SplitCandidate> candidates, double gap) {
    // The join below compares a candidate with the last one in the output alone, which works only
    // on a list ordered by start. Stability keeps input order among equal starts.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const SplitCandidate& a, const SplitCandidate& b) { return a.start < b.start; });
    std::vector<SplitCandidate> joined;
    for (const SplitCandidate& c : candidates) {
        // Only neighbours that are both silences are joined; another kind between them keeps them
        // apart. With a gap of 0.5, silences 10 to 11 and 11.4 to 12 become 10 to 12, since 11.4
        // is not past 11.5. A silence inside a longer one leaves the longer end in place.
        if (!joined.empty() && c.kind == CandidateKind::Silence &&
            joined.back().kind == CandidateKind::Silence && c.start <= joined.back().end + gap) {
            // fmax keeps a defined end over an undefined one.
            joined.back().end = std::fmax(joined.back().end, c.end);
        } else {
            joined.push_back(c);
        }
    }
    return joined;
}

std::string silencedetect_filter(float threshold_db, float min_duration) {
    return "silencedetect=n=" + engine::plain_number(threshold_db) +
           "dB:d=" + engine::plain_number(min_duration);
}

// Finding no silence is a success with an empty list; an error means that ffmpeg could not be
// found or its run failed.
Result<std::vector<SplitCandidate>> detect_silence(const fs::path& audio, float threshold_db,
                                                   float min_duration) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    logger::debug(
        engine::kLogTarget,
        fmt::format("[Sub:VAD] Detecting silence (threshold: {}dB, min_duration: {}s)",
                    engine::plain_number(threshold_db), engine::plain_number(min_duration)));

    // ffmpeg's normal information level: the filter's report is written at it.
    SilenceReportReader reader;
    // The callback fills the reader while ffmpeg runs, so its ranges and counts are complete only
    // after this call returns. The null output decodes the audio without writing a file.
    Result<platform::ProcessOutput> out = platform::run_process(
        *ffmpeg,
        {"-i", engine::media_path_arg(audio), "-af",
         silencedetect_filter(threshold_db, min_duration), "-f", "null", "-"},
        streaming_options([&reader](std::string_view line) { reader.feed_line(line); }));
    if (!out)
        return std::unexpected(prefixed("FFmpeg silencedetect failed: ", std::move(out.error())));

    logger::debug(engine::kLogTarget, fmt::format("[Sub:VAD] FFmpeg stderr: {} bytes, {} lines",
                                                  reader.stats().bytes, reader.stats().lines));
    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:VAD] Found {} silence_start, {} silence_end in stderr",
                              reader.start_lines(), reader.end_lines()));
    std::vector<SplitCandidate> ranges = reader.take_ranges();
    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:VAD] Detected {} silence ranges", ranges.size()));
    return ranges;
}

Result<std::vector<SplitCandidate>> detect_energy_dips(const fs::path& audio, float margin_db) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:Energy] Detecting quiet stretches (within {}dB of the noise "
                              "floor)",
                              engine::plain_number(margin_db)));

    EnergyReportReader reader;
    // The samples are gathered from stderr line by line, so a long recording's report is not
    // limited by the capture size.
    Result<platform::ProcessOutput> out = platform::run_process(
        *ffmpeg,
        {"-i", engine::media_path_arg(audio), "-af", std::string(kEnergyFilter), "-f", "null", "-"},
        streaming_options([&reader](std::string_view line) { reader.feed_line(line); }));
    if (!out)
        return std::unexpected(prefixed("FFmpeg astats failed: ", std::move(out.error())));

    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:Energy] FFmpeg output: {} bytes, {} lines, {} pts_time, {} "
                              "RMS_level",
                              reader.stats().bytes, reader.stats().lines, reader.pts_lines(),
                              reader.rms_lines()));
    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:Energy] Parsed {} energy samples", reader.samples().size()));
    // Too few samples count as no dips found, not as an error.
    if (reader.samples().size() < kMinEnergySamples)
        return std::vector<SplitCandidate>{};
    std::vector<SplitCandidate> dips = find_quiet_stretches(reader.samples(), margin_db);
    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:Energy] Found {} quiet stretches (noise floor {:.1f}dB)",
                              dips.size(), noise_floor_db(reader.samples())));
    return dips;
}

bool wants_quiet_stretches(const std::vector<SplitCandidate>& silences, double duration,
                           const engine::TranscriptionConfig& config) {
    // A zero target length would make the ideal cuts endless; one second is the least.
    const double target =
        static_cast<double>(std::max<std::uint32_t>(config.target_chunk_seconds, 1));
    const double overlap = static_cast<double>(config.overlap_seconds);
    const double coverage =
        evaluate_split_coverage(silences, duration, target, overlap, kCoverageWindow);
    // Full coverage means that points and maximum are the same number, whose quotient is exactly
    // 1.0, so this comparison needs no tolerance.
    if (coverage >= kCoverageEnough)
        return false;
    logger::info(engine::kLogTarget,
                 fmt::format("[Sub:VAD] Low coverage ({:.1f}%), running energy dip detection",
                             coverage * 100.0));
    return true;
}

std::vector<SplitCandidate> add_quiet_stretches(std::vector<SplitCandidate> silences,
                                                const std::vector<SplitCandidate>& stretches,
                                                double duration,
                                                const engine::TranscriptionConfig& config) {
    // The same least length of one second as in wants_quiet_stretches, so that the coverage
    // figures logged before and after can be compared.
    const double target =
        static_cast<double>(std::max<std::uint32_t>(config.target_chunk_seconds, 1));
    const double overlap = static_cast<double>(config.overlap_seconds);
    // Silences stay ahead of the stretches, and the stable sort in join_candidates keeps that
    // order where both start at the same time.
    silences.insert(silences.end(), stretches.begin(), stretches.end());
    std::vector<SplitCandidate> joined = join_candidates(std::move(silences), kCandidateJoinGap);
    // Measured for the log alone; the joined list is returned even when coverage is still low.
    const double joined_coverage =
        evaluate_split_coverage(joined, duration, target, overlap, kCoverageWindow);
    logger::info(engine::kLogTarget,
                 fmt::format("[Sub:VAD] After energy dip fallback: {} candidates, coverage {:.1f}%",
                             joined.size(), joined_coverage * 100.0));
    return joined;
}

std::vector<SplitCandidate> choose_split_candidates(std::vector<SplitCandidate> silences,
                                                    const std::vector<EnergySample>& samples,
                                                    double duration,
                                                    const engine::TranscriptionConfig& config) {
    // The count is taken before the list is moved into the filter, so the log can tell how many
    // were rejected.
    const std::size_t reported = silences.size();
    // Rejecting loud silences comes before the coverage test; otherwise a silence that will not be
    // cut in could make coverage look complete and keep the quiet stretches from being added.
    silences = keep_quiet_silences(std::move(silences), samples, kQuietMarginDb);
    if (silences.size() != reported) {
        logger::debug(engine::kLogTarget,
                      fmt::format("[Sub:VAD] {} of {} silences lie well above the quiet level "
                                  "around them; not cut in",
                                  reported - silences.size(), reported));
    }
    if (!wants_quiet_stretches(silences, duration, config))
        return silences;
    // The samples of the same pass are reused, so this fallback needs no second ffmpeg run.
    // Stretches within the margin and the quietest windows are added together.
    std::vector<SplitCandidate> more = find_quiet_stretches(samples, kQuietMarginDb);
    const std::vector<SplitCandidate> windows = quietest_windows(samples);
    more.insert(more.end(), windows.begin(), windows.end());
    return add_quiet_stretches(std::move(silences), more, duration, config);
}

std::string pause_analysis_filters(const engine::TranscriptionConfig& config,
                                   const MediaClock& clock) {
    // Both measuring filters sit behind the same clock filters, resampling and mono mix, so
    // silences and loudness samples refer to one signal and one timeline and can be compared.
    return clocked_decode(clock).filters + ",aresample=16000,aformat=channel_layouts=mono," +
           silencedetect_filter(config.silence_threshold_db, config.min_silence_seconds) + "," +
           std::string(kOverallRmsFilter);
}

// Failures come back as an empty list, just like a recording without usable pauses; the warning in
// the log tells them apart.
std::vector<SplitCandidate> get_split_candidates(const fs::path& audio, double duration,
                                                 const engine::TranscriptionConfig& config,
                                                 const MediaClock& clock,
                                                 const std::function<void(double)>& on_progress,
                                                 const std::function<bool()>& should_cancel) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg) {
        logger::warn(engine::kLogTarget,
                     "[Sub:VAD] Silence detection failed: " + ffmpeg.error().message);
        return {};
    }
    SilenceReportReader silences;
    EnergyReportReader energy;
    // Both reports arrive mixed on stderr, so every line goes to both readers, and each takes
    // values only from lines with its own markers. The callbacks hold references to these locals,
    // which outlive the ffmpeg run below.
    platform::ProcessOptions options = streaming_options([&](std::string_view line) {
        silences.feed_line(line);
        energy.feed_line(line);
    });
    // Progress comes on stdout through pipe:1, apart from the filter reports. Lines without a
    // progress time are skipped, and an empty `on_progress` is allowed.
    options.on_stdout_line = [&](std::string_view line) {
        if (std::optional<double> seconds = engine::progress_seconds(line); seconds && on_progress)
            on_progress(*seconds);
    };
    options.should_cancel = should_cancel;
    // -nostats keeps ffmpeg's running status line out of the stderr reports, -nostdin stops it
    // from reading the console, and the map picks the first audio stream. The options are moved
    // in, so every callback has to be set before this call.
    Result<platform::ProcessOutput> out =
        platform::run_process(*ffmpeg,
                              {"-nostdin", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i",
                               engine::media_path_arg(audio), "-map", "0:a:0", "-af",
                               pause_analysis_filters(config, clock), "-f", "null", "-"},
                              std::move(options));
    if (!out) {
        logger::warn(engine::kLogTarget,
                     "[Sub:VAD] Silence detection failed: FFmpeg silencedetect failed: " +
                         out.error().message);
        return {};
    }
    std::vector<SplitCandidate> found = silences.take_ranges();
    logger::info(engine::kLogTarget,
                 fmt::format("[Sub:VAD] Silence detection complete ({} silences, {} "
                             "energy samples)",
                             found.size(), energy.samples().size()));
    // The ranges and samples are handed over after the run has ended, because the filtering and
    // the coverage test need the complete lists.
    return choose_split_candidates(std::move(found), energy.samples(), duration, config);
}

}  // namespace tarnwick::commands::transcription_core
