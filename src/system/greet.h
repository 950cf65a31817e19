#pragma once

#include <string>
#include <string_view>

namespace tarnwick::system {

// The greeting sentence with the name in it; an empty name leaves its place empty.
std::string greet(std::string_view name);

}  // namespace tarnwick::system
