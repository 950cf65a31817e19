/*
 * Puts missing tool folders at the front of this process's PATH. The environment is read and
 * written only in initialize_macos_path; repair_path works on plain text and asks its `exists`
 * callback about the disk. The new value replaces PATH through setenv, so child processes that
 * inherit the environment see it too.
 */
#include "main/path_repair.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "logger/log.h"
#include "utils/utf8.h"

namespace tarnwick::main {

std::vector<std::string> path_candidates(std::string_view home) {
    return {
        std::string(home) + "/.local/bin",
        "/opt/homebrew/bin",
        "/opt/homebrew/sbin",
        "/usr/local/bin",
        "/usr/local/sbin",
        "/Library/Frameworks/Python.framework/Versions/Current/bin",
        "/opt/local/bin",
        "/opt/local/sbin",
    };
}

std::string repair_path(std::string_view path, const std::vector<std::string>& candidates,
                        const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> parts;
    // An empty PATH gives no components; splitting it would give one empty component and leave a
    // stray ':' at the end.
    if (!path.empty()) {
        std::size_t pos = 0;
        while (true) {
            std::size_t next = path.find(':', pos);
            if (next == std::string_view::npos) {
                parts.emplace_back(path.substr(pos));
                break;
            }
            parts.emplace_back(path.substr(pos, next - pos));
            pos = next + 1;
        }
    }
    for (const auto& candidate : candidates) {
        // Parts already include the candidates added so far, so a repeated candidate goes in once.
        if (std::find(parts.begin(), parts.end(), candidate) != parts.end())
            continue;
        if (!exists(candidate))
            continue;
        // With PATH "/usr/bin", adding "/opt/homebrew/bin" and then "/opt/homebrew/sbin" gives
        // "/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin".
        parts.insert(parts.begin(), candidate);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out.push_back(':');
        out += parts[i];
    }
    return out;
}

void initialize_macos_path() {
    const char* home = std::getenv("HOME");
    const char* path = std::getenv("PATH");
    std::string_view current = path != nullptr ? path : "";
    // A PATH that is not valid UTF-8 is read as empty, as if unset.
    if (!utils::is_valid_utf8(current))
        current = {};
    auto repaired = repair_path(current, path_candidates(home != nullptr ? home : ""),
                                [](const std::string& p) {
                                    // With an error code the check returns false instead of
                                    // throwing, so a folder that can't be examined is skipped.
                                    std::error_code ec;
                                    return std::filesystem::exists(p, ec);
                                });
    ::setenv("PATH", repaired.c_str(), 1);
    logger::info(logger::targets::kApp, "[Env] Initialized PATH for macOS app");
}

}  // namespace tarnwick::main
