// The headless host's input: one JSON invocation per line (a CR before the LF dropped, as the
// host does). Whatever the line, the answer written for it must be one line of JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "main/dispatch_protocol.h"

namespace {

void check_line(const std::string& line) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1 ||
        !nlohmann::json::accept(std::string_view(line).substr(0, line.size() - 1)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = tarnwick::fuzz::as_text(data, size);
    while (!rest.empty()) {
        auto [line, after] = tarnwick::fuzz::split_once(rest, "\n");
        rest = after;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto invocation = tarnwick::main::parse_invocation_line(line);
        if (!invocation)
            check_line(
                tarnwick::main::error_line(invocation.error().id, invocation.error().message));
        else
            check_line(tarnwick::main::error_line(invocation->id, invocation->cmd));
    }
    return 0;
}
