// The transcription service's verbose JSON answer.

#include <cstddef>
#include <cstdint>

#include "subtitles/whisper_records.h"
#include "fuzz_input.h"

namespace core = tarnwick::commands::transcription_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = core::read_whisper_verbose_json(tarnwick::fuzz::as_text(data, size));
    if (read && read->segments)
        core::segments_to_json(*read->segments);
    if (read && read->words)
        core::words_to_json(*read->words);
    return 0;
}
