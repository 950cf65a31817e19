#pragma once

// Finding ffmpeg and ffprobe. This is the one place that decides where the programs may
// come from: beside the executable (bare name), in a Resources folder or a "binaries"
// folder (suffixed name), or in the development source tree; never PATH, the home folder
// or system folders, and the working directory only for a development build. A candidate
// is accepted only when it is a regular file that passes the integrity check against the
// signed checksum manifest; the descriptor it was hashed through is what a later start of
// the answered path runs (platform/verified_programs.h). Nothing is cached: every call searches
// and hashes again (the manifest itself is loaded once per process).

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::platform {

// What a search found: the accepted program, or nothing, and then whether some candidate was
// there but failed its integrity check (a damaged or replaced program, not a missing one).
struct BinarySearch {
    std::optional<std::filesystem::path> path;
    bool failed_integrity = false;

    BinarySearch(std::optional<std::filesystem::path> found = std::nullopt,
                 bool integrity_failure = false)
        : path(std::move(found)), failed_integrity(integrity_failure) {}
};

// The accepted program file for a bare name ("ffmpeg", "ffprobe"), searched from the
// running executable and the working directory; nothing when no candidate qualifies, or
// when either of the two cannot be obtained.
std::optional<std::filesystem::path> detect_external_binary_path(std::string_view name);
// The same search, telling a program that failed its check from one that is missing.
BinarySearch search_external_binary(std::string_view name);

// The search itself, from an executable path and a working directory (both absolute).
std::optional<std::filesystem::path> detect_external_binary_path_from(
    std::string_view name, const std::filesystem::path& executable,
    const std::filesystem::path& working_directory);
BinarySearch search_external_binary_from(std::string_view name,
                                         const std::filesystem::path& executable,
                                         const std::filesystem::path& working_directory);

// Two paths are the same when their components are: repeated separators, "." inside the
// path and a trailing separator make no difference.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `path` unless the list already holds the same path.
void push_unique_path(std::vector<std::filesystem::path>& list, std::filesystem::path path);

// The first candidate that exists and passes the integrity check, after logging
// `found_message`. `failed_integrity`, when given, is set once a candidate fails the check.
std::optional<std::filesystem::path> find_existing_external_binary(
    std::string_view name, const std::vector<std::filesystem::path>& candidates,
    std::string_view found_message, bool* failed_integrity = nullptr);

// Runs the integrity check; a failure is logged with its text and answers false.
bool integrity_allows_external_binary(std::string_view name, const std::filesystem::path& path);

void log_external_binary_found(std::string_view message);

}  // namespace tarnwick::platform
