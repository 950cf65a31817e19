#pragma once

// The files of the transcript and translate subtasks: the subtitle file they read, the base
// name of what they write and the free name of their main result file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::uint32_t kMaxNameCounter = 1000;

// The whole file as UTF-8 text (UTF-16/32 with a byte-order mark decoded), read as a user's
// subtitle input (transcription_core::read_subtitle_input: a regular file of sane size, the
// read ending with the run's cancel); its error text, or utils::kNotUtf8Text with the reason
// error_handling::kSubtitleNotUtf8Reason, on failure.
Result<std::string> read_utf8_text_file(const std::filesystem::path& path);

// The input's last component without its last extension (std::filesystem's stem), when there
// is one and it is valid UTF-8; otherwise `fallback`.
std::string input_file_stem(std::string_view input_path, std::string_view fallback);

// input_file_stem with "output" as fallback, every trailing ".origin" removed
// ("talk.origin.origin" gives "talk"), cut to fit a file name with any of our suffixes
// (engine::fit_output_stem).
std::string arm_output_stem(std::string_view input_path);

// Writes `content` to a new file named stem + suffix in `folder`, else stem + "(n)" + suffix
// for n = 1 .. max_counter, else stem + "(<unix seconds>)" + suffix (with a further "(n)" should
// even that be taken). The file is written whole under a hidden name and moved onto a name
// only while it is free, so nothing existing is ever overwritten and the name never holds a
// part. A file that cannot be written gives the operating system's text, and nothing is left.
Result<std::filesystem::path> write_new_output_file(const std::filesystem::path& folder,
                                                    std::string_view stem, std::string_view suffix,
                                                    std::string_view content,
                                                    std::int64_t unix_seconds,
                                                    std::uint32_t max_counter = kMaxNameCounter);

// The files of one result that go together: stem + suffix each, all moving to the next free
// name together ("(n)", then the Unix time, as write_new_output_file), each taken as
// write_new_output_file takes its name. The paths in the order given; on a
// failure none of the set is left.
struct OutputFileText {
    std::string suffix;
    std::string content;
};
Result<std::vector<std::filesystem::path>> write_new_output_files(
    const std::filesystem::path& folder, std::string_view stem,
    const std::vector<OutputFileText>& files, std::int64_t unix_seconds,
    std::uint32_t max_counter = kMaxNameCounter);

// True when `formats` holds exactly `format` (case-sensitive).
bool wants_format(const std::vector<std::string>& formats, std::string_view format);

}  // namespace tarnwick::commands::ai_subtitles
