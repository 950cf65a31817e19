#pragma once

#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::platform {

// A folder in this process's run folder (platform/run_temp_dir.h) named "<prefix><uuid>",
// removed with everything in it when the owner goes away.
class TempDir {
  public:
    static Result<TempDir> create(std::string_view prefix);
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Gives up ownership: the folder stays.
    std::filesystem::path release();

  private:
    explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// A file path in this process's run folder, "<prefix><uuid><suffix>"; the file (if
// any was made there) is removed when the owner goes away. Nothing is created up front.
class TempFile {
  public:
    static TempFile reserve(std::string_view prefix, std::string_view suffix);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path release();

  private:
    explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace tarnwick::platform
