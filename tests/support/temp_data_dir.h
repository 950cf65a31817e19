#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::testing {

// A fresh temporary folder that XDG_DATA_HOME points at for the fixture's life, so the
// application data directory of the code under test lies inside it. Restores the old
// value and removes the folder afterwards.
class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    // The folder XDG_DATA_HOME names.
    const std::filesystem::path& root() const { return root_; }
    // root()/<bundle identifier>: the application data directory (not created).
    std::filesystem::path app_data_dir() const;

private:
    std::filesystem::path root_;
    std::optional<std::string> saved_;
};

// A plain temporary folder, removed with its contents at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick::testing
