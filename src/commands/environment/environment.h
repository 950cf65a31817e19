#pragma once

// The environment check (are ffmpeg and ffprobe there, verified and runnable, and which
// version each reports) and the application's version information. The check runs once and
// its result is kept for the rest of the run unless a forced check replaces it; callers that
// ask while a check runs wait for it and share its result.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "platform/external_binary.h"
#include "utils/json_text.h"

namespace tarnwick::commands::environment {

// The state of one external program.
struct DependencyStatus {
    bool installed = false;              // found, and its version run exited with 0
    std::optional<std::string> version;  // the version word, or "unknown"
    std::optional<std::string> path;     // the program that was run
    std::optional<std::string> error;    // why it is unusable; absent when installed

    // {"installed","version","path","error"}, absent values as null.
    utils::OrderedJson to_json() const;
    bool operator==(const DependencyStatus&) const = default;
};

struct EnvironmentStatus {
    DependencyStatus ffmpeg;
    DependencyStatus ffprobe;

    utils::OrderedJson to_json() const;
    bool operator==(const EnvironmentStatus&) const = default;
};

struct AppVersionInfo {
    std::string version;
    std::optional<std::string> build_stamp;  // always absent
    std::string display_version;

    utils::OrderedJson to_json() const;
};

// Finds a verified program by its bare name (the external-program search).
using BinaryLocator = std::function<platform::BinarySearch(std::string_view)>;

// The locator the application uses.
BinaryLocator default_binary_locator();

// The third word of the first line of `-version` output, or "unknown".
std::string version_from_output(std::string_view stdout_bytes);

// Finds `name` and runs it with "-version"; `label` ("FFmpeg", "FFprobe") names it in the
// not-found text.
DependencyStatus check_bundled_binary(std::string_view name, std::string_view label,
                                      const BinaryLocator& locate);

// The kept result and the single-flight guard of the check.
class EnvironmentCheckState {
  public:
    explicit EnvironmentCheckState(BinaryLocator locate = default_binary_locator());

    // The kept result unless `force`, else a fresh check; while another caller runs one,
    // waits for it first. The in-progress flag is cleared and waiters are woken however the
    // running check ends, so no caller is left waiting.
    EnvironmentStatus run(bool force);

    std::optional<EnvironmentStatus> cached() const;
    // Callers currently waiting for a running check.
    std::size_t waiting() const;
    // Forgets the kept result (not while a check runs); for tests and a host starting over.
    void reset(BinaryLocator locate = default_binary_locator());

  private:
    mutable std::mutex mu_;
    std::condition_variable finished_;
    std::optional<EnvironmentStatus> cached_;
    bool in_progress_ = false;
    std::size_t waiting_ = 0;
    BinaryLocator locate_;
};

// The process-wide state.
EnvironmentCheckState& environment_check_state();

EnvironmentStatus run_environment_check(bool force);
AppVersionInfo app_version_info();

// Commands: both always answer success.
api_response::ApiResponse check_environment(std::optional<bool> force);
api_response::ApiResponse get_app_version_info();

}  // namespace tarnwick::commands::environment
