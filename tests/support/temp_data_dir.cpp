/*
 * Gives each fixture its own UUID-named folder under the system's temporary directory. The
 * data-directory fixture also redirects XDG_DATA_HOME for the whole process, so overlapping
 * instances must end in reverse order of construction.
 */
#include "support/temp_data_dir.h"

#include <cstdlib>
#include <stdexcept>

#include "app_config.h"
#include "utils/uuid.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

namespace {
fs::path make_temp_folder(const char* prefix) {
    fs::path p = fs::temp_directory_path() / (std::string(prefix) + utils::new_uuid_v4());
    fs::create_directories(p);
    return p;
}
}  // namespace

TempDataDir::TempDataDir() : root_(make_temp_folder("tarnwick-test-data-")) {
    // Copied into a string because setenv may invalidate the pointer; an unset variable leaves
    // saved_ empty, so it is unset again later.
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        saved_ = old;
    }
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
}

TempDataDir::~TempDataDir() {
    if (saved_) {
        ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path TempDataDir::app_data_dir() const { return root_ / config::kBundleIdentifier; }

TempFolder::TempFolder() : path_(make_temp_folder("tarnwick-test-")) {}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace tarnwick::testing
