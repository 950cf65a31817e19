#include "commands/transcription_core/chunk_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "engine/ffmpeg_tools.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "utils/error_wrap.h"
#include "utils/utf8.h"
#include "utils/uuid.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

constexpr double kSearchRadius = 30.0;
constexpr double kMinCutAdvance = 0.5;  // of the target length
constexpr double kAbsorbedRemainder = 0.3;
constexpr double kStartLookBack = 5.0;
constexpr double kWideSearchRadius = 60.0;
constexpr double kMostCutAdvance = 1.5;  // of the target length

// A comparison with not-a-number excludes the candidate.
bool lies_within(const SplitCandidate& c, double low, double high) {
    return c.start >= low && c.end <= high;
}

// The candidate lying wholly within [low, high] whose midpoint is nearest to `position`;
// the earlier one wins a tie.
std::optional<double> nearest_midpoint(const std::vector<SplitCandidate>& candidates,
                                       double position, double low, double high) {
    std::optional<double> best;
    double best_distance = 0.0;
    for (const SplitCandidate& c : candidates) {
        if (!lies_within(c, low, high))
            continue;
        const double mid = c.midpoint();
        const double distance = std::fabs(mid - position);
        if (!best || distance < best_distance) {
            best = mid;
            best_distance = distance;
        }
    }
    return best;
}

// The pause within [low, high] to cut in: the silence nearest to `position` when there is
// one, else the longest quiet stretch (the nearer of two equally long ones). A pause is long;
// a closure inside a word that happens to be near the ideal position is short.
std::optional<double> pause_point(const std::vector<SplitCandidate>& candidates, double position,
                                  double low, double high) {
    std::vector<SplitCandidate> silences;
    for (const SplitCandidate& c : candidates) {
        if (c.kind == CandidateKind::Silence)
            silences.push_back(c);
    }
    if (std::optional<double> mid = nearest_midpoint(silences, position, low, high))
        return mid;
    const auto nearer = [&](const SplitCandidate& a, const SplitCandidate& b) {
        return std::fabs(a.midpoint() - position) < std::fabs(b.midpoint() - position);
    };
    const SplitCandidate* best = nullptr;
    for (const SplitCandidate& c : candidates) {
        if (c.kind != CandidateKind::QuietStretch || !lies_within(c, low, high))
            continue;
        if (best == nullptr || c.length() > best->length() ||
            (c.length() == best->length() && nearer(c, *best))) {
            best = &c;
        }
    }
    if (best == nullptr)
        return std::nullopt;
    return best->midpoint();
}

// The quietest window within [low, high] (the nearer of two equally quiet ones): where nothing
// is quiet enough (speech under music) the quietest moment is still likelier a pause than the
// ideal position is.
std::optional<double> quietest_point(const std::vector<SplitCandidate>& candidates, double position,
                                     double low, double high) {
    const SplitCandidate* best = nullptr;
    for (const SplitCandidate& c : candidates) {
        if (c.kind != CandidateKind::QuietestWindow || !lies_within(c, low, high))
            continue;
        if (best == nullptr || c.level_db < best->level_db ||
            (c.level_db == best->level_db &&
             std::fabs(c.midpoint() - position) < std::fabs(best->midpoint() - position))) {
            best = &c;
        }
    }
    if (best == nullptr)
        return std::nullopt;
    return best->midpoint();
}

// Where the window after the cut `previous_cut` starts: the overlap before the cut, moved
// to a pause lying wholly in the 5 s before that (a quietest window is no pause).
double window_start(const std::vector<SplitCandidate>& candidates, double previous_cut,
                    double overlap) {
    const double desired = previous_cut - overlap;
    std::vector<SplitCandidate> pauses;
    for (const SplitCandidate& c : candidates) {
        if (c.kind != CandidateKind::QuietestWindow)
            pauses.push_back(c);
    }
    if (std::optional<double> mid = nearest_midpoint(
            pauses, desired, std::max(desired - kStartLookBack, 0.0), previous_cut)) {
        return *mid;
    }
    return std::max(desired, 0.0);
}

}  // namespace

std::vector<std::string> chunk_encoding_args(std::string_view extension) {
    // A stream copy starts on a frame of the compressed stream, and at the end of the file up
    // to a quarter second late, which would shift every word of the chunk early. Decoding and
    // encoding the window starts it on its exact sample; 64 kb/s keeps a window of six and a
    // half minutes near 3 MB, far below the services' 25 MB.
    return {"-map", "0:a:0", "-ar",  "16000",
            "-ac",  "1",     "-c:a", extension == "mp3" ? "libmp3lame" : "aac",
            "-b:a", "64k"};
}

