/*
 * Chooses between CPU and GL painting from device entries under a root folder, and passes a CPU
 * choice on through the environment. The compositing check probes the devices again, because CPU
 * painting can also have been forced on a machine with a GPU.
 */
#include "shell/paint_mode.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tarnwick::shell {

namespace fs = std::filesystem;

bool has_gpu_device(const fs::path& dev_root) {
    std::error_code ec;
    if (fs::exists(dev_root / "nvidia0", ec))
        return true;
    // A missing "dri" folder sets `ec`, which ends the loop and reads as no render node.
    for (fs::directory_iterator it(dev_root / "dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().native().starts_with("renderD"))
            return true;
    }
    return false;
}

bool choose_paint_mode(const fs::path& dev_root) {
    if (const char* set = std::getenv(kCpuPaintingVariable); set != nullptr)
        return std::string_view(set) != "0";
    if (has_gpu_device(dev_root))
        return false;
    ::setenv(kCpuPaintingVariable, "1", 0);
    return true;
}

bool composite_on_cpu(bool cpu_painting, const fs::path& dev_root) {
    return cpu_painting && !has_gpu_device(dev_root);
}

}  // namespace tarnwick::shell
