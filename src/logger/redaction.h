#pragma once

// Keeping private data out of the log: paths become "[PATH]", and captured output of an
// external program is logged only as a short, redacted summary. All four functions are
// pure and never fail.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::logger {

inline constexpr std::string_view kPathPlaceholder = "[PATH]";

// What a log line shows in place of a file or folder path. The argument is deliberately
// ignored, so a line built with it can never leak the real path.
inline std::string sanitize_path_for_log(const std::filesystem::path&) {
    return std::string(kPathPlaceholder);
}
inline std::string sanitize_path_for_log(std::string_view) {
    return std::string(kPathPlaceholder);
}
inline std::string sanitize_path_for_log(const std::string&) {
    return std::string(kPathPlaceholder);
}
inline std::string sanitize_path_for_log(const char*) {
    return std::string(kPathPlaceholder);
}

// Removes web addresses ("[URL]"), key and token values ("[SECRET]") and absolute
// Windows and Unix paths ("[PATH]") from one line of outside text; tabs become blanks.
std::string redact_sensitive_log_line(std::string_view text);

// The last three non-empty lines of a program's error output (earliest first), each
// redacted and cut to 160 characters, joined with " | "; "empty" when there are none.
// Invalid UTF-8 shows as U+FFFD.
std::string safe_stderr_summary(std::string_view stderr_bytes);

// An error code for two known ffmpeg failures recognised in the error output:
// "FFMPEG_RUNTIME_DEPENDENCY_MISSING" or "FFMPEG_AUDIO_ENCODER_UNAVAILABLE". The exit
// status plays no part in the decision.
std::optional<std::string> classify_process_failure(std::optional<int> exit_status,
                                                    std::string_view stderr_bytes);

}  // namespace tarnwick::logger
