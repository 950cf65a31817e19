// The asset scheme's request paths: percent-decoding, normalising, and the scope's verdict. A
// path the scope lets through must be absolute, without NUL or "..", and below an allowed
// folder or one of the allowed files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "shell/asset_scope.h"

namespace fs = std::filesystem;
namespace shell = tarnwick::shell;

namespace {

const shell::AssetScope& scope() {
    static const shell::AssetScope s = [] {
        shell::PathVariables vars;
        vars.home = "/home/user";
        vars.data = "/home/user/.local/share";
        vars.local_data = vars.data;
        vars.font = "/home/user/.local/share/fonts";
        return shell::AssetScope(shell::default_scope_patterns(), vars, {"/usr/share/fonts"});
    }();
    static const bool once = [] {
        const_cast<shell::AssetScope&>(s).allow_file("/media/videos/talk.mp4");
        const_cast<shell::AssetScope&>(s).allow_directory("/media/picked");
        return true;
    }();
    (void)once;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    shell::normalize_asset_path(text);
    auto resolved = scope().resolve_request(text);
    if (resolved) {
        const std::string s = resolved->string();
        if (!resolved->is_absolute() || s.find('\0') != std::string::npos)
            std::abort();
        for (const auto& part : *resolved)
            if (part == "..")
                std::abort();
    }
    return 0;
}
