// The transcription service's verbose JSON answer.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "services/whisper/whisper_records.h"

// Reads one input as a transcription answer and, when that works, writes the segments and words it
// holds back to JSON, so the writers meet parsed values too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read =
        tarnwick::services::whisper::read_whisper_verbose_json(tarnwick::fuzz::as_text(data, size));
    if (read && read->segments)
        tarnwick::services::whisper::segments_to_json(*read->segments);
    if (read && read->words)
        tarnwick::services::whisper::words_to_json(*read->words);
    return 0;
}
