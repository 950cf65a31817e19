#pragma once

// Ownership of the temporary files of one transcription run. Every file a run asks ffmpeg
// to write (converted audio, chunks, the output of a failed try) is handed to the run's
// guard before ffmpeg starts, so whatever way the run ends (success, failure, cancellation,
// an exception) the files are removed when the guard goes.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

class TempFileGuard {
  public:
    TempFileGuard() = default;
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    // Removes every file still held; a failed removal is ignored.
    ~TempFileGuard();

    // The guard owns `path` from now on (whether or not the file exists yet).
    void add(const std::filesystem::path& path);
    // Removes the file now and forgets it; false when it was not held.
    bool remove(const std::filesystem::path& path);
    // Removes every file now.
    void remove_all();
    // Gives up ownership: the file stays.
    bool release(const std::filesystem::path& path);
    std::vector<std::filesystem::path> paths() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::filesystem::path> paths_;
};

// This process's run folder in the system temporary directory (platform/run_temp_dir.h) joined
// with `name`.
std::filesystem::path temp_file_path(std::string_view name);

// A program failed while it wrote `file` in the run folder: when the folder's disk has no room
// left, the failure is that (coded TEMP_FOLDER_FULL, with the folder named), else `text`.
Error temp_write_failure(std::string_view text, const std::filesystem::path& file);

}  // namespace tarnwick::commands::transcription_core
