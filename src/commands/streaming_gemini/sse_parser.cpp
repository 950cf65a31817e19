/*
 * Turns pulled body pieces into a stream of parsed chunks. SseEventSource feeds each piece to
 * SseLineBuffer, takes out the complete lines and passes them to parse_sse_line, which strips the
 * prefix and leaves the JSON to parse_chunk_json. An unreadable event is skipped and counted in a
 * tally shared with the returned EventStream, while a transport failure or an overlong line
 * becomes an error item and closes the source.
 */
#include "commands/streaming_gemini/sse_parser.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "language_utils/char_classes.h"
#include "logger/log.h"
#include "services/gemini/gemini_answers.h"
#include "utils/json_text.h"
#include "utils/utf8.h"

namespace tarnwick::commands::streaming_gemini {

namespace {

using language_utils::trim_unicode_whitespace;
using utils::Json;

// The pointer refers into `object` and is valid only while that document lives and is not changed.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A count that must be an integer in the signed 64-bit range; missing or null is absent.
bool read_count(const Json& usage, std::string_view key, std::optional<std::int64_t>& out) {
    const Json* value = member(usage, key);
    if (value == nullptr || value->is_null())
        return true;
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and reading those as signed would wrap. 9223372036854775808 is one past the maximum and is
    // refused; a fraction such as 12.5 falls through to the final false.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        out = static_cast<std::int64_t>(u);
        return true;
    }
    if (value->is_number_integer()) {
        out = value->get<std::int64_t>();
        return true;
    }
    return false;
}

std::optional<UsageMetadata> read_usage(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    UsageMetadata usage;
    // One malformed count discards the whole usage record, but the chunk and its text are kept.
    if (!read_count(value, "promptTokenCount", usage.prompt_token_count) ||
        !read_count(value, "candidatesTokenCount", usage.candidates_token_count) ||
        !read_count(value, "totalTokenCount", usage.total_token_count) ||
        !read_count(value, "cachedContentTokenCount", usage.cached_content_token_count)) {
        return std::nullopt;
    }
    return usage;
}

}  // namespace

// ---------------------------------------------------------------------------------------

