// The model's pre-analysis answer (glossary, speakers, summary).

#include <cstddef>
#include <cstdint>

#include "commands/pre_analysis/response_parse.h"
#include "fuzz_input.h"

// Runs one input through the parser with the fixed numbers 0, 3 and 7; only a crash fails it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnwick::commands::pre_analysis::parse_pre_analysis_response(
        tarnwick::fuzz::as_text(data, size), {0, 3, 7});
    return 0;
}
