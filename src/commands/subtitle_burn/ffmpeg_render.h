#pragma once

// One burn-in render: the encoders ffmpeg offers, one ffmpeg run per encoder until one
// succeeds, its progress reported, its error output's tail kept for the error text, and
// cancellation watched on every progress line and on a timer.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_burn/ffmpeg_args.h"
#include "commands/subtitle_burn/subtitle_preparation.h"
#include "commands/subtitle_burn/video_metadata.h"
#include "engine/engine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kRenderLabel = "subtitle burn-in render";
inline constexpr std::string_view kRenderPhase = "rendering";
inline constexpr std::string_view kRenderMessage = "Rendering hard-subtitled video...";
inline constexpr std::string_view kRenderPhaseLabel = "phases.rendering";
inline constexpr std::string_view kFfmpegNotStarted =
    "Subtitle burn-in failed: ffmpeg could not be started";
inline constexpr std::string_view kFfmpegExitedUnexpectedly =
    "Subtitle burn-in failed: ffmpeg exited unexpectedly";
inline constexpr std::string_view kNoRenderAttempt = "Subtitle burn-in failed during rendering";

// The cancel hook is also polled this often, so a render that stopped writing progress is
// still ended.
inline constexpr std::chrono::milliseconds kCancelPollInterval{100};

// What one render draws, all borrowed from the caller.
struct BurnRender {
    const std::string& video_path;
    const std::string& output_path;
    engine::ProgressReporter& reporter;
    const PreparedSubtitle& prepared;
    const VideoMetadata& metadata;
    const BurnInOptions& options;
    SubtitleBurnFilter filter;
    bool copy_audio;
    // Set when, copying the audio, an attempt failed because the container took no copy of it.
    bool* audio_copy_refused = nullptr;
};

// Whether a line of ffmpeg's error output says the output container refused a copied audio
// stream: a refusal that names output stream #0, the encoded video, is not.
bool is_stream_copy_refusal(std::string_view line);

// "libx264", "hevc_videotoolbox", ...
std::string_view encoder_name(BurnInEncoder encoder, BurnInVideoCodec codec);

// The hardware encoder first when the listing names it anywhere, then the software one.
std::vector<BurnInEncoder> encoders_from_listing(std::string_view listing, BurnInVideoCodec codec);
// Asks ffmpeg for its encoders; a listing that cannot run (or overruns) counts as empty.
std::vector<BurnInEncoder> detect_burn_in_encoders(const std::string& ffmpeg,
                                                   BurnInVideoCodec codec);

// The arguments of one attempt (after the program path), output before "-progress pipe:1".
std::vector<std::string> burn_in_args(const BurnRender& render, BurnInEncoder encoder);

// 0.12 + 0.8 of the share written; nothing without a positive known duration.
std::optional<float> render_progress(double seconds, std::optional<double> duration);

// The last 20 lines of an error output, joined with "\n".
class ErrorTail {
  public:
    static constexpr std::size_t kLines = 20;
    void push(std::string_view line);
    std::string joined() const;

  private:
    std::deque<std::string> lines_;
};

// A classified missing dependency or audio encoder (an ffmpeg failure with its reason code)
// keeps its own code; every other render failure is "SUBTITLE_BURN_FAILED: " + the text.
Error subtitle_burn_render_failure_error(Error ffmpeg_error);

// One ffmpeg run with one encoder. The cancellation text when the reporter said so.
Result<void> run_ffmpeg_burn_attempt(const BurnRender& render, const std::string& ffmpeg,
                                     BurnInEncoder encoder);

// Every encoder in turn until one succeeds; a failed or cancelled attempt's output is
// removed, and a cancellation ends the render. The encoders are detected unless given (a
// listing already taken from the same ffmpeg).
Result<void> run_ffmpeg_burn(const BurnRender& render,
                             std::optional<std::vector<BurnInEncoder>> encoders = std::nullopt);

}  // namespace tarnwick::commands::subtitle_burn
