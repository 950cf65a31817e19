#pragma once

// Reading a streamed Gemini answer: a server-sent-event body whose useful lines are
// "data: " followed by one JSON object. Lines are taken as soon as their line feed arrives,
// whatever the network chunking, so the consumer sees each event while the model is still
// writing.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/streaming_gemini/stream_types.h"
#include "utils/result.h"

namespace tarnwick::commands::streaming_gemini {

// A peer that never sends a line feed must not make us hold its whole body: past this many
// bytes in one line the stream ends with "Stream interrupted: line too long".
inline constexpr std::size_t kMaxSseLineBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::string_view kLineTooLong = "line too long";

// Splits bytes into lines at each line feed, across any chunk boundaries. The buffer holds
// only the bytes not yet taken as lines.
class SseLineBuffer {
  public:
    explicit SseLineBuffer(std::size_t max_line_bytes = kMaxSseLineBytes)
        : max_line_bytes_(max_line_bytes) {}

    void append(std::string_view bytes);
    // The next complete line without its line feed (a carriage return stays), or nothing
    // until more bytes arrive. The view is valid until the next append.
    std::optional<std::string_view> next_line();
    // True once a line has grown past the limit; no further line is given out.
    bool overflowed() const { return overflowed_; }
    // Bytes received but not yet taken as lines.
    std::size_t pending_bytes() const { return buffer_.size() - start_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet taken
    std::size_t scan_ = 0;   // where the search for the next line feed resumes
    std::size_t max_line_bytes_;
    bool overflowed_ = false;
};

// One event's payload (the text after "data: "): a chunk, nothing when the event carries no
// text, no finish reason and no block reason, or ParseError ("Invalid JSON: " and the reader's
// message).
std::expected<std::optional<StreamChunk>, StreamError> parse_chunk_json(std::string_view payload);

// One line of the body: decoded as UTF-8 (invalid sequences become U+FFFD) and trimmed.
// Empty lines, lines not starting with "data: " (event:, id:, comments, "data:" without the
// blank) and "[DONE]" give nothing; a payload that is not JSON is logged and skipped.
std::optional<StreamChunk> parse_sse_line(std::string_view line);
// The same, telling whether the line was an event that could not be read.
std::optional<StreamChunk> parse_sse_line(std::string_view line, bool& skipped);

// The body of a 2xx answer, pulled piece by piece: a piece, nothing at the end, or the
// transport's failure.
using BodyChunkSource = std::move_only_function<Result<std::optional<std::string>>()>;

// The events of a body. A transport failure gives StreamInterrupted with the transport's text
// and ends the stream; bytes after the last line feed are dropped at the end of the body. The
// stream's tally counts the events skipped as unreadable.
EventStream parse_sse_stream(BodyChunkSource body, std::size_t max_line_bytes = kMaxSseLineBytes);

}  // namespace tarnwick::commands::streaming_gemini
