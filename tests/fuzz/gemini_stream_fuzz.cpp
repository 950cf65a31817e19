// Gemini's streamed answer: the server-sent-event body cut into network pieces, each
// event's chunk JSON, and the text collected from the stream. The whole input is also read as
// one chunk payload, so that the JSON reader is fuzzed without the event framing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/sse_parser.h"
#include "fuzz_input.h"
#include "language_utils/char_classes.h"

namespace sg = tarnwick::commands::streaming_gemini;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    sg::parse_chunk_json(text);
    tarnwick::language_utils::trim_unicode_whitespace(text);

    // A small line limit so that the overflow path is reached too.
    auto parts = tarnwick::fuzz::pieces(text);
    std::size_t next = 0;
    sg::BodyChunkSource body = [&]() -> tarnwick::Result<std::optional<std::string>> {
        if (next == parts.size())
            return std::optional<std::string>{};
        return std::optional<std::string>(std::string(parts[next++]));
    };
    sg::collect_stream_text(sg::parse_sse_stream(std::move(body), 4096));
    return 0;
}
