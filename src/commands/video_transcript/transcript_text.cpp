/*
 * Prepares subtitle text for prompts: groups segments by end time, and breaks text into lines
 * whose white space is reduced to single spaces. The text helpers are meant to run in order,
 * normalize_line_breaks before split_lines, because the latter cuts at LF alone.
 */
#include "commands/video_transcript/transcript_text.h"

#include <iterator>
#include <optional>

#include "language_utils/char_classes.h"

namespace tarnwick::commands::video_transcript {

namespace lu = language_utils;

std::vector<std::vector<TranscriptSegment>> split_segments_for_transcript(
    const std::vector<TranscriptSegment>& segments) {
    std::vector<std::vector<TranscriptSegment>> chunks;
    std::vector<TranscriptSegment> current;
    double boundary = kTranscriptChunkSeconds;
    for (const TranscriptSegment& segment : segments) {
        // The emptiness test keeps a first segment ending past 3600 from pushing an empty chunk.
        // With ends 3000, 10000 and 10010, 10000 closes the first chunk and lifts the boundary to
        // 7200, then 10010 closes the second.
        if (segment.end > boundary && !current.empty()) {
            chunks.push_back(std::move(current));
            current.clear();
            boundary += kTranscriptChunkSeconds;
        }
        current.push_back(segment);
    }
    if (current.empty())
        return chunks;
    // If the previous chunk ends at 3590, a last one ending at 3700 adds 110 seconds and is folded
    // in, while one ending at 3900 adds 310 and stays separate.
    if (!chunks.empty() &&
        current.back().end - chunks.back().back().end < kShortestLastChunkSeconds) {
        std::move(current.begin(), current.end(), std::back_inserter(chunks.back()));
        return chunks;
    }
    chunks.push_back(std::move(current));
    return chunks;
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
        // Steps over the LF of a CR LF pair, which would otherwise give two line breaks.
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
            // A gap is only remembered, and written when a further character follows. Leading
            // white space is dropped because out is still empty, and trailing white space because
            // nothing comes after it.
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
