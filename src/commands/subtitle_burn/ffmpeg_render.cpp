/*
 * Runs ffmpeg to draw prepared subtitles into a video, trying one encoder after another until one
 * succeeds. run_ffmpeg_burn finds the binary, asks it for its encoders unless the caller names
 * them, and makes one attempt for each. An attempt builds the arguments, spawns ffmpeg in the
 * prepared folder and waits; meanwhile stdout lines drive the progress and stderr lines fill a
 * short tail for the error message. A failed attempt's output is removed before the next one
 * starts, and a cancellation ends the whole run.
 */
#include "commands/subtitle_burn/ffmpeg_render.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "commands/subtitle_burn/burn_failures.h"
#include "commands/subtitle_burn/log_target.h"
#include "commands/subtitle_burn/video_probe.h"
#include "engine/ffmpeg_tools.h"
#include "engine/progress_codes.h"
#include "error_handling/burn_in_errors.h"
#include "error_handling/user_facing.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "utils/utf8.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

namespace fs = std::filesystem;

// The longest error line kept: ffmpeg's CR-rewritten status text is one line.
constexpr std::size_t kLineLimit = 16 * 1024;
// Whole captured output kept besides the line callbacks; only the callbacks are read.
constexpr std::size_t kCaptureLimit = 16 * 1024;

// Every progress report of the render goes through here, so phase, message code and label stay the
// same and only the fraction changes.
void report_rendering(engine::ProgressReporter& reporter, float progress) {
    reporter.report_progress(
        kRenderPhase,
        engine::progress_text(engine::progress_codes::kRenderingVideo, std::string(kRenderMessage)),
        progress, kRenderPhaseLabel, std::nullopt, std::nullopt);
}