std::vector<ChunkWindow> compute_smart_chunk_windows(const std::vector<SplitCandidate>& candidates,
                                                     const engine::TranscriptionConfig& config,
                                                     double duration) {
    // The loop advances by at least half a target length; zero would never get anywhere.
    const double target =
        static_cast<double>(std::max<std::uint32_t>(config.target_chunk_seconds, 1));
    const double overlap = static_cast<double>(config.overlap_seconds);
    const double d = duration;

    if (target + overlap >= d)
        return {ChunkWindow{0, 0.0, d}};

    std::vector<ChunkWindow> windows;
    auto finish = [&]() {
        logger::debug(
            engine::kLogTarget,
            fmt::format("[Sub:Chunk] Created {} chunks for {:.1f}s audio", windows.size(), d));
        return windows;
    };
    // NaN, and an endless file whose cuts would never end.
    if (!std::isfinite(d))
        return finish();

    double previous_cut = 0.0;
    std::uint64_t k = 0;
    double ideal = std::min(target, d);
    if (d - ideal < kAbsorbedRemainder * target) {
        windows.push_back({0, 0.0, d});
        return finish();
    }

    for (;;) {
        const double low = std::max(ideal - kSearchRadius, previous_cut + kMinCutAdvance * target);
        const double high = std::min(ideal + kSearchRadius, d);
        // Before a blind cut the search for a pause widens, never so far that a window grows
        // past one and a half target lengths.
        const double wide_low =
            std::max(ideal - kWideSearchRadius, previous_cut + kMinCutAdvance * target);
        const double wide_high =
            std::min({ideal + kWideSearchRadius, previous_cut + kMostCutAdvance * target, d});
        double cut = ideal;
        std::optional<double> pause = pause_point(candidates, ideal, low, high);
        if (!pause && (wide_low < low || wide_high > high))
            pause = pause_point(candidates, ideal, wide_low, wide_high);
        if (pause) {
            cut = *pause;
            logger::debug(engine::kLogTarget,
                          fmt::format("[Sub:Chunk] Chunk {} split at {:.1f}s (silence point, ideal "
                                      "was {:.1f}s)",
                                      k + 1, cut, ideal));
        } else if (std::optional<double> quietest = quietest_point(candidates, ideal, low, high)) {
            cut = *quietest;
            logger::info(
                engine::kLogTarget,
                fmt::format("[Sub:Chunk] Chunk {} split at {:.1f}s (blind cut: no pause "
                            "found between {:.1f}s and {:.1f}s, cut at the quietest "
                            "moment near {:.1f}s)",
                            k + 1, cut, std::min(wide_low, low), std::max(wide_high, high), ideal));
        } else {
            logger::info(engine::kLogTarget,
                         fmt::format("[Sub:Chunk] Chunk {} split at {:.1f}s (no silence found "
                                     "near {:.1f}s)",
                                     k + 1, ideal, ideal));
        }
        const double start = k == 0 ? 0.0 : window_start(candidates, previous_cut, overlap);
        windows.push_back({k, start, cut});

        if (cut >= d)
            break;
        previous_cut = cut;
        ++k;
        ideal = std::min(previous_cut + target, d);
        if (d - ideal < kAbsorbedRemainder * target) {
            windows.push_back({k, window_start(candidates, previous_cut, overlap), d});
            break;
        }
    }
    return finish();
}

Result<fs::path> extract_chunk(const fs::path& audio, const ChunkWindow& window,
                               TempFileGuard& guard) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));

    std::string extension = "m4a";
    if (audio.has_extension()) {
        const std::string ext = audio.extension().string().substr(1);
        if (utils::is_valid_utf8(ext))
            extension = ext;
    }
    const fs::path chunk = temp_file_path(fmt::format(
        "tarnwick_transcribe_chunk_{}_{}.{}", window.index, utils::new_uuid_v4(), extension));
    guard.add(chunk);

    // A start a hair below zero (or not a number) is cut from the beginning.
    const double start = window.start > 0.0 ? window.start : 0.0;
    std::vector<std::string> args = engine::quiet_ffmpeg_args();
    args.insert(args.end(),
                {"-ss", engine::fixed_number(start, 3), "-to", engine::fixed_number(window.end, 3),
                 "-i", engine::media_path_arg(audio)});
    const std::vector<std::string> encode = chunk_encoding_args(extension);
    args.insert(args.end(), encode.begin(), encode.end());
    args.push_back(engine::media_path_arg(chunk));
    platform::ProcessOptions options;
    options.stdout_mode = platform::OutputMode::Discard;
    options.stderr_mode = platform::OutputMode::Inherit;
    Result<platform::ProcessOutput> out = platform::run_process(*ffmpeg, std::move(args), options);
    if (!out)
        return std::unexpected(prefixed("ffmpeg chunk split failed: ", std::move(out.error())));
    if (!out->status.success())
        return fail(fmt::format("ffmpeg chunk {} split failed", window.index));
    return chunk;
}

}  // namespace tarnwick::commands::transcription_core
