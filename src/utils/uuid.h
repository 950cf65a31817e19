#pragma once

#include <string>

namespace tarnwick::utils {

// Random UUID version 4, lower case and hyphenated, from the system's CSPRNG.
std::string new_uuid_v4();

}  // namespace tarnwick::utils
