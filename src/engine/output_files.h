#pragma once

// Reading input files, and writing result files without overwriting anything by accident. A
// result file is written whole under a hidden name and moved onto a free name with a move that
// never replaces, so the free-name test and the taking are one step: a file that appears
// meanwhile is never overwritten, nothing a link points at is written through it, and a final
// name never holds an empty or partial file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error_handling/user_facing.h"
#include "utils/result.h"

namespace tarnwick::engine {

enum class CreateOutcome { Created, Exists, Failed };

// Creates an empty file only when nothing (not even a dangling link) has the name; on Failed
// `error` holds the operating system's text.
CreateOutcome create_exclusive(const std::filesystem::path& path, std::string& error);

// A set of result files that go together, named by a suffix: "" first, then "(1)" up to
// "(max_counter)", then "(<unix seconds>)", "(<unix seconds>)(1)" and so on. Each file is
// written whole and synced under a hidden name of its own in `folder` first; then the first
// suffix whose every name is free wins, and each file is moved onto its name with a move that
// never replaces, so nothing that exists (a file, a folder, a link) is ever written over and
// a final name only ever holds a whole file. When a name of a suffix is taken, the files
// already moved for it go back and the next suffix is tried. On a failure nothing of the set
// is left. `contents[i]` is the text of `names(suffix)[i]`.
struct SetWriteFailure {
    std::size_t file = 0;  // index of the name that could not be written
    std::string error;     // the operating system's text
    // The output folder's refusal, coded (write_failure_reason), or empty.
    std::string reason;

    // An error with `text`, coded as the folder's refusal where it is one.
    Error to_error(std::string text) const;
};

// The output folder's refusal that a failed write's errno is: a full disk or quota
// (OUTPUT_FOLDER_FULL), a folder read-only or without write rights (OUTPUT_FOLDER_NOT_WRITABLE);
// empty for any other.
std::string_view write_failure_reason(int error);
using NamesForSuffix = std::function<std::vector<std::string>(std::string_view suffix)>;
std::expected<std::vector<std::filesystem::path>, SetWriteFailure> write_file_set(
    const std::filesystem::path& folder, const NamesForSuffix& names,
    const std::vector<std::string_view>& contents, std::int64_t unix_seconds,
    std::uint32_t max_counter = 1000);

enum class MoveOutcome { Moved, Taken, Failed };

// Moves the file `from` onto `to` in the same folder only while nothing (not even a dangling
// link) has the name `to`; on Failed `error` holds the operating system's text.
MoveOutcome move_without_replacing(const std::filesystem::path& from,
                                   const std::filesystem::path& to, std::string& error);

// Makes a file's bytes, and the entries of a folder (a rename in it), last through a crash
// of the machine; a failure is ignored (the file stays as good as the disk made it).
void sync_file(const std::filesystem::path& file);
void sync_folder(const std::filesystem::path& folder);

// A hidden name beside `path`, in its folder, that no other write of this process uses.
std::filesystem::path hidden_sibling_for(const std::filesystem::path& path);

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
inline constexpr std::string_view kNotRegularFileReason =
    error_handling::kInputNotRegularFileReason;
inline constexpr std::string_view kTooLargeInputReason = error_handling::kSubtitleTooLargeReason;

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

}  // namespace tarnwick::engine
