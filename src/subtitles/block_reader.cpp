/*
 * Turns SRT or WebVTT text into cues in three steps: line ends are normalized into a new string,
 * that string is split into blocks of line views, and each block gives one cue or is skipped. The
 * views point into the normalized string, so it has to outlive the blocks; the cues and head
 * blocks own their text. Both formats take this path and differ in one flag, which turns on
 * metadata skipping and lets a timing line open a block. Reading head blocks uses the first two
 * steps alone.
 */
#include "subtitles/block_reader.h"

#include <cstddef>

#include "language_utils/char_classes.h"
#include "language_utils/subtitle_text.h"
#include "subtitles/timestamps.h"

namespace tarnwick::subtitles {

namespace {

using language_utils::trim_unicode_whitespace;

constexpr std::string_view kArrow = "-->";

// The block must not be empty, as front() is read unchecked; split_cue_blocks stores none without
// a line.
bool is_vtt_metadata_block(const std::vector<std::string_view>& block) {
    const std::string_view first = trim_unicode_whitespace(block.front());
    for (std::string_view word : {"NOTE", "STYLE", "REGION"}) {
        if (first.starts_with(word))
            return true;
    }
    return false;
}

std::vector<Cue> read_blocks(std::string_view content, bool vtt, const BlockOptions& options) {
    const std::string normalized = normalize_line_ends(content);
    std::vector<Cue> out;
    for (const auto& block : split_cue_blocks(normalized, vtt)) {
        // Skipped before parsing, because a NOTE that quotes a timing line with text under it
        // would otherwise come out as a cue.
        if (vtt && is_vtt_metadata_block(block))
            continue;
        if (auto cue = read_cue_block(block, options))
            out.push_back(std::move(*cue));
    }
    return out;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
    text = language_utils::drop_byte_order_marks(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // CR LF counts as one line end; two line feeds here would put a blank line after every
            // line and split each cue apart.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string join_trimmed_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // The bound is inclusive because pos stands at the end after a final line feed; that pass sees
    // an empty line, adds nothing and moves pos past the size.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim_unicode_whitespace(text.substr(pos, end - pos));
        if (!line.empty()) {
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        pos = end + 1;
    }
    return out;
}

std::vector<std::vector<std::string_view>> split_cue_blocks(std::string_view text,
                                                            bool timing_starts_cue) {
    std::vector<std::vector<std::string_view>> blocks;
    std::vector<std::string_view> current;
    bool has_timing = false;
    const auto close = [&] {
        // Several blank lines in a row close an empty run, which is not stored.
        if (!current.empty())
            blocks.push_back(std::move(current));
        // A moved-from vector has no guaranteed content, so it is emptied before reuse.
        current.clear();
        has_timing = false;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        pos = end + 1;
        if (trim_unicode_whitespace(line).empty()) {
            close();
            continue;
        }
        const bool timing = line.find(kArrow) != std::string_view::npos;
        // Closed before the line is added, so the timing line opens the new run. A run's first
        // timing line closes nothing: "WEBVTT", "00:01.000 --> 00:02.000" and "Hi" without blank
        // lines stay one block, and read_cue_block passes over the first line.
        if (timing && has_timing && timing_starts_cue)
            close();
        has_timing = has_timing || timing;
        current.push_back(line);
    }
    close();
    return blocks;
}

std::optional<Cue> read_cue_block(const std::vector<std::string_view>& lines,
                                  const BlockOptions& options) {
    std::size_t timing = 0;
    while (timing < lines.size() && lines[timing].find(kArrow) == std::string_view::npos)
        ++timing;
    if (timing == lines.size())
        return std::nullopt;
    const std::string_view line = trim_unicode_whitespace(lines[timing]);
    const std::size_t arrow = line.find(kArrow);
    const auto start = read_clock_time(line.substr(0, arrow), true);
    if (!start)
        return std::nullopt;
    // Only the first word is the end time, so settings after it do not make the time unreadable.
    const std::string_view end_word =
        language_utils::first_word(line.substr(arrow + kArrow.size()));
    const auto end = read_clock_time(end_word, true);
    if (!end || !(*end > *start))
        return std::nullopt;
    Cue cue{*start, *end, {}};
    for (std::size_t i = timing + 1; i < lines.size(); ++i) {
        std::string_view text = trim_unicode_whitespace(lines[i]);
        // Declared outside the branch because text becomes a view into it and is used further
        // down.
        std::string stripped;
        if (!options.keep_markup) {
            stripped = language_utils::strip_markup_tags(text);
            // Trimmed again, since removing tags can leave only white space: "<i> </i>" ends up
            // blank and is dropped.
            text = trim_unicode_whitespace(stripped);
        }
        if (text.empty())
            continue;
        if (!cue.text.empty())
            cue.text.append(options.line_joiner);
        cue.text.append(text);
    }
    if (trim_unicode_whitespace(cue.text).empty())
        return std::nullopt;
    if (options.keep_settings) {
        // end_word is a view into line, so the pointer difference is its offset. In "00:01.000 -->
        // 00:02.000 line:0" it starts at 14 and is 9 long, so the settings are read from 23 on and
        // trimmed to "line:0".
        const auto word_end =
            static_cast<std::size_t>(end_word.data() - line.data()) + end_word.size();
        cue.settings = std::string(trim_unicode_whitespace(line.substr(word_end)));
    }
    return cue;
}

std::vector<Cue> read_srt(std::string_view content, const BlockOptions& options) {
    return read_blocks(content, false, options);
}

std::vector<Cue> read_vtt(std::string_view content, const BlockOptions& options) {
    return read_blocks(content, true, options);
}

std::vector<std::string> read_vtt_head_blocks(std::string_view content) {
    const std::string normalized = normalize_line_ends(content);
    std::vector<std::string> out;
    for (const auto& block : split_cue_blocks(normalized, true)) {
        const std::string_view first = trim_unicode_whitespace(block.front());
        const std::string_view word = language_utils::first_word(first);
        if (word == "STYLE" || word == "REGION") {
            std::string text;
            for (const std::string_view line : block) {
                if (!text.empty())
                    text.push_back('\n');
                text.append(line);
            }
            out.push_back(std::move(text));
            continue;
        }
        // Such blocks count only before the first cue.
        if (!first.starts_with("WEBVTT") && !first.starts_with("NOTE"))
            break;
    }
    return out;
}

}  // namespace tarnwick::subtitles
