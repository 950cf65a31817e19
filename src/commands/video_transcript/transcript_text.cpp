#include "commands/video_transcript/transcript_text.h"

#include <iterator>
#include <optional>

#include "commands/language_utils/char_classes.h"

namespace tarnwick::commands::video_transcript {

namespace lu = language_utils;

namespace {

// The 14 full-width members of the closing set.
bool is_full_width_closing(char32_t c) {
    switch (c) {
        case U'\uFF0C':  // ，
        case U'\u3002':  // 。
        case U'\uFF01':  // ！
        case U'\uFF1F':  // ？
        case U'\uFF1B':  // ；
        case U'\uFF1A':  // ：
        case U'\u3001':  // 、
        case U'\uFF09':  // ）
        case U'\u3011':  // 】
        case U'\u300B':  // 》
        case U'\u300D':  // 」
        case U'\u300F':  // 』
        case U'\u201D':  // ”
        case U'\u2019':  // ’
            return true;
        default:
            return false;
    }
}

// Takes no space before it.
bool is_closing(char32_t c) {
    switch (c) {
        case U'.':
        case U',':
        case U'!':
        case U'?':
        case U';':
        case U':':
        case U'%':
        case U')':
        case U']':
        case U'}':
            return true;
        default:
            return is_full_width_closing(c);
    }
}

// Takes no space after it.
bool is_opening(char32_t c) {
    switch (c) {
        case U'(':
        case U'[':
        case U'{':
        case U'\uFF08':  // （
        case U'\u3010':  // 【
        case U'\u300A':  // 《
        case U'\u300C':  // 「
        case U'\u300E':  // 『
        case U'\u201C':  // “
        case U'\u2018':  // ‘
            return true;
        default:
            return false;
    }
}

// Kana, CJK ideographs and Hangul syllables; full-width punctuation lies outside.
bool is_spaceless_script(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

std::optional<char32_t> last_non_white(std::string_view text) {
    while (!text.empty()) {
        const lu::DecodedChar c = lu::decode_last_char(text);
        if (!lu::is_unicode_whitespace(c.value))
            return c.value;
        text.remove_suffix(c.length);
    }
    return std::nullopt;
}

std::optional<char32_t> first_non_white(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const lu::DecodedChar c = lu::decode_char_at(text, offset);
        if (!lu::is_unicode_whitespace(c.value))
            return c.value;
        offset += c.length;
    }
    return std::nullopt;
}

bool joins_without_space(char32_t previous, char32_t next) {
    return is_closing(next) || is_opening(previous) ||
           (is_spaceless_script(previous) && is_spaceless_script(next)) ||
           is_full_width_closing(previous) || is_full_width_closing(next);
}

}  // namespace

std::vector<std::vector<TranscriptSegment>> split_segments_for_transcript(
    const std::vector<TranscriptSegment>& segments) {
    std::vector<std::vector<TranscriptSegment>> chunks;
    std::vector<TranscriptSegment> current;
    double boundary = kTranscriptChunkSeconds;
    for (const TranscriptSegment& segment : segments) {
        if (segment.end > boundary && !current.empty()) {
            chunks.push_back(std::move(current));
            current.clear();
            boundary += kTranscriptChunkSeconds;
        }
        current.push_back(segment);
    }
    if (current.empty())
        return chunks;
    if (!chunks.empty() &&
        current.back().end - chunks.back().back().end < kShortestLastChunkSeconds) {
        std::move(current.begin(), current.end(), std::back_inserter(chunks.back()));
        return chunks;
    }
    chunks.push_back(std::move(current));
    return chunks;
}

void append_text_fragment(std::string& buffer, std::string_view fragment) {
    if (!buffer.empty()) {
        const auto previous = last_non_white(buffer);
        const auto next = first_non_white(fragment);
        if (previous && next && !joins_without_space(*previous, *next))
            buffer.push_back(' ');
    }
    buffer.append(fragment);
}

std::string normalize_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out.push_back(text[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, feed - start));
        start = feed + 1;
    }
    return lines;
}

std::string collapse_white_space(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    bool gap = false;
    std::size_t offset = 0;
    while (offset < line.size()) {
        const lu::DecodedChar c = lu::decode_char_at(line, offset);
        if (lu::is_unicode_whitespace(c.value)) {
            gap = !out.empty();
        } else {
            if (gap)
                out.push_back(' ');
            gap = false;
            out.append(line.substr(offset, c.length));
        }
        offset += c.length;
    }
    return out;
}

}  // namespace tarnwick::commands::video_transcript
