#pragma once

// The engine's contact with ffmpeg and ffprobe: where the verified programs are, how a
// failed run becomes an error text, and the small text rules the command lines share. Every
// ffmpeg or ffprobe run of the application finds its program through get_ffmpeg_command or
// get_ffprobe_command.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "utils/result.h"

namespace tarnwick::engine {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::transcription_core";

inline constexpr std::string_view kFfmpegNotFound =
    "Bundled FFmpeg not found. Please reinstall the app.";
inline constexpr std::string_view kFfprobeNotFound =
    "Bundled FFprobe not found. Please reinstall the app.";

// Where the program search starts from: the running executable and working directory, or,
// once set, a given pair (the search and the integrity check are the same either way). The
// headless host and the app never set it; tests point it at a folder of fake or copied
// programs with a manifest signed by a test key.
class MediaProgramLocator {
  public:
    struct Origin {
        std::filesystem::path executable;
        std::filesystem::path working_directory;
    };

    std::optional<std::filesystem::path> locate(std::string_view name) const;
    // Back to the running process's own locations, or to `origin` when given.
    void reset(std::optional<Origin> origin = std::nullopt);

  private:
    mutable std::mutex mu_;
    std::optional<Origin> origin_;
};

// The process-wide locator.
MediaProgramLocator& media_program_locator();

// The verified program path, or the not-found text above. A path that is not valid UTF-8
// counts as not found.
Result<std::string> get_ffmpeg_command();
Result<std::string> get_ffprobe_command();

// The code of a run whose encoder is missing (a build of ffmpeg without it).
inline constexpr std::string_view kAudioEncoderUnavailable = "FFMPEG_AUDIO_ENCODER_UNAVAILABLE";

// Turns a failed run into an error: its text "<CODE>: <label> failed" when the error output
// shows a known cause, else "<label> failed", with the known cause's code as its reason
// (service.reason, empty when none is known) for the callers that decide on it. The error
// output itself only reaches the WARN log line, as a redacted summary.
Error ffmpeg_failure(std::string_view label, const platform::ExitStatus& status,
                     std::string_view stderr_bytes);

// Whether a failure is a run whose encoder is missing, by its reason.
bool is_ffmpeg_audio_encoder_unavailable(const Error& error);

// Puts an audio stream on the media clock: a stream that starts after the picture (or after
// zero) is padded with silence from zero, samples before zero are dropped, so the decoded
// audio's first sample is at time zero of the file as a player shows it.
inline constexpr std::string_view kMediaClockFilter = "aresample=async=1:first_pts=0";

// The arguments every conversion run of ffmpeg begins with: overwrite, never read the
// terminal, no banner, errors only.
std::vector<std::string> quiet_ffmpeg_args();

// A media path as it is handed to ffmpeg and ffprobe: absolute, so that a relative name
// can never be read as an option.
std::string media_path_arg(const std::filesystem::path& path);

// The shortest decimal text that reads back as the same value, without exponent and
// without a fractional part for whole values: -23.0f gives "-23", 0.3f gives "0.3".
std::string plain_number(float value);
std::string plain_number(double value);

// Exactly `decimals` digits after the point: fixed_number(12.0, 3) gives "12.000".
std::string fixed_number(double value, int decimals);

// Reads a decimal number: one optional sign, then digits with an optional point and exponent
// ("1", "-.5", "2.5e-3"), or inf, infinity and nan in any letter case, never "nan(...)". No
// white space, nothing after the number; a value beyond a double is infinity, one too small 0.
std::optional<double> parse_decimal(std::string_view text);

// The seconds of "out_time_us=<n>" (or "out_time_ms=", which ffmpeg also gives in
// microseconds) in one line of ffmpeg's "-progress" output; nothing for any other line.
std::optional<double> progress_seconds(std::string_view line);

// "Some(1)" or "None": an optional exit code as log lines show it.
std::string exit_code_debug(const platform::ExitStatus& status);

}  // namespace tarnwick::engine
