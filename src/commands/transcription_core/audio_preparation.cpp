/*
 * Turns a media file into an audio file by building ffmpeg command lines and running them as child
 * processes. Each conversion finds the program, places the audio on the media clock with the
 * decode filters and runs; ffmpeg_convert alone leaves the exit status to its caller. Two
 * functions choose between codecs: one starts with MP3 and goes to AAC only when the encoder is
 * missing, the other starts with AAC and goes to MP3 after a non-zero exit. Both give the output
 * name to the guard before ffmpeg can create the file, and return the path that was written.
 */
#include "commands/transcription_core/audio_preparation.h"

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "commands/transcription_core/audio_probe.h"
#include "commands/transcription_core/temp_files.h"
#include "engine/ffmpeg_tools.h"
#include "logger/log.h"
#include "logger/redaction.h"
#include "utils/debug_text.h"
#include "utils/error_wrap.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

// ffmpeg at "-loglevel error" says little, but a damaged input can make it complain about
// every frame; the tail is what explains the failure.
constexpr std::size_t kCaptureLimit = 1 << 20;

// ffmpeg reads its arguments by position, so `rest` must keep its own order: the input, then the
// output's options, then the output name. The quiet options go in front, where they cannot come
// between an option and its value.
std::vector<std::string> with_quiet_start(std::initializer_list<std::string> rest) {
    std::vector<std::string> args = engine::quiet_ffmpeg_args();
    args.insert(args.end(), rest);
    return args;
}

// For the runs whose error output is read afterwards; the limit is 1 << 20 = 1,048,576 bytes.
// normalize_audio sets its own options, as it looks at the exit status only.
platform::ProcessOptions captured() {
    platform::ProcessOptions options;
    options.capture_limit = kCaptureLimit;
    return options;
}

// The file name in the debug form of an optional: Some("talk.mp4") or None.
std::string file_name_debug(const fs::path& path) {
    // A path that ends in a separator, such as "talks/", has no file name and gives None. The
    // folders are dropped either way, so the log does not show where the file lies.
    const auto name = path.has_filename() ? std::optional(path.filename().string()) : std::nullopt;
    return utils::debug_optional(name, [](const std::string& text) {
        std::string quoted = "\"";
        for (char c : text) {
            // A quote inside the name would otherwise look like its end, and a backslash at the
            // end would seem to escape the closing quote: a"b.mp4 is written as "a\"b.mp4".
            if (c == '"' || c == '\\')
                quoted.push_back('\\');
            quoted.push_back(c);
        }
        return quoted + "\"";
    });
}

constexpr std::string_view kConversionFailed = "Audio conversion failed: ";

// The error with the conversion's prefix, its kind and reason kept.
Error conversion_failed(Error error) {
    // Only the text changes. `service` stays as it was, so a caller can still tell the failure by
    // its reason.
    error.message = fmt::format("{}{}", kConversionFailed, error.message);
    return error;
}

// Captured, with each progress line's seconds handed to `on_seconds`.
platform::ProcessOptions progress_captured(const std::function<void(double)>& on_seconds) {
    // The line handler holds `on_seconds` by reference, so the callable must outlive the run that
    // uses these options; convert_first_audio passes on its own parameter, which does. Lines
    // without a time are passed over. An empty callable sets no handler, since calling it would
    // throw.
    platform::ProcessOptions options = captured();
    if (on_seconds) {
        options.on_stdout_line = [&on_seconds](std::string_view line) {
            if (std::optional<double> seconds = engine::progress_seconds(line))
                on_seconds(*seconds);
        };
    }
    return options;
}

}  // namespace

// A target of -16 gives "loudnorm=I=-16:TP=-1.5:LRA=11": integrated loudness, true peak and
// loudness range. No measured values are passed, so the filter works in its single-pass mode.
std::string loudnorm_filter(float target_lufs) {
    return "loudnorm=I=" + engine::plain_number(target_lufs) + ":TP=-1.5:LRA=11";
}

