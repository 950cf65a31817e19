#pragma once

// Window geometry kept across runs in "<app data>/.window-state.json", one record per window
// label: {"main":{"width":1200,"height":800,"x":10,"y":20,"maximized":false,"fullscreen":false}}.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "utils/result.h"

namespace tarnwick::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowGeometry {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
};

// The records of a state file. A file that is missing or unreadable gives no records (the
// window then opens at its defined size); a record with a width or height that is not a
// positive number is left out.
std::map<std::string, WindowGeometry> load_window_states(const std::filesystem::path& file);

// Writes all records at once through a temporary file, so a crash never leaves half a file.
Result<void> save_window_states(const std::filesystem::path& file,
                                const std::map<std::string, WindowGeometry>& states);

// The size to open at: the stored one, no smaller than the minimum.
WindowGeometry clamp_to_minimum(WindowGeometry g, int min_width, int min_height);

}  // namespace tarnwick::shell
