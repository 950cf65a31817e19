// The media server's decision on one request (method, target with token and encoded path,
// Host and Range headers), over a scope holding one small file, and the Range reader on its
// own. Input lines: method, target, Host, Range (a missing line is a missing header).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_input.h"
#include "shell/asset_protocol.h"
#include "shell/asset_scope.h"
#include "shell/media_server.h"

namespace fs = std::filesystem;
namespace shell = tarnwick::shell;

namespace {

constexpr std::uint64_t kFileSize = 1000;

struct Setup {
    fs::path dir;
    shell::AssetScope scope{{}, shell::PathVariables{}};
    shell::MediaRequestHandler handler{scope, "tok3n", 8123};

    Setup() {
        // A fixed place, so that the corpus can name the file. Left behind on purpose: another
        // run may be reading it.
        dir = fs::temp_directory_path() / "tarnwick-fuzz-media";
        fs::create_directories(dir);
        if (fs::file_size(dir / "clip.mp4", ec) != kFileSize)
            std::ofstream(dir / "clip.mp4", std::ios::binary) << std::string(kFileSize, 'x');
        scope.allow_directory(dir);
    }
    std::error_code ec;
};

std::optional<std::string> take_line(std::string_view& rest) {
    if (rest.empty())
        return std::nullopt;
    auto [line, after] = tarnwick::fuzz::split_once(rest, "\n");
    rest = after;
    return std::string(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    std::string_view rest = tarnwick::fuzz::as_text(data, size);

    shell::MediaRequest request;
    request.method = take_line(rest).value_or("");
    request.target = take_line(rest).value_or("");
    request.host = take_line(rest);
    request.range = take_line(rest);
    const shell::MediaResponse response = setup.handler.handle(request);
    // A body never reaches past the end of the file it comes from.
    if (response.file && response.body_offset + response.body_length > kFileSize)
        std::abort();
    shell::media_status_reason(response.status);

    auto range = shell::parse_range_header(request.range, kFileSize);
    if (const auto* r = std::get_if<shell::ByteRange>(&range)) {
        if (r->first > r->last || r->last >= kFileSize)
            std::abort();
        shell::content_range(*r, kFileSize);
    }
    shell::mime_type_for(request.target);
    return 0;
}
