/*
 * Locates a helper program on disk and accepts it only after its integrity check. The search
 * builds candidate paths from the executable's location and, for a development build, the working
 * directory, then walks them in order of preference. Each existing candidate is opened once,
 * checked through that descriptor, and the descriptor is remembered for a later start. A candidate
 * that fails is logged and skipped, and the failure flag travels through the whole search so that
 * the result can tell a rejected program from an absent one.
 */
#include "platform/external_binary.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "logger/log.h"
#include "platform/verified_programs.h"
#include "security/checksum_manifest.h"
#include "utils/process_paths.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnwick_lib::utils";

// A dangling link answers false, because status() looks at the link's target and not at the link.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Splits a path for comparison without touching the disk: "/a//b/./c/" gives "/", "a", "b", "c".
// The trailing separator shows up as an empty last part, which is skipped.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const fs::path& part : p) {
        const std::string& s = part.native();
        // A leading "." is kept: "./a" and "a" are different relative paths.
        if (s.empty() || (s == "." && !first))
            continue;
        out.push_back(s);
        first = false;
    }
    return out;
}

// The folder itself, then each ancestor up to the root.
std::vector<fs::path> self_and_ancestors(const fs::path& p) {
    std::vector<fs::path> out{p};
    std::optional<fs::path> next = utils::parent_folder(p);
    // An empty parent ends the walk as well; joined with a folder name it would give a path
    // relative to the working directory.
    while (next && !next->empty()) {
        out.push_back(*next);
        next = utils::parent_folder(*next);
    }
    return out;
}

// The order of the list is the order of preference. When the working directory is the shell
// project folder itself, the first and the third path below coincide, and push_unique_path keeps
// one of them, so the file is not hashed twice in a pass.
std::vector<fs::path> development_candidates(const std::string& suffixed, const fs::path& exe,
                                             const fs::path& cwd) {
    std::vector<fs::path> out;
    // Whoever starts an installed program picks its working directory: only a development
    // build looks for programs there.
    if (utils::runs_from_development_build(exe)) {
        push_unique_path(out, cwd / "binaries" / suffixed);
        push_unique_path(out, cwd / utils::kShellProjectFolder / "binaries" / suffixed);
        if (std::optional<fs::path> parent = utils::parent_folder(cwd)) {
            push_unique_path(out, *parent / utils::kShellProjectFolder / "binaries" / suffixed);
        }
    }
    for (const fs::path& a : self_and_ancestors(exe)) {
        // Tests for the project folder, not for the program in it: the nearest ancestor that has
        // the folder ends the walk even when its "binaries" lacks the file.
        if (exists_following_links(a / utils::kShellProjectFolder)) {
            push_unique_path(out, a / utils::kShellProjectFolder / "binaries" / suffixed);
            break;
        }
    }
    return out;
}

}  // namespace

// The comparison is lexical: ".." and links are not resolved, so "/a/b/../c" and "/a/c" count as
// different.
bool same_path_components(const fs::path& a, const fs::path& b) {
    return a.has_root_directory() == b.has_root_directory() && components(a) == components(b);
}

void push_unique_path(std::vector<fs::path>& list, fs::path path) {
    for (const fs::path& existing : list) {
        if (same_path_components(existing, path))
            return;
    }
    list.push_back(std::move(path));
}

void log_external_binary_found(std::string_view message) {
    logger::info(kTarget, message);
}

// Answers for the check alone; unlike check_and_keep, it remembers no descriptor for a later
// start.
bool integrity_allows_external_binary(std::string_view name, const fs::path& path) {
    Result<void> verified = security::verify_external_binary_integrity(name, path);
    if (verified)
        return true;
    logger::error(kTarget, "[System:Binary] Integrity check failed: " + verified.error().message);
    return false;
}

