#pragma once

#include <string_view>

// Events the shell itself sends to the page about its window. The page subscribes to them with
// the event operations like to any back-end event.
namespace tarnwick::shell::window_events {

inline constexpr std::string_view kResized = "window:resized";
inline constexpr std::string_view kThemeChanged = "window:theme-changed";  // "light" or "dark"
// {"type":"enter"|"over"|"drop"|"leave","paths":[...],"position":{"x":..,"y":..}}
inline constexpr std::string_view kDragEnter = "window:drag-enter";
inline constexpr std::string_view kDragOver = "window:drag-over";
inline constexpr std::string_view kDragDrop = "window:drag-drop";
inline constexpr std::string_view kDragLeave = "window:drag-leave";

}  // namespace tarnwick::shell::window_events
