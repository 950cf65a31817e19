#include "commands/streaming_gemini/sse_parser.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "logger/log.h"
#include "utils/json_text.h"
#include "utils/utf8.h"

namespace tarnwick::commands::streaming_gemini {

namespace {

using utils::Json;

// White_Space characters outside ASCII, as UTF-8.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the wide space `text` starts (front) or ends (back) with; 0 when none.
std::size_t wide_space_at(std::string_view text, bool front) {
    const auto matches = [&](std::string_view s) {
        return front ? text.starts_with(s) : text.ends_with(s);
    };
    for (std::string_view s : kWideSpaces) {
        if (matches(s))
            return s.size();
    }
    for (std::string_view s : kMoreWideSpaces) {
        if (matches(s))
            return s.size();
    }
    return 0;
}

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
        scan_ = buffer_.size();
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

std::string_view trim_unicode_whitespace(std::string_view text) {
    for (;;) {
        if (!text.empty() && is_ascii_space(text.front())) {
            text.remove_prefix(1);
        } else if (const std::size_t n = wide_space_at(text, true); n > 0) {
            text.remove_prefix(n);
        } else {
            break;
        }
    }
    for (;;) {
        if (!text.empty() && is_ascii_space(text.back())) {
            text.remove_suffix(1);
        } else if (const std::size_t n = wide_space_at(text, false); n > 0) {
            text.remove_suffix(n);
        } else {
            break;
        }
    }
    return text;
}

std::expected<std::optional<StreamChunk>, StreamError> parse_chunk_json(std::string_view payload) {
    Json doc;
    try {
        doc = Json::parse(payload.begin(), payload.end());
    } catch (const std::exception& e) {
        return std::unexpected(StreamError::parse_error(std::string("Invalid JSON: ") + e.what()));
    }

    // A service may answer 200 and then send its error as an event of the stream.
    if (const Json* error = member(doc, "error"); error != nullptr && error->is_object()) {
        StreamChunk chunk;
        chunk.error_status = 500;
        if (const Json* code = member(*error, "code");
            code != nullptr && code->is_number_integer()) {
            const auto value = code->get<std::int64_t>();
            if (value >= 100 && value <= 599)
                chunk.error_status = static_cast<std::uint16_t>(value);
        }
        chunk.error_event = std::string(payload);
        return std::optional<StreamChunk>(std::move(chunk));
    }

    const Json* first = nullptr;
    if (const Json* candidates = member(doc, "candidates");
        candidates != nullptr && candidates->is_array() && !candidates->empty()) {
        first = &candidates->front();
    }

    std::string text;
    std::optional<FinishReason> finish_reason;
    if (first != nullptr) {
        if (const Json* content = member(*first, "content")) {
            if (const Json* parts = member(*content, "parts");
                parts != nullptr && parts->is_array() && !parts->empty()) {
                if (const Json* t = member(parts->front(), "text"); t != nullptr && t->is_string())
                    text = t->get<std::string>();
            }
        }
        if (const Json* reason = member(*first, "finishReason");
            reason != nullptr && reason->is_string()) {
            finish_reason = FinishReason::from_text(reason->get_ref<const std::string&>());
        }
    }
    std::optional<std::string> block_reason;
    if (const Json* feedback = member(doc, "promptFeedback")) {
        if (const Json* reason = member(*feedback, "blockReason");
            reason != nullptr && reason->is_string())
            block_reason = reason->get<std::string>();
    }
    if (text.empty() && !finish_reason && !block_reason)
        return std::optional<StreamChunk>();

    StreamChunk chunk;
    chunk.text = std::move(text);
    chunk.finish_reason = std::move(finish_reason);
    chunk.block_reason = std::move(block_reason);
    if (const Json* usage = member(doc, "usageMetadata"))
        chunk.usage = read_usage(*usage);
    return std::optional<StreamChunk>(std::move(chunk));
}

std::optional<StreamChunk> parse_sse_line(std::string_view line) {
    std::string repaired;
    std::string_view text = line;
    if (!utils::is_valid_utf8(line)) {
        repaired = utils::to_valid_utf8(line);
        text = repaired;
    }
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
        return std::nullopt;
    }
    return std::move(*parsed);
}

namespace {

class SseEventSource {
  public:
    SseEventSource(BodyChunkSource body, std::size_t max_line_bytes)
        : body_(std::move(body)), lines_(max_line_bytes) {}

    std::optional<StreamItem> next() {
        for (;;) {
            while (const auto line = lines_.next_line()) {
                if (auto chunk = parse_sse_line(*line))
                    return StreamItem(std::move(*chunk));
            }
            if (lines_.overflowed()) {
                end();
                return StreamItem(
                    std::unexpected(StreamError::stream_interrupted(std::string(kLineTooLong))));
            }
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
    void end() {
        ended_ = true;
        body_ = nullptr;
        lines_ = SseLineBuffer(0);
    }

    BodyChunkSource body_;
    SseLineBuffer lines_;
    bool ended_ = false;
};

}  // namespace

EventStream parse_sse_stream(BodyChunkSource body, std::size_t max_line_bytes) {
    auto source = std::make_unique<SseEventSource>(std::move(body), max_line_bytes);
    return EventStream([source = std::move(source)]() { return source->next(); });
}

}  // namespace tarnwick::commands::streaming_gemini