Result<platform::ProcessOutput> ffmpeg_convert(const fs::path& input, const fs::path& output,
                                               std::string_view codec, const MediaClock& clock) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    // "-vn" keeps a video stream or cover picture out of the audio file. There is no "-map", "-ar"
    // or "-ac" here, so ffmpeg picks the audio stream itself, and rate and channels are not forced
    // to the speech format as they are in convert_first_audio.
    Result<platform::ProcessOutput> out = platform::run_process(
        *ffmpeg,
        with_quiet_start({"-i", engine::media_path_arg(input), "-vn", "-af",
                          clocked_decode(clock).filters, "-acodec", std::string(codec),
                          engine::media_path_arg(output)}),
        captured());
    // An error here means there is no exit status to judge. A run that ended with a non-zero
    // status is still a value and goes back as one.
    if (!out)
        return std::unexpected(prefixed("FFmpeg invocation failed: ", std::move(out.error())));
    return out;
}

namespace {

// The conversion of the first audio stream. A run that could not start fails with the
// system's reason alone when `name_system_errors` is off (the caller prefixes every failure);
// a run that failed, with its coded failure (the encoder's absence as its reason).
Result<void> convert_first_audio(const fs::path& input, const fs::path& output,
                                 std::string_view codec,
                                 const std::function<void(double)>& on_seconds,
                                 const MediaClock& clock, bool name_system_errors) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    logger::info(engine::kLogTarget,
                 fmt::format("[Sub:Transcribe] Audio conversion start codec={}", codec));
    // "0:a:0" is the first audio stream of the only input, whatever other streams surround it. At
    // 64 kb/s an hour of speech takes about 64,000 / 8 * 3600 = 28.8 MB. The audio goes to a file,
    // which leaves standard output free for the progress lines.
    Result<platform::ProcessOutput> out = platform::run_process(
        *ffmpeg,
        with_quiet_start({"-i", engine::media_path_arg(input), "-map", "0:a:0", "-af",
                          clocked_decode(clock).filters, "-ar", "16000", "-ac", "1", "-c:a",
                          std::string(codec), "-b:a", "64k", engine::media_path_arg(output),
                          "-progress", "pipe:1"}),
        progress_captured(on_seconds));
    if (!out)
        return std::unexpected(name_system_errors ? conversion_failed(std::move(out.error()))
                                                  : std::move(out.error()));
    // The captured error output is handed over so that the failure can get its reason;
    // convert_first_audio_with_fallback decides on a second try from that.
    if (!out->status.success())
        return std::unexpected(
            engine::ffmpeg_failure("audio conversion", out->status, out->stderr_data));
    logger::info(engine::kLogTarget,
                 fmt::format("[Sub:Transcribe] Audio conversion done codec={}", codec));
    return {};
}

}  // namespace

Result<void> convert_first_audio_for_transcription(const fs::path& input, const fs::path& output,
                                                   std::string_view codec,
                                                   const std::function<void(double)>& on_seconds,
                                                   const MediaClock& clock) {
    // Nothing after this call adds the prefix, so a run that could not start must get it inside.
    return convert_first_audio(input, output, codec, on_seconds, clock, true);
}

Result<fs::path> convert_first_audio_with_fallback(const fs::path& input, std::string_view run_uuid,
                                                   TempFileGuard& guard,
                                                   const std::function<void(double)>& on_seconds,
                                                   const MediaClock& clock) {
    // A file without audio stops here, before a name is given to the guard or a conversion starts.
    // The count itself is not needed, as zero already comes back as an error.
    if (Result<std::size_t> count = ensure_audio_stream_available(input); !count)
        return std::unexpected(std::move(count.error()));

    const fs::path mp3 =
        temp_file_path(fmt::format("tarnwick_pipeline_{}_converted.mp3", run_uuid));
    guard.add(mp3);
    // `false` because conversion_failed is applied below to whatever error is returned; with
    // `true` a run that could not start would carry the prefix twice.
    Result<void> first = convert_first_audio(input, mp3, "libmp3lame", on_seconds, clock, false);
    if (first)
        return mp3;
    // Only a missing encoder is worth a second try: another codec does not mend a damaged input or
    // a program that cannot start. libmp3lame is an external library that an ffmpeg build may
    // lack, while "aac" is ffmpeg's own encoder.
    if (!engine::is_ffmpeg_audio_encoder_unavailable(first.error()))
        return std::unexpected(conversion_failed(std::move(first.error())));

    logger::warn(engine::kLogTarget,
                 "[Sub:Transcribe] MP3 encoder unavailable, retrying with AAC "
                 "error_code=FFMPEG_AUDIO_ENCODER_UNAVAILABLE");
    // The extension has to change with the codec, since ffmpeg chooses the container from the
    // output name. Callers must use the returned path and not assume MP3.
    const fs::path m4a =
        temp_file_path(fmt::format("tarnwick_pipeline_{}_converted.m4a", run_uuid));
    guard.add(m4a);
    Result<void> second = convert_first_audio(input, m4a, "aac", on_seconds, clock, false);
    if (!second)
        return std::unexpected(conversion_failed(std::move(second.error())));
    return m4a;
}

