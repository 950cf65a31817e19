/*
 * Scoped owners for temporary folders and files in the process's run folder. An empty path means
 * nothing is owned: moves and release() leave the source that way, and the destructors then do
 * nothing. Folders are created at once, while for files only a name is picked.
 */
#include "platform/temp_path.h"

#include <string>
#include <system_error>

#include "platform/run_temp_dir.h"
#include "utils/uuid.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

Result<TempDir> TempDir::create(std::string_view prefix) {
    Result<fs::path> root = try_run_temp_dir();
    if (!root)
        return std::unexpected(root.error());
    fs::path p = *root / (std::string(prefix) + utils::new_uuid_v4());
    std::error_code ec;
    // create_directory also returns false, with no error set, when the folder already exists; a
    // folder made by someone else is never adopted.
    if (!fs::create_directory(p, ec)) {
        return fail(ec ? ec.message() : "Temporary folder already exists");
    }
    return TempDir(std::move(p));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `old` takes the present folder and removes it at the end of this block. The self-check
        // above matters: without it, a self-move would delete the folder still in use.
        TempDir old(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
}

fs::path TempDir::release() {
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

// Throws when there is no run folder, where TempDir::create returns the error.
TempFile TempFile::reserve(std::string_view prefix, std::string_view suffix) {
    return TempFile(run_temp_dir() /
                    (std::string(prefix) + utils::new_uuid_v4() + std::string(suffix)));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        TempFile old(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempFile::~TempFile() {
    if (!path_.empty()) {
        std::error_code ec;
        // A file that was never made is no error here, and the error code form keeps a failed
        // removal from throwing out of the destructor.
        fs::remove(path_, ec);
    }
}

fs::path TempFile::release() {
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

}  // namespace tarnwick::platform