void SseLineBuffer::append(std::string_view bytes) {
    if (overflowed_ || bytes.empty())
        return;
    // Drop the lines already taken once they make up most of the buffer, so that taking
    // lines from the front stays linear.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        // With 100 bytes held and 60 taken, 40 bytes move to the front; with 30 taken nothing
        // moves yet. Each erase thus moves no more bytes than it drops. scan_ is never below
        // start_, so the subtraction cannot wrap.
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string_view> SseLineBuffer::next_line() {
    if (overflowed_)
        return std::nullopt;
    const char* base = buffer_.data();
    const void* lf =
        scan_ < buffer_.size() ? std::memchr(base + scan_, '\n', buffer_.size() - scan_) : nullptr;
    if (lf == nullptr) {
        // The unfinished line has been searched to its end, so the next call looks only at newly
        // appended bytes.
        scan_ = buffer_.size();
        // Catches a line that is still growing; the check further down catches one whose line feed
        // is already in the buffer. A line of exactly max_line_bytes_ is accepted.
        if (buffer_.size() - start_ > max_line_bytes_)
            overflowed_ = true;
        return std::nullopt;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
    if (end - start_ > max_line_bytes_) {
        overflowed_ = true;
        return std::nullopt;
    }
    const std::string_view line(base + start_, end - start_);
    start_ = end + 1;
    scan_ = start_;
    return line;
}

std::expected<std::optional<StreamChunk>, StreamError> parse_chunk_json(std::string_view payload) {
    Json doc;
    try {
        doc = Json::parse(payload.begin(), payload.end());
    } catch (const std::exception& e) {
        return std::unexpected(StreamError::parse_error(std::string("Invalid JSON: ") + e.what()));
    }

    // A service may answer 200 and then send its error as an event of the stream.
    services::gemini::AnswerPiece piece = services::gemini::read_answer(doc);
    if (piece.error) {
        StreamChunk chunk;
        // Returned as a chunk and not as an error, because parse_sse_line would take an error for
        // an unreadable event and skip it. collect_stream.cpp turns error_status into the failure.
        chunk.error_status = static_cast<std::uint16_t>(piece.error->http_status);
        chunk.error_detail = std::move(*piece.error);
        return std::optional<StreamChunk>(std::move(chunk));
    }

    std::optional<FinishReason> finish_reason;
    if (piece.finish_reason)
        finish_reason = FinishReason::from_text(*piece.finish_reason);
    std::string text = std::move(piece.text);
    std::optional<std::string> block_reason = std::move(piece.block_reason);
    // An event with only a thought signature (or nothing) carries nothing to read.
    if (text.empty() && !finish_reason && !block_reason)
        return std::optional<StreamChunk>();

    StreamChunk chunk;
    chunk.text = std::move(text);
    chunk.finish_reason = std::move(finish_reason);
    chunk.block_reason = std::move(block_reason);
    // Reached only when the event carries text or a reason, so an event with nothing but usage
    // counts is dropped above.
    if (const Json* usage = member(doc, "usageMetadata"))
        chunk.usage = read_usage(*usage);
    return std::optional<StreamChunk>(std::move(chunk));
}

std::optional<StreamChunk> parse_sse_line(std::string_view line) {
    bool skipped = false;
    return parse_sse_line(line, skipped);
}

std::optional<StreamChunk> parse_sse_line(std::string_view line, bool& skipped) {
    skipped = false;
    // Declared outside the branch because `text` may view it until the end of the function.
    std::string repaired;
    std::string_view text = line;
    if (!utils::is_valid_utf8(line)) {
        repaired = utils::to_valid_utf8(line);
        text = repaired;
    }
    // Trimming also removes the carriage return that next_line leaves on. A bare "data: " loses
    // its blank here, no longer matches the prefix and is ignored without being counted as
    // skipped.
    text = trim_unicode_whitespace(text);
    constexpr std::string_view kData = "data: ";
    if (!text.starts_with(kData))
        return std::nullopt;
    const std::string_view payload = text.substr(kData.size());
    // The end marker some servers send; skipped like an empty event.
    if (trim_unicode_whitespace(payload) == "[DONE]")
        return std::nullopt;
    auto parsed = parse_chunk_json(payload);
    if (!parsed) {
        logger::warn(kLogTarget,
                     "[Streaming] Failed to parse chunk: " + parsed.error().display_text());
        skipped = true;
        return std::nullopt;
    }
    // May still be empty, for an event with nothing to read; `skipped` stays false then.
    return std::move(*parsed);
}

namespace {

class SseEventSource {
  public:
    SseEventSource(BodyChunkSource body, std::size_t max_line_bytes, EventStream::SkipTally tally)
        : body_(std::move(body)), lines_(max_line_bytes), skipped_(std::move(tally)) {}

    std::optional<StreamItem> next() {
        for (;;) {
            // Lines already buffered are used up before more of the body is requested, so several
            // events in one piece come out one per call without waiting on the network.
            while (const auto line = lines_.next_line()) {
                bool skipped = false;
                if (auto chunk = parse_sse_line(*line, skipped))
                    return StreamItem(std::move(*chunk));
                if (skipped)
                    ++*skipped_;
            }
            // next_line returns nothing both for "need more bytes" and for overflow, so this has
            // to be checked before pulling again. Complete lines ahead of the overlong one have
            // already been handed out.
            if (lines_.overflowed()) {
                end();
                return StreamItem(
                    std::unexpected(StreamError::stream_interrupted(std::string(kLineTooLong))));
            }
            // end() has emptied body_, so calling it again after an error must be prevented here.
            if (ended_)
                return std::nullopt;
            auto piece = body_();
            if (!piece) {
                end();
                return StreamItem(std::unexpected(StreamError::stream_interrupted(piece.error())));
            }
            if (!*piece) {
                // The end of the body; a line without its line feed is dropped.
                end();
                return std::nullopt;
            }
            lines_.append(**piece);
        }
    }

  private:
    // Releases the transport and the buffered bytes at once. Views from next_line die with the
    // buffer, so it is called only when no line is in use.
    void end() {
        ended_ = true;
        body_ = nullptr;
        lines_ = SseLineBuffer(0);
    }

    BodyChunkSource body_;
    SseLineBuffer lines_;
    EventStream::SkipTally skipped_;
    bool ended_ = false;
};

}  // namespace

EventStream parse_sse_stream(BodyChunkSource body, std::size_t max_line_bytes) {
    // Shared by the source and the stream: EventStream::next destroys the source at the last item,
    // and the count must still be readable afterwards.
    auto tally = std::make_shared<std::atomic<std::size_t>>(0);
    auto source = std::make_unique<SseEventSource>(std::move(body), max_line_bytes, tally);
    EventStream events([source = std::move(source)]() { return source->next(); });
    events.set_skip_tally(std::move(tally));
    return events;
}

}  // namespace tarnwick::commands::streaming_gemini
