#include "commands/ai_subtitles/executor/subtitle_parsers.h"

#include <cstddef>

#include "commands/language_utils/char_classes.h"
#include "commands/language_utils/subtitle_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using language_utils::first_word;
using language_utils::parse_clock_time;
using language_utils::replace_all;
using language_utils::strip_bracketed;
using segmentation::SubtitleSegment;
using video_transcript::TranscriptSegment;

constexpr std::string_view kArrow = "-->";

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i])
            return false;
    }
    return true;
}

// Lines trimmed, empty ones dropped, the rest joined with line feeds.
std::string join_trimmed_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line =
            language_utils::trim_unicode_whitespace(text.substr(pos, end - pos));
        if (!line.empty()) {
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        pos = end + 1;
    }
    return out;
}

// The cue rule: the first timing line of the block, its start and end, and the cleaned text
// of the lines after it. `settings` gets what follows the end time (WebVTT cue settings).
std::optional<SubtitleSegment> cue_from_block(const std::vector<std::string_view>& block,
                                              std::string* settings = nullptr) {
    std::size_t timing = 0;
    while (timing < block.size() && block[timing].find(kArrow) == std::string_view::npos)
        ++timing;
    if (timing == block.size())
        return std::nullopt;
    const std::string_view line = block[timing];
    const std::size_t arrow = line.find(kArrow);
    const auto start = parse_subtitle_time_value(line.substr(0, arrow));
    if (!start)
        return std::nullopt;
    const std::string_view end_word = first_word(line.substr(arrow + kArrow.size()));
    if (end_word.empty())
        return std::nullopt;
    const auto end = parse_subtitle_time_value(end_word);
    if (!end || !(*end > *start))
        return std::nullopt;
    if (settings != nullptr) {
        const auto word_end =
            static_cast<std::size_t>(end_word.data() - line.data()) + end_word.size();
        *settings = std::string(language_utils::trim_unicode_whitespace(line.substr(word_end)));
    }
    if (timing + 1 == block.size())
        return std::nullopt;
    std::string raw;
    for (std::size_t i = timing + 1; i < block.size(); ++i) {
        if (i > timing + 1)
            raw.push_back('\n');
        raw.append(block[i]);
    }
    std::string text = clean_subtitle_text(raw);
    if (language_utils::trim_unicode_whitespace(text).empty())
        return std::nullopt;
    return SubtitleSegment{*start, *end, std::move(text)};
}

// The WEBVTT header is not among them: a cue may follow it without a blank line, and a header
// without one holds no timing line anyway.
bool is_vtt_metadata_block(const std::vector<std::string_view>& block) {
    const std::string_view first = language_utils::trim_unicode_whitespace(block.front());
    for (std::string_view word : {"NOTE", "STYLE", "REGION"}) {
        if (first.starts_with(word))
            return true;
    }
    return false;
}

std::vector<TranscriptSegment> to_transcript_segments(std::vector<SubtitleSegment> cues) {
    std::vector<TranscriptSegment> out;
    out.reserve(cues.size());
    for (SubtitleSegment& cue : cues)
        out.push_back(TranscriptSegment{std::move(cue.text), std::nullopt, cue.start, cue.end});
    return out;
}

std::string clean_ass_text(std::string_view raw) {
    std::string text = strip_bracketed(raw, '{', '}');
    text = replace_all(text, "\\N", "\n");
    text = replace_all(text, "\\n", "\n");
    text = replace_all(text, "\\h", " ");
    return join_trimmed_lines(text);
}

}  // namespace