namespace {

// Checks the candidate through a descriptor of its own and keeps that descriptor as what a
// start of this path runs.
bool check_and_keep(std::string_view name, const fs::path& path) {
    int err = 0;
    const int fd = open_program_for_check(path, err);
    // A failed open is turned into the same kind of result as a failed check, so both share the
    // cleanup and log line below. EINVAL is how open_program_for_check reports something other
    // than a regular file.
    Result<void> verified = fd < 0
                                ? fail(security::quoted_path(path) +
                                       (err == EINVAL ? std::string(" is not a regular file")
                                                      : ": " + std::system_category().message(err)))
                                : security::verify_external_binary_integrity(name, path, fd);
    if (verified) {
        // The descriptor stays open and is handed over here; only the failing path closes it.
        // Hashing and starting through one descriptor means that a file swapped in at this path
        // afterwards is not what runs.
        remember_verified_program(path, fd);
        return true;
    }
    if (fd >= 0)
        ::close(fd);
    logger::error(kTarget, "[System:Binary] Integrity check failed: " + verified.error().message);
    return false;
}

}  // namespace

// A rejected candidate does not stop the search. The flag is set but never cleared here, so a
// caller can pass the same one to several calls and learn whether any of them met a failure.
std::optional<fs::path> find_existing_external_binary(std::string_view name,
                                                      const std::vector<fs::path>& candidates,
                                                      std::string_view found_message,
                                                      bool* failed_integrity) {
    for (const fs::path& candidate : candidates) {
        if (!exists_following_links(candidate))
            continue;
        if (!check_and_keep(name, candidate)) {
            if (failed_integrity != nullptr)
                *failed_integrity = true;
            continue;
        }
        log_external_binary_found(found_message);
        return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> detect_external_binary_path_from(std::string_view name,
                                                         const fs::path& executable,
                                                         const fs::path& working_directory) {
    // Drops the failure flag, so a rejected program and a missing one look alike to this caller.
    return search_external_binary_from(name, executable, working_directory).path;
}

BinarySearch search_external_binary_from(std::string_view name, const fs::path& executable,
                                         const fs::path& working_directory) {
    bool failed = false;
    const std::string bare(name);
    const std::string suffixed = security::suffixed_binary_name(name);
    const std::vector<fs::path> dev =
        development_candidates(suffixed, executable, working_directory);

    // A development build prefers the source tree's live copies over anything bundled.
    if (utils::runs_from_development_build(executable)) {
        // Returning a hit builds a BinarySearch whose flag is false, even if an earlier candidate
        // failed: the flag matters only when nothing was found.
        if (auto hit = find_existing_external_binary(
                name, dev, "[System:Binary] Found live dev binary in source binaries", &failed)) {
            return hit;
        }
    }

    // For an executable /opt/app/bin/tool the places are, in order, the bare name in /opt/app/bin,
    // then the suffixed name in /opt/app/Resources, /opt/app/bin and /opt/app/bin/binaries.
    if (std::optional<fs::path> x = utils::parent_folder(executable)) {
        struct Place {
            fs::path path;
            std::string_view message;
        };
        std::vector<Place> places;
        places.push_back({*x / bare, "[System:Binary] Found bundled binary (renamed)"});
        if (std::optional<fs::path> c = utils::parent_folder(*x)) {
            places.push_back(
                {*c / "Resources" / suffixed, "[System:Binary] Found binary in Resources"});
        }
        places.push_back({*x / suffixed, "[System:Binary] Found binary next to exe"});
        places.push_back(
            {*x / "binaries" / suffixed, "[System:Binary] Found binary in binaries dir"});
        // One call per place, because each has its own log message; the shared flag joins their
        // failures.
        for (const Place& place : places) {
            if (auto hit =
                    find_existing_external_binary(name, {place.path}, place.message, &failed)) {
                return hit;
            }
        }
    }

    // For an installed program this is the first look at the list, which then holds at most the
    // project folder found above the executable.
    if (auto hit = find_existing_external_binary(
            name, dev, "[System:Binary] Found binary in development source binaries", &failed)) {
        return hit;
    }
    logger::debug(kTarget, "[System:Binary] No binary found for: " + bare);
    return BinarySearch(std::nullopt, failed);
}

std::optional<fs::path> detect_external_binary_path(std::string_view name) {
    return search_external_binary(name).path;
}

BinarySearch search_external_binary(std::string_view name) {
    std::optional<fs::path> exe = utils::current_executable_path();
    std::optional<fs::path> cwd = utils::current_working_directory();
    // Both paths are required, even though an installed program would not search the working
    // directory. The empty result reads as missing, not as failed.
    if (!exe || !cwd)
        return {};
    return search_external_binary_from(name, *exe, *cwd);
}

}  // namespace tarnwick::platform
