#pragma once

// How the web view paints. WebKit paints through GL; on a machine without a GPU, GL is Mesa's
// software rasterizer, and painting through it costs far more than WebKit's own CPU painting
// (the first screen settled about half a second later). There the page is painted on the CPU.

#include <filesystem>

namespace tarnwick::shell {

// The variable WebKit reads to paint on the CPU.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether `dev_root` (the machine's /dev) holds a device a GPU driver renders through: a DRM
// render node ("dri/renderD*") or an NVIDIA device ("nvidia0"). A display-only DRM card has
// no render node, so it does not count.
bool has_gpu_device(const std::filesystem::path& dev_root = "/dev");

// Asks WebKit to paint on the CPU when there is no GPU device and the variable is unset; a
// value already set (by the user) is kept either way. The web view's processes inherit it, so
// this runs before the toolkit starts. Returns whether the page will be painted on the CPU.
bool choose_paint_mode(const std::filesystem::path& dev_root = "/dev");

// Whether the web view composites its layers on the CPU too (no accelerated compositing): when
// the page is painted on the CPU and there is no GPU device, compositing through GL is Mesa's
// software rasterizer as well, whose shader compiles and per-frame work cost the page's start
// more CPU than the page's own painting. A user's request for CPU painting on a machine with a
// GPU keeps GL compositing.
bool composite_on_cpu(bool cpu_painting, const std::filesystem::path& dev_root = "/dev");

}  // namespace tarnwick::shell
