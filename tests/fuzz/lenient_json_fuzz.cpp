// The lenient JSON repairer. What it gives back must be JSON the strict reader accepts, and,
// being compact strict JSON already, repairing it again must change nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "utils/lenient_json.h"
#include "utils/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto repaired = tarnwick::utils::repair_lenient_json(tarnwick::fuzz::as_text(data, size));
    if (!repaired)
        return 0;
    if (!tarnwick::utils::parse_json_node(*repaired))
        std::abort();
    auto again = tarnwick::utils::repair_lenient_json(*repaired);
    if (!again || *again != *repaired)
        std::abort();
    return 0;
}
