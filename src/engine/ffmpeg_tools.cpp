/*
 * Locates the ffmpeg and ffprobe programs, turns a failed run into a logged error, and converts
 * paths and numbers to and from command-line text. Both command getters go through one
 * process-wide locator, whose optional origin is the only state kept here and is guarded by a
 * mutex. The search runs anew on each call, so a reset takes effect from the next lookup. A
 * failure's code travels in the error's reason, where the encoder test reads it back.
 */
#include "engine/ffmpeg_tools.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "logger/log.h"
#include "logger/redaction.h"
#include "platform/external_binary.h"
#include "utils/debug_text.h"
#include "utils/number_text.h"
#include "utils/utf8.h"

namespace tarnwick::engine {

namespace fs = std::filesystem;

std::optional<fs::path> MediaProgramLocator::locate(std::string_view name) const {
    std::optional<Origin> origin;
    {
        // The lock covers only the copy of the origin. The search then runs unlocked, and a reset
        // meanwhile cannot change the pair it works with.
        std::lock_guard lock(mu_);
        origin = origin_;
    }
    if (origin) {
        return platform::detect_external_binary_path_from(name, origin->executable,
                                                          origin->working_directory);
    }
    return platform::detect_external_binary_path(name);
}

void MediaProgramLocator::reset(std::optional<Origin> origin) {
    std::lock_guard lock(mu_);
    origin_ = std::move(origin);
}

MediaProgramLocator& media_program_locator() {
    static MediaProgramLocator instance;
    return instance;
}

namespace {

Result<std::string> locate_program(std::string_view name, std::string_view not_found) {
    std::optional<fs::path> path = media_program_locator().locate(name);
    if (!path || !utils::is_valid_utf8(path->native()))
        return fail(std::string(not_found));
    return path->string();
}

}  // namespace

Result<std::string> get_ffmpeg_command() {
    return locate_program("ffmpeg", kFfmpegNotFound);
}

Result<std::string> get_ffprobe_command() {
    return locate_program("ffprobe", kFfprobeNotFound);
}

std::string exit_code_debug(const platform::ExitStatus& status) {
    return utils::debug_optional(status.code, [](int code) { return fmt::format("{}", code); });
}

Error ffmpeg_failure(std::string_view label, const platform::ExitStatus& status,
                     std::string_view stderr_bytes) {
    // The cause is looked for in the raw error output, while the log lines get only the summary.
    const std::optional<std::string> code =
        logger::classify_process_failure(status.code, stderr_bytes);
    const std::string summary = logger::safe_stderr_summary(stderr_bytes);
    if (code) {
        logger::warn(kLogTarget, fmt::format("[System:Binary] {} failed error_code={} "
                                             "exit_code={} stderr_summary={}",
                                             label, *code, exit_code_debug(status), summary));
        Error error(fmt::format("{}: {} failed", *code, label));
        error.service.reason = *code;
        return error;
    }
    logger::warn(kLogTarget, fmt::format("[System:Binary] {} failed exit_code={} stderr_summary={}",
                                         label, exit_code_debug(status), summary));
    return Error(fmt::format("{} failed", label));
}

bool is_ffmpeg_audio_encoder_unavailable(const Error& error) {
    return error.service.reason == kAudioEncoderUnavailable;
}

std::vector<std::string> quiet_ffmpeg_args() {
    return {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
}

std::string media_path_arg(const fs::path& path) {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing, and the path then goes on as
    // given. In the folder /data, "-a.wav" becomes "/data/-a.wav".
    fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.empty())
        return path.string();
    return absolute.string();
}

// Kept apart from the double form: widened first, 0.3f would come out as "0.30000001192092896".
std::string plain_number(float value) {
    return utils::plain_number_text(value);
}

std::string plain_number(double value) {
    return utils::plain_number_text(value);
}

std::optional<double> progress_seconds(std::string_view line) {
    for (const std::string_view key : {"out_time_us=", "out_time_ms="}) {
        if (!line.starts_with(key))
            continue;
        // "out_time_us=1500000" gives 1.5, while a value such as "N/A" gives nothing.
        // parse_decimal accepts inf and nan, hence the finite test after it.
        const std::optional<double> us = parse_decimal(line.substr(key.size()));
        if (!us || !std::isfinite(*us))
            return std::nullopt;
        return *us / 1e6;
    }
    return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string_view t = text;
    bool negative = false;
    // from_chars takes a leading minus but no plus, so the sign is removed here and put back at
    // the end. A second sign must be refused by hand, or "+-5" would pass as -5.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() == '+' || t.front() == '-')
        return std::nullopt;
    // from_chars would also take "nan(...)", which is no number here.
    if (t.find('(') != std::string_view::npos)
        return std::nullopt;
    double value = 0;
    const auto res =
        std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
    // Tested before the range error, because from_chars moves past the whole number even when it
    // is out of range: "1e999" goes on to become infinity, "1e999x" is refused.
    if (res.ptr != t.data() + t.size())
        return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, by the exponent's sign.
        const std::size_t e = t.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string fixed_number(double value, int decimals) {
    // The inner braces take the digit count from `decimals`. The value is rounded, so 1.23456 with
    // 3 gives "1.235"; a negative count makes fmt throw.
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace tarnwick::engine
