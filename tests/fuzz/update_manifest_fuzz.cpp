// The update service's manifest, with its release date and version texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/updater/manifest.h"
#include "fuzz_input.h"

namespace updater = tarnwick::commands::updater;

// Gives one input to three readers in turn: as a manifest, as a date and, split at a NUL byte, as
// two version texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    auto record = updater::parse_update_manifest(text, "linux-x86_64");
    if (record)
        updater::compare_versions(record->version, "0.8.10");
    updater::parse_rfc3339(text);
    // The length of 1 is spelled out because a view made from the literal alone would be empty.
    const auto [a, b] = tarnwick::fuzz::split_once(text, std::string_view("\0", 1));
    updater::compare_versions(a, b);
    return 0;
}
