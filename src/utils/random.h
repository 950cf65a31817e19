#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::utils {

// Bytes from a cryptographically secure source. Aborts the process if the source fails,
// since nothing that needs secure randomness can go on without it.
void secure_random_bytes(std::uint8_t* out, std::size_t len);
std::vector<std::uint8_t> secure_random_bytes(std::size_t len);

}  // namespace tarnwick::utils
