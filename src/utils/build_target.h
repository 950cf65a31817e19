#pragma once

// The processor this program was built for, as the start line and the system information
// name it.

namespace tarnwick::utils {

#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "aarch64";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif

}  // namespace tarnwick::utils
