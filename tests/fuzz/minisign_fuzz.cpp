// Minisign public keys and signatures, and the check of a signature over a fixed package.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/updater/minisign.h"
#include "fuzz_input.h"
#include "test_keys.h"

namespace updater = tarnwick::commands::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key = tarnwick::fuzz::TestKey(9).minisign_public_key();
    const auto text = tarnwick::fuzz::as_text(data, size);
    updater::parse_minisign_public_key(text);
    updater::verify_minisign(key, text, "package bytes\n");
    return 0;
}
