#pragma once

// Files dragged onto the window arrive as a "text/uri-list"; the page gets their paths.

#include <string>
#include <string_view>
#include <vector>

#include "utils/json_text.h"

namespace tarnwick::shell {

// Local paths of the file:// entries of a URI list (comments and other schemes skipped,
// percent escapes decoded, a host other than empty or "localhost" skipped).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// The payload of a drag-and-drop window event: {"type":…,"paths":[…],"position":{"x":…,"y":…}};
// "paths" only for enter and drop.
utils::OrderedJson drag_drop_payload(std::string_view type, const std::vector<std::string>& paths,
                                     double x, double y);

}  // namespace tarnwick::shell