// The error_code overload does not throw, and its result is dropped: a leftover that cannot be
// deleted must not hide the error of the attempt itself.
void remove_output(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// Tells whether an ffmpeg error line means that the copied audio does not fit the container.
// "Could not find tag for codec pcm_s16le in stream #1, codec not currently supported in
// container" is such a refusal; the same line with "stream #0" is about the video and is not.
bool is_stream_copy_refusal(std::string_view line) {
    bool marked = false;
    for (std::string_view marker :
         {"Could not find tag for codec", "codec not currently supported in container",
          "incompatible with output codec id", "support is experimental"}) {
        marked = marked || line.find(marker) != std::string_view::npos;
    }
    if (!marked)
        return false;
    // Output stream 0 is the encoded video; only a refusal naming another stream (or none)
    // is about the copied audio.
    const std::size_t at = line.find("stream #");
    if (at == std::string_view::npos)
        return true;
    // Skips the 8 characters of "stream #" and keeps the whole run of digits, so that stream 10 is
    // not taken for stream 0.
    std::string_view number = line.substr(at + 8);
    const std::size_t digits = number.find_first_not_of("0123456789");
    number = number.substr(0, digits);
    return !(number == "0");
}

// These are ffmpeg's own names: they follow "-c:v" and are also searched for in the encoder
// listing, so they must match its spelling exactly.
std::string_view encoder_name(BurnInEncoder encoder, BurnInVideoCodec codec) {
    const bool hevc = codec == BurnInVideoCodec::H265;
    if (encoder == BurnInEncoder::VideoToolbox)
        return hevc ? "hevc_videotoolbox" : "h264_videotoolbox";
    return hevc ? "libx265" : "libx264";
}

// The order is the order of the attempts. Software comes last and is not looked up, so there is
// something to fall back on whatever the listing holds.
std::vector<BurnInEncoder> encoders_from_listing(std::string_view listing, BurnInVideoCodec codec) {
    if (listing.find(encoder_name(BurnInEncoder::VideoToolbox, codec)) != std::string_view::npos)
        return {BurnInEncoder::VideoToolbox, BurnInEncoder::Software};
    return {BurnInEncoder::Software};
}

// A probe that cannot start or runs out of time leaves the listing empty, which means software
// encoding only and not an error.
std::vector<BurnInEncoder> detect_burn_in_encoders(const std::string& ffmpeg,
                                                   BurnInVideoCodec codec) {
    platform::ProcessOptions options{};
    options.timeout = probe_time_limit();
    const auto run =
        platform::run_process(ffmpeg, {"-hide_banner", "-encoders"}, std::move(options));
    std::string listing;
    if (run && !run->timed_out) {
        listing = utils::to_valid_utf8(run->stdout_data);
        // Keeps the last line of stdout and the first of stderr from running together into a name
        // that neither holds.
        listing.push_back('\n');
        listing.append(utils::to_valid_utf8(run->stderr_data));
    }
    return encoders_from_listing(listing, codec);
}

// Builds the full command line for one encoder. The video is mapped before the audio and so
// becomes output stream 0, which is_stream_copy_refusal relies on. "0:a?" takes every audio track,
// and its question mark lets a video without sound pass.
std::vector<std::string> burn_in_args(const BurnRender& render, BurnInEncoder encoder) {
    const auto& options = render.options;
    const std::string crf = fmt::format("{}", static_cast<unsigned>(resolve_crf(options)));
    const BurnInRateControl rate =
        calculate_burn_in_rate_control(options.video_codec, render.metadata);
    std::vector<std::string> args = {"-y",
                                     "-hide_banner",
                                     "-nostdin",
                                     "-i",
                                     render.video_path,
                                     "-map",
                                     fmt::format("0:v:{}", render.metadata.video_stream),
                                     "-map",
                                     "0:a?",
                                     "-vf",
                                     ffmpeg_arg(render.filter, render.prepared, render.metadata),
                                     "-c:v",
                                     std::string(encoder_name(encoder, options.video_codec))};
    append_video_encoder_args(args, encoder, options, crf, rate, h264_level(render.metadata));
    if (is_hdr(render.metadata))
        append_sdr_color_tags(args);
    if (render.copy_audio) {
        args.insert(args.end(), {"-c:a", "copy"});
    } else {
        args.insert(args.end(),
                    {"-c:a", "aac", "-b:a", normalize_audio_bitrate(options.audio_bitrate)});
    }
    const bool apple_container =
        options.container == BurnInContainer::Mp4 || options.container == BurnInContainer::Mov;
    // Moves the index to the front of the file, so that playback can start before all of it has
    // been loaded.
    if (apple_container)
        args.insert(args.end(), {"-movflags", "+faststart"});
    // Apple's players expect H.265 in these containers under the tag hvc1; ffmpeg would otherwise
    // write hev1.
    if (apple_container && options.video_codec == BurnInVideoCodec::H265)
        args.insert(args.end(), {"-tag:v", "hvc1"});
    args.push_back(render.output_path);
    // A global option, so it may follow the output path. It sends key=value lines to stdout, where
    // the attempt's line hook reads them.
    args.insert(args.end(), {"-progress", "pipe:1"});
    return args;
}

// The render fills 0.12 to 0.92 of the bar: 30 s of 120 s gives 0.12 + 0.8 * 0.25 = 0.32. Times
// outside the video are held to these ends. Without a duration above zero, NaN included, there is
// no share to report.
std::optional<float> render_progress(double seconds, std::optional<double> duration) {
    if (!duration || !(*duration > 0.0))
        return std::nullopt;
    const double share = std::clamp(seconds / *duration, 0.0, 1.0);
    return static_cast<float>(0.12 + 0.8 * share);
}

// Drops the oldest line before adding one, so the tail never grows past kLines however much ffmpeg
// prints.
void ErrorTail::push(std::string_view line) {
    if (lines_.size() == kLines)
        lines_.pop_front();
    lines_.emplace_back(line);
}

std::string ErrorTail::joined() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0)
            out.push_back('\n');
        out.append(lines_[i]);
    }
    return out;
}

// An error that already carries a service reason is more specific and passes unchanged; only one
// without gets the burn-in prefix and reason.
Error subtitle_burn_render_failure_error(Error ffmpeg_error) {
    if (!ffmpeg_error.service.reason.empty())
        return ffmpeg_error;
    ffmpeg_error.message = fmt::format("SUBTITLE_BURN_FAILED: {}", ffmpeg_error.message);
    ffmpeg_error.service.reason = std::string(error_handling::kBurnFailedReason);
    return ffmpeg_error;
}