Result<void> normalize_audio(const fs::path& input, const fs::path& output, float target_lufs,
                             const MediaClock& clock) {
    Result<std::string> ffmpeg = engine::get_ffmpeg_command();
    if (!ffmpeg)
        return std::unexpected(std::move(ffmpeg.error()));
    logger::debug(engine::kLogTarget,
                  fmt::format("[Sub:Normalize] Normalizing audio to {} LUFS: {}",
                              engine::plain_number(target_lufs), file_name_debug(input)));
    // Only the exit status counts; ffmpeg's few error lines go to our own error stream.
    platform::ProcessOptions options;
    options.stdout_mode = platform::OutputMode::Discard;
    options.stderr_mode = platform::OutputMode::Inherit;
    // The clock filters come before loudnorm, so it measures audio that already has its final
    // timing. "-ar" is set explicitly because loudnorm can raise the sample rate to 192 kHz in
    // this mode.
    Result<platform::ProcessOutput> out = platform::run_process(
        *ffmpeg,
        with_quiet_start({"-i", engine::media_path_arg(input), "-af",
                          clocked_decode(clock).filters + "," + loudnorm_filter(target_lufs), "-ar",
                          "16000", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "64k",
                          engine::media_path_arg(output)}),
        options);
    if (!out)
        return std::unexpected(prefixed("FFmpeg loudnorm failed: ", std::move(out.error())));
    // The error output was not captured, so the message is a fixed text; the output path goes
    // along to temp_write_failure.
    if (!out->status.success())
        return std::unexpected(temp_write_failure("Audio normalization failed", output));
    logger::debug(engine::kLogTarget, "[Sub:Normalize] Audio normalized successfully");
    return {};
}

Result<fs::path> convert_audio_for_transcription(const fs::path& input, std::string_view run_uuid,
                                                 bool enable_normalization,
                                                 float loudness_target_lufs, TempFileGuard& guard,
                                                 const MediaClock& clock) {
    // Normalisation has no second codec: if this run fails, the whole step fails, and it does not
    // fall through to the plain conversion below.
    if (enable_normalization) {
        const fs::path converted =
            temp_file_path(fmt::format("tarnwick_transcribe_{}_converted.mp3", run_uuid));
        guard.add(converted);
        if (Result<void> done = normalize_audio(input, converted, loudness_target_lufs, clock);
            !done)
            return std::unexpected(std::move(done.error()));
        return converted;
    }

    const fs::path m4a = temp_file_path(fmt::format("tarnwick_transcribe_{}.m4a", run_uuid));
    guard.add(m4a);
    Result<platform::ProcessOutput> first = ffmpeg_convert(input, m4a, "aac", clock);
    // A program that could not be found or started ends the step, as the MP3 try would need the
    // same one. Only a run that ended with a non-zero status goes on to it.
    if (!first)
        return std::unexpected(prefixed("FFmpeg invocation failed: ", std::move(first.error())));
    if (first->status.success())
        return m4a;

    // Only a summary of the first try's error output may travel in the error text: the raw
    // text holds full paths and ends up in the database and the interface.
    const std::string first_stderr = logger::safe_stderr_summary(first->stderr_data);
    const fs::path mp3 = temp_file_path(fmt::format("tarnwick_transcribe_{}.mp3", run_uuid));
    guard.add(mp3);
    Result<platform::ProcessOutput> second = ffmpeg_convert(input, mp3, "libmp3lame", clock);
    // A second try that could not start and one that ended badly are treated alike: both lead to
    // the error below, which carries the summary of the first try.
    if (second && second->status.success())
        return mp3;
    return std::unexpected(temp_write_failure("FFmpeg conversion failed: " + first_stderr, mp3));
}

}  // namespace tarnwick::commands::transcription_core
