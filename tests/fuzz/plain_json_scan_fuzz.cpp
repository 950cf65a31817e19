// The quick JSON reader: every text it reads, nlohmann's parser reads to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "plain_json_agreement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tarnwick::fuzz::plain_json_agrees(tarnwick::fuzz::as_text(data, size)))
        std::abort();
    return 0;
}