// Makes one ffmpeg run and turns its end into success, cancellation or failure. The hooks hold
// references to this function's locals, so the child must be waited for before it returns.
Result<void> run_ffmpeg_burn_attempt(const BurnRender& render, const std::string& ffmpeg,
                                     BurnInEncoder encoder) {
    std::vector<std::string> args = burn_in_args(render, encoder);
    report_rendering(render.reporter, 0.12f);

    // Both hooks run on this thread, inside wait(). The reporter may answer true only once,
    // so the first true is kept; the cancel hook then kills ffmpeg and wait() reaps it.
    bool cancelled = false;
    auto poll_cancel = [&]() {
        if (!cancelled && render.reporter.is_cancelled())
            cancelled = true;
        return cancelled;
    };
    ErrorTail tail;
    platform::ProcessOptions options{};
    // The filter names "subtitle.ass" and "fonts" without a path, so ffmpeg has to run in their
    // folder. The video and output paths resolve from there too, so they must not be relative to
    // the caller's folder.
    options.working_directory = render.prepared.work_dir;
    options.lines_end_at_lf_only = true;
    options.line_limit = kLineLimit;
    options.capture_limit = kCaptureLimit;
    bool refused = false;
    options.on_stderr_line = [&](std::string_view line) {
        tail.push(line);
        // Remembered at once, because the line may have left the tail by the time ffmpeg exits.
        refused = refused || (render.copy_audio && is_stream_copy_refusal(line));
    };
    options.on_stdout_line = [&](std::string_view line) {
        // Asked before the line is read, so that no progress is reported once the user has
        // cancelled.
        if (poll_cancel())
            return;
        const auto seconds = parse_ffmpeg_progress_time(line);
        if (!seconds)
            return;
        if (const auto progress = render_progress(*seconds, render.metadata.duration))
            report_rendering(render.reporter, *progress);
    };
    // This copies the lambda, but both copies refer to the same flag, so an answer seen by either
    // hook counts for both.
    options.should_cancel = poll_cancel;
    options.cancel_poll_interval = kCancelPollInterval;

    auto child = platform::ChildProcess::spawn(ffmpeg, std::move(args), std::move(options));
    if (!child)
        return burn_failed(kFfmpegNotStarted);
    const auto finished = child->wait();
    // Tested before the result: a killed ffmpeg also looks like a failed one and would otherwise
    // be reported as an error and tried again with the next encoder.
    if (cancelled)
        return fail(std::string(error_handling::kSubtitleBurnCancelled), ErrorKind::cancelled);
    if (!finished)
        return burn_failed(kFfmpegExitedUnexpectedly);
    if (finished->status.success()) {
        logger::info(kLogTarget, "[Sub:Burn] ffmpeg render completed");
        return {};
    }
    // Raised only when the run failed, and never cleared here, so the caller has to set it to
    // false beforehand.
    if (refused && render.audio_copy_refused != nullptr)
        *render.audio_copy_refused = true;
    Error error = engine::ffmpeg_failure(kRenderLabel, finished->status, tail.joined());
    logger::warn(kLogTarget, "[Sub:Burn] ffmpeg failed while rendering subtitle burn-in");
    return std::unexpected(subtitle_burn_render_failure_error(std::move(error)));
}

// Returns at the first success. If all attempts fail, the error of the last one is returned and
// the earlier ones are lost; an empty encoder list gives an error of its own.
Result<void> run_ffmpeg_burn(const BurnRender& render,
                             std::optional<std::vector<BurnInEncoder>> encoders) {
    auto ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    if (!encoders)
        encoders = detect_burn_in_encoders(*ffmpeg, render.options.video_codec);
    std::optional<Error> last;
    for (const BurnInEncoder encoder : *encoders) {
        auto attempt = run_ffmpeg_burn_attempt(render, *ffmpeg, encoder);
        if (attempt)
            return {};
        // Comes before the cancellation check, so that a cancelled render leaves no partial file
        // either.
        remove_output(render.output_path);
        if (attempt.error().is(ErrorKind::cancelled))
            return attempt;
        if (encoder != BurnInEncoder::Software) {
            logger::warn(kLogTarget,
                         fmt::format("[Sub:Burn] Hardware encoder {} failed, retrying next encoder",
                                     encoder_name(encoder, render.options.video_codec)));
        }
        last = std::move(attempt.error());
    }
    if (last)
        return std::unexpected(std::move(*last));
    return burn_failed(kNoRenderAttempt);
}

}  // namespace tarnwick::commands::subtitle_burn
