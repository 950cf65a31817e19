/*
 * Asks ffprobe about a media file and turns its JSON into a stream count or into duration, sample
 * rate and media clock. Both probes take the same path: check that the input is a regular file,
 * find the program, run it under a time limit, judge the exit status, then give the output to a
 * reader. The readers work on bytes alone and start no process. Fields that are absent or of the
 * wrong type leave a default or a zero, while broken JSON and an impossible duration are errors.
 */
#include "commands/transcription_core/audio_probe.h"
#include "engine/output_files.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/ffmpeg_tools.h"
#include "error_handling/user_facing.h"
#include "logger/log.h"
#include "platform/child_process.h"
#include "utils/error_wrap.h"
#include "utils/json_text.h"
#include "utils/utf8.h"

namespace tarnwick::commands::transcription_core {

namespace fs = std::filesystem;

namespace {

// A probe that hangs (a stalled network share) must not hold its worker forever.
constexpr std::chrono::seconds kProbeTimeout{120};

// A returned value only says that the run gave a result. The exit status is left to the caller,
// which knows the label for its failure text.
Result<platform::ProcessOutput> run_ffprobe(const std::string& program,
                                            std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.timeout = kProbeTimeout;
    Result<platform::ProcessOutput> out = platform::run_process(program, std::move(args), options);
    if (!out)
        return std::unexpected(prefixed("FFprobe invocation failed: ", std::move(out.error())));
    return out;
}

// ffprobe ran to its end and could not read the file as media: cut off, no media at all, empty,
// or a folder. Coded as media without a readable audio stream, which running again on the same
// file cannot mend; a known cause of the program's own (a missing library) keeps its code, and
// a probe that was killed or timed out stays uncoded.
Error probe_failure(std::string_view label, const platform::ExitStatus& status,
                    std::string_view stderr_bytes) {
    // ffmpeg_failure goes first, because a reason it finds is more exact than the general one
    // below and must not be overwritten. Without an exit code, or with a signal, the file was not
    // judged by ffprobe, so it must not be blamed.
    Error error = engine::ffmpeg_failure(label, status, stderr_bytes);
    if (!error.service.reason.empty() || !status.code || status.signal)
        return error;
    // The new text is built from the old message before replacing it: the reason, the old message,
    // then the explanation. The reason is also stored in `service`, where code can read it without
    // searching the text.
    error.message = fmt::format("{}: {}: the file cannot be read as media",
                                error_handling::kAudioStreamMissingReason, error.message);
    error.service.reason = std::string(error_handling::kAudioStreamMissingReason);
    return error;
}

// ffprobe output may carry file names that are not UTF-8; they are read with U+FFFD.
Result<utils::Json> parse_json(std::string_view bytes) {
    try {
        // The parser reports malformed text by throwing; it is caught here so that the readers
        // only deal in Result.
        return utils::Json::parse(utils::to_valid_utf8(bytes));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

// Takes digits with at most one leading plus, which std::from_chars would not accept itself:
// "+48000" gives 48000, while "+", "-1", " 44100" and "44100.0" give nothing.
std::optional<std::uint32_t> parse_sample_rate(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint32_t value = 0;
    // The digits may still be too many for 32 bits: "4294967296" is one past the largest value and
    // comes back as an error code, so the result is nothing and not a wrapped number.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

Result<std::size_t> read_audio_stream_count(std::string_view stdout_bytes) {
    Result<utils::Json> json = parse_json(stdout_bytes);
    if (!json)
        return std::unexpected(
            prefixed("Failed to parse FFprobe audio stream output: ", std::move(json.error())));
    // Valid JSON of another shape counts as no streams, which ensure_audio_stream_available then
    // reports as missing audio. Two entries in "streams" give 2, whatever they hold, so the caller
    // must have asked for audio streams only.
    if (!json->is_object())
        return std::size_t{0};
    auto streams = json->find("streams");
    if (streams == json->end() || !streams->is_array())
        return std::size_t{0};
    return streams->size();
}

Result<AudioProperties> read_audio_properties(std::string_view stdout_bytes) {
    Result<utils::Json> json = parse_json(stdout_bytes);
    if (!json)
        return std::unexpected(
            prefixed("Failed to parse FFprobe output: ", std::move(json.error())));
    AudioProperties props;
    if (!json->is_object())
        return props;

    auto format = json->find("format");
    if (format != json->end() && format->is_object()) {
        auto duration = format->find("duration");
        // ffprobe writes the duration as a JSON string, such as "12.345", so a bare number is not
        // read. A text that is no decimal leaves the default, but one that parses to an unusable
        // value fails the whole read.
        if (duration != format->end() && duration->is_string()) {
            const std::string& text = duration->get_ref<const std::string&>();
            if (std::optional<double> d = engine::parse_decimal(text)) {
                // NaN, infinity and absurd lengths would send the chunk planning astray.
                if (!std::isfinite(*d) || *d > kMaxMediaDurationSeconds)
                    return fail("Invalid media duration: " + text);
                props.duration = *d;
            }
        }
    }

    auto streams = json->find("streams");
    if (streams != json->end() && streams->is_array()) {
        // The first audio stream with a readable rate decides. For a video stream, an audio stream
        // without "sample_rate" and an audio stream with "48000", the first two are passed over
        // and the result is 48000.
        for (const utils::Json& stream : *streams) {
            if (!stream.is_object())
                continue;
            auto type = stream.find("codec_type");
            auto rate = stream.find("sample_rate");
            if (type == stream.end() || !type->is_string() || *type != "audio")
                continue;
            if (rate == stream.end() || !rate->is_string())
                continue;
            if (std::optional<std::uint32_t> r =
                    parse_sample_rate(rate->get_ref<const std::string&>())) {
                props.sample_rate = *r;
                // Without this a later audio track would replace the rate already found.
                break;
            }
        }
    }
    // The clock is read from the whole document, not from the stream chosen above, so it is set
    // even when no sample rate was found.
    props.clock = read_media_clock(*json);
    return props;
}

Result<std::size_t> probe_audio_stream_count(const fs::path& media) {
    // A FIFO or device would hold ffprobe until its time limit.
    if (auto regular = engine::check_regular_input(media); !regular)
        return std::unexpected(std::move(regular.error()));
    Result<std::string> ffprobe = engine::get_ffprobe_command();
    if (!ffprobe)
        return std::unexpected(std::move(ffprobe.error()));
    // "-select_streams a" limits the list to audio and "stream=index" keeps each entry small, so
    // the length of the array is the answer. "-v error" still lets error lines through for
    // probe_failure.
    Result<platform::ProcessOutput> out =
        run_ffprobe(*ffprobe, {"-v", "error", "-select_streams", "a", "-show_entries",
                               "stream=index", "-of", "json", engine::media_path_arg(media)});
    if (!out)
        return std::unexpected(std::move(out.error()));
    if (!out->status.success())
        return std::unexpected(
            probe_failure("ffprobe audio stream probe", out->status, out->stderr_data));
    Result<std::size_t> count = read_audio_stream_count(out->stdout_data);
    if (!count)
        return count;
    logger::info(engine::kLogTarget,
                 fmt::format("[Sub:Transcribe] ffprobe audio_stream_count={}", *count));
    return count;
}

Result<std::size_t> ensure_audio_stream_available(const fs::path& media) {
    Result<std::size_t> count = probe_audio_stream_count(media);
    if (!count)
        return count;
    // Zero is a successful probe, and it becomes an error only here. A value returned from this
    // function is therefore at least 1.
    if (*count == 0) {
        logger::warn(
            engine::kLogTarget,
            "[Sub:Transcribe] Audio preflight failed error_code=MEDIA_AUDIO_STREAM_MISSING");
        Error missing{std::string(kAudioStreamMissing)};
        missing.service.reason = std::string(error_handling::kAudioStreamMissingReason);
        return std::unexpected(std::move(missing));
    }
    return count;
}

Result<AudioProperties> probe_audio_properties(const fs::path& media) {
    // A FIFO or device would hold ffprobe until its time limit.
    if (auto regular = engine::check_regular_input(media); !regular)
        return std::unexpected(std::move(regular.error()));
    Result<std::string> ffprobe = engine::get_ffprobe_command();
    if (!ffprobe)
        return std::unexpected(std::move(ffprobe.error()));
    // read_audio_properties needs both sections: "-show_format" gives the duration and
    // "-show_streams" the sample rates. Streams of other kinds are listed too, which is why the
    // reader checks "codec_type".
    Result<platform::ProcessOutput> out =
        run_ffprobe(*ffprobe, {"-v", "quiet", "-print_format", "json", "-show_format",
                               "-show_streams", engine::media_path_arg(media)});
    if (!out)
        return std::unexpected(std::move(out.error()));
    // The status is checked before the output is parsed, so an unreadable file is reported as such
    // and not as a JSON error.
    if (!out->status.success())
        return std::unexpected(probe_failure("FFprobe execution", out->status, out->stderr_data));
    return read_audio_properties(out->stdout_data);
}

}  // namespace tarnwick::commands::transcription_core
