#pragma once

// PATH repair for a launch from the desktop: a program started from a launcher gets a short
// PATH that may miss the folders where the user's tools live. Each fixed candidate that exists
// and is not yet on PATH goes to the front.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::main {

// The eight candidates, in order; `home` is the value of HOME ("" when unset).
std::vector<std::string> path_candidates(std::string_view home);

// The repaired PATH text. Components are compared byte for byte ("/usr/local/bin/" is not
// "/usr/local/bin"); empty components are kept; accepted candidates end up in reverse order in
// front of the old components.
std::string repair_path(std::string_view path, const std::vector<std::string>& candidates,
                        const std::function<bool(const std::string&)>& exists);

// Rewrites PATH of this process from HOME and PATH, then logs that it did. Runs before any other
// thread exists.
void initialize_macos_path();

}  // namespace tarnwick::main