std::string subtitle_file_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return ascii_lowercase(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::string normalize_subtitle_content(std::string_view text) {
    text = language_utils::drop_byte_order_marks(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::vector<std::string_view>> split_subtitle_blocks(std::string_view normalized) {
    return language_utils::split_cue_blocks(normalized, false);
}

std::optional<double> parse_subtitle_time_value(std::string_view text) {
    return parse_clock_time(text, true);
}

std::optional<double> parse_ass_time(std::string_view text) {
    return parse_clock_time(text, false);
}

std::string clean_subtitle_text(std::string_view raw) {
    return join_trimmed_lines(language_utils::strip_markup_tags(raw));
}

std::vector<SubtitleSegment> parse_srt_to_segments(std::string_view content) {
    const std::string normalized = normalize_subtitle_content(content);
    std::vector<SubtitleSegment> out;
    for (const auto& block : split_subtitle_blocks(normalized)) {
        if (auto cue = cue_from_block(block))
            out.push_back(std::move(*cue));
    }
    return out;
}

namespace {

std::vector<SubtitleSegment> read_vtt(std::string_view content,
                                      std::vector<std::string>* settings) {
    const std::string normalized = normalize_subtitle_content(content);
    std::vector<SubtitleSegment> out;
    std::string cue_settings;
    for (const auto& block : language_utils::split_cue_blocks(normalized, true)) {
        if (is_vtt_metadata_block(block))
            continue;
        if (auto cue = cue_from_block(block, &cue_settings)) {
            out.push_back(std::move(*cue));
            if (settings != nullptr)
                settings->push_back(std::move(cue_settings));
        }
    }
    return out;
}

}  // namespace

std::vector<SubtitleSegment> parse_vtt_to_segments(std::string_view content) {
    return read_vtt(content, nullptr);
}

std::vector<std::string> parse_vtt_cue_settings(std::string_view content) {
    std::vector<std::string> settings;
    read_vtt(content, &settings);
    return settings;
}

std::string with_vtt_cue_settings(std::string_view vtt, const std::vector<std::string>& settings) {
    std::string out;
    out.reserve(vtt.size() + 16 * settings.size());
    std::size_t cue = 0;
    std::size_t from = 0;
    while (from < vtt.size()) {
        std::size_t end = vtt.find('\n', from);
        if (end == std::string_view::npos)
            end = vtt.size();
        const std::string_view line = vtt.substr(from, end - from);
        out.append(line);
        // Texts never hold an arrow (the writer escapes it), so this is a timing line.
        if (line.find(kArrow) != std::string_view::npos) {
            if (cue < settings.size() && !settings[cue].empty()) {
                out.push_back(' ');
                out.append(settings[cue]);
            }
            ++cue;
        }
        if (end < vtt.size())
            out.push_back('\n');
        from = end + 1;
    }
    return out;
}

std::vector<TranscriptSegment> parse_ass_to_transcript_segments(std::string_view content) {
    const std::string normalized = normalize_subtitle_content(content);
    std::vector<TranscriptSegment> out;
    bool in_events = false;
    std::vector<std::string> columns;
    constexpr std::size_t kNone = std::string_view::npos;
    std::size_t start_col = kNone;
    std::size_t end_col = kNone;
    std::size_t text_col = kNone;

    std::size_t pos = 0;
    while (pos < normalized.size()) {
        std::size_t eol = normalized.find('\n', pos);
        if (eol == std::string::npos)
            eol = normalized.size();
        const std::string_view line = language_utils::trim_unicode_whitespace(
            std::string_view(normalized).substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty())
            continue;
        if (line.front() == '[') {
            in_events = line.size() == 8 && ascii_lowercase(line) == "[events]";
            continue;
        }
        if (!in_events)
            continue;
        if (starts_with_ignoring_ascii_case(line, "format:")) {
            columns.clear();
            start_col = end_col = text_col = kNone;
            std::string_view rest = line.substr(7);
            while (true) {
                const std::size_t comma = rest.find(',');
                columns.push_back(ascii_lowercase(
                    language_utils::trim_unicode_whitespace(rest.substr(0, comma))));
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
            // Of two equal names the later one counts.
            for (std::size_t i = 0; i < columns.size(); ++i) {
                if (columns[i] == "start")
                    start_col = i;
                else if (columns[i] == "end")
                    end_col = i;
                else if (columns[i] == "text")
                    text_col = i;
            }
            continue;
        }
        if (!starts_with_ignoring_ascii_case(line, "dialogue:") || columns.empty())
            continue;

        // At most one value per column; the last keeps every further comma.
        std::vector<std::string_view> values;
        std::string_view rest = language_utils::trim_unicode_whitespace(line.substr(9));
        while (values.size() + 1 < columns.size()) {
            const std::size_t comma = rest.find(',');
            if (comma == std::string_view::npos)
                break;
            values.push_back(rest.substr(0, comma));
            rest.remove_prefix(comma + 1);
        }
        values.push_back(rest);

        const auto value_at = [&](std::size_t col) -> std::optional<std::string_view> {
            if (col >= values.size())
                return std::nullopt;
            return values[col];
        };
        const auto start_text = value_at(start_col);
        const auto end_text = value_at(end_col);
        const auto start = start_text ? parse_ass_time(*start_text) : std::nullopt;
        const auto end = end_text ? parse_ass_time(*end_text) : std::nullopt;
        if (!start || !end || !(*end > *start))
            continue;
        std::string text = clean_ass_text(value_at(text_col).value_or(std::string_view()));
        if (language_utils::trim_unicode_whitespace(text).empty())
            continue;
        out.push_back(TranscriptSegment{std::move(text), std::nullopt, *start, *end});
    }
    return out;
}

std::vector<SubtitleSegment> parse_subtitle_file_to_segments(std::string_view content,
                                                             std::string_view path) {
    if (subtitle_file_extension(path) == "vtt")
        return parse_vtt_to_segments(content);
    return parse_srt_to_segments(content);
}

std::vector<TranscriptSegment> parse_subtitle_file_to_transcript_segments(std::string_view content,
                                                                          std::string_view path) {
    const std::string extension = subtitle_file_extension(path);
    if (extension == "vtt")
        return to_transcript_segments(parse_vtt_to_segments(content));
    if (extension == "ass" || extension == "ssa")
        return parse_ass_to_transcript_segments(content);
    return to_transcript_segments(parse_srt_to_segments(content));
}

}  // namespace tarnwick::commands::ai_subtitles
