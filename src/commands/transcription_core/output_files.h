#pragma once

// Reading input files, and writing result files without overwriting anything by accident. A main
// result file is taken with an exclusive create, so the free-name test and the creation are one
// step: a file that appears meanwhile is never overwritten and nothing a link points at is written
// through it. Companion files that follow a chosen name are created or replaced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

enum class CreateOutcome { Created, Exists, Failed };

// Creates an empty file only when nothing (not even a dangling link) has the name; on Failed
// `error` holds the operating system's text.
CreateOutcome create_exclusive(const std::filesystem::path& path, std::string& error);

// A set of result files that go together, named by a suffix: "" first, then "(1)" up to
// "(max_counter)", then "(<unix seconds>)", "(<unix seconds>)(1)" and so on. The first suffix
// whose every name is free wins, and each of its files is created empty and exclusively, so
// nothing that exists (a file, a folder, a link) is ever written over. When a name of a
// suffix is taken, the files already created for it go again.
struct ReservationFailure {
    std::size_t file = 0;  // index of the name that could not be created
    std::string error;     // the operating system's text
};
using NamesForSuffix = std::function<std::vector<std::string>(std::string_view suffix)>;
std::expected<std::vector<std::filesystem::path>, ReservationFailure> reserve_file_set(
    const std::filesystem::path& folder, const NamesForSuffix& names, std::int64_t unix_seconds,
    std::uint32_t max_counter = 1000);

// The room kept after a stem for the longest name our outputs add to it
// (".origin(<unix seconds>)(1000).verbose.json" and the like).
inline constexpr std::size_t kOutputSuffixRoom = 64;

// `stem`, cut at a UTF-8 character boundary when stem + kOutputSuffixRoom would pass
// `name_max` bytes (a file name's limit), so that every name of a set built on it fits.
std::string fit_output_stem(std::string_view stem, std::size_t name_max = 255);

// Writes the whole text, creating the file or replacing its content: written and synced under
// a temporary name in the same folder, then renamed onto `path`, so the name holds the old
// content or the whole new one and never a part. Errors are the operating system's text.
Result<void> write_text_file(const std::filesystem::path& path, std::string_view content);

// A FIFO, device or socket under `path` is refused at once with "<name> is not a regular
// file", before any program or reader waits on it; anything else (a missing path too) passes,
// for the reader's own error.
Result<void> check_regular_input(const std::filesystem::path& path);

// The whole file as bytes; anything but a regular file is refused without waiting on it
// ("<name> is not a regular file"). Other errors are the operating system's text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The causes a refused input carries in its error's reason (Error::service.reason), for the
// callers that show the user what to mend.
inline constexpr std::string_view kNotRegularFileReason = "not_regular_file";
inline constexpr std::string_view kTooLargeInputReason = "too_large_for_subtitle";

// A user's subtitle or transcript file is far below this; anything larger is not one.
inline constexpr std::uint64_t kMaxSubtitleInputBytes = std::uint64_t{50} * 1024 * 1024;

// Reads a subtitle or transcript file the user named. Only a regular file is read: a FIFO, a
// device or a folder under such a name is refused without waiting on it ("<name> is not a
// regular file"), as is a file over `limit` bytes ("<name> is too large for a subtitle file",
// also when it grows past the limit while being read). It is read in pieces; between them
// `cancelled` (when given) is asked and a yes ends the read with "Cancelled".
Result<std::string> read_subtitle_input(const std::filesystem::path& path,
                                        const std::function<bool()>& cancelled = {},
                                        std::uint64_t limit = kMaxSubtitleInputBytes);

// Removes the file, ignoring a failure.
void remove_quietly(const std::filesystem::path& path);

// The operating system's text for an errno value.
std::string errno_text(int error);

}  // namespace tarnwick::commands::transcription_core
