#include "commands/subtitle_burn/cue_parsers.h"

#include <cstddef>

#include "commands/error_handling/text_match.h"
#include "commands/language_utils/char_classes.h"
#include "commands/language_utils/subtitle_text.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

using language_utils::first_word;
using language_utils::replace_all;
using language_utils::strip_bracketed;
using language_utils::trim_unicode_whitespace;

constexpr std::string_view kArrow = "-->";

bool is_blank(std::string_view text) {
    return trim_unicode_whitespace(text).empty();
}

// CR LF pairs and lone CRs become LF: files saved with old Mac line ends have CRs only.
std::string line_ends_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Calls `visit(line)` for every piece between line feeds, a CR ending a piece removed.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        visit(line);
        if (end == std::string_view::npos)
            return;
        pos = end + 1;
    }
}

std::vector<std::string_view> split_commas(std::string_view text, std::size_t max_pieces) {
    std::vector<std::string_view> pieces;
    while (pieces.size() + 1 < max_pieces) {
        const std::size_t comma = text.find(',');
        if (comma == std::string_view::npos)
            break;
        pieces.push_back(text.substr(0, comma));
        text.remove_prefix(comma + 1);
    }
    pieces.push_back(text);
    return pieces;
}

// The events section's column names and where start, end and text stand (the later of two
// equal names counts).
struct EventColumns {
    static constexpr std::size_t kNone = std::string_view::npos;
    std::size_t count = 0;
    std::size_t start = kNone;
    std::size_t end = kNone;
    std::size_t text = kNone;

    static EventColumns from_format(std::string_view names) {
        EventColumns out;
        const auto pieces = split_commas(names, std::string_view::npos);
        out.count = pieces.size();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string name =
                error_handling::ascii_lower(trim_unicode_whitespace(pieces[i]));
            if (name == "start")
                out.start = i;
            else if (name == "end")
                out.end = i;
            else if (name == "text")
                out.text = i;
        }
        return out;
    }
};

std::optional<SubtitleCue> cue_from_dialogue(std::string_view values_text,
                                             const EventColumns& columns) {
    const auto values = split_commas(trim_unicode_whitespace(values_text), columns.count);
    const auto value_at = [&](std::size_t col) -> std::optional<std::string_view> {
        if (col >= values.size())
            return std::nullopt;
        return values[col];
    };
    const auto start_text = value_at(columns.start);
    const auto end_text = value_at(columns.end);
    if (!start_text || !end_text)
        return std::nullopt;
    const auto start = parse_subtitle_time(*start_text);
    const auto end = parse_subtitle_time(*end_text);
    if (!start || !end || !(*end > *start))
        return std::nullopt;
    std::string text =
        strip_bracketed(value_at(columns.text).value_or(std::string_view()), '{', '}');
    text = replace_all(text, "\\N", "\n");
    text = replace_all(text, "\\n", "\n");
    text = replace_all(text, "\\h", " ");
    if (is_blank(text))
        return std::nullopt;
    return SubtitleCue{*start, *end, std::move(text)};
}

// The text of an LF-ended block from its first line's start to its last line's end.
std::string_view block_text(const std::vector<std::string_view>& lines) {
    const char* begin = lines.front().data();
    const char* end = lines.back().data() + lines.back().size();
    return {begin, static_cast<std::size_t>(end - begin)};
}

template <typename Keep>
std::vector<SubtitleCue> parse_blocks(std::string_view content, bool timing_starts_cue, Keep keep) {
    const std::string text = line_ends_to_lf(language_utils::drop_byte_order_marks(content));
    std::vector<SubtitleCue> out;
    for (const auto& lines : language_utils::split_cue_blocks(text, timing_starts_cue)) {
        const std::string_view block = block_text(lines);
        if (!keep(block))
            continue;
        if (auto cue = parse_subtitle_block(block))
            out.push_back(std::move(*cue));
    }
    return out;
}

}  // namespace

utils::OrderedJson SubtitleCue::to_json() const {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["start"] = start;
    out["end"] = end;
    out["text"] = text;
    if (!settings.empty())
        out["settings"] = settings;
    return out;
}

std::optional<double> parse_subtitle_time(std::string_view text) {
    return language_utils::parse_clock_time(text, true);
}

std::optional<SubtitleCue> parse_subtitle_block(std::string_view block) {
    std::vector<std::string_view> lines;
    for_each_line(block, [&](std::string_view line) {
        line = trim_unicode_whitespace(line);
        if (!line.empty())
            lines.push_back(line);
    });
    std::size_t timing = 0;
    while (timing < lines.size() && lines[timing].find(kArrow) == std::string_view::npos)
        ++timing;
    if (timing == lines.size())
        return std::nullopt;
    const std::string_view line = lines[timing];
    const std::size_t arrow = line.find(kArrow);
    const auto start = parse_subtitle_time(line.substr(0, arrow));
    if (!start)
        return std::nullopt;
    const std::string_view end_word = first_word(line.substr(arrow + kArrow.size()));
    const auto end = parse_subtitle_time(end_word);
    if (!end || !(*end > *start))
        return std::nullopt;
    const auto settings_from =
        static_cast<std::size_t>(end_word.data() - line.data()) + end_word.size();
    std::string text;
    for (std::size_t i = timing + 1; i < lines.size(); ++i) {
        if (i > timing + 1)
            text.append("\\N");
        text.append(lines[i]);
    }
    if (is_blank(text))
        return std::nullopt;
    return SubtitleCue{*start, *end, std::move(text),
                       std::string(trim_unicode_whitespace(line.substr(settings_from)))};
}

std::vector<SubtitleCue> parse_srt_cues(std::string_view content) {
    // SubRip has no cue settings; words after the end time are not placements.
    std::vector<SubtitleCue> cues =
        parse_blocks(content, false, [](std::string_view) { return true; });
    for (SubtitleCue& cue : cues)
        cue.settings.clear();
    return cues;
}

std::vector<SubtitleCue> parse_vtt_cues(std::string_view content) {
    return parse_blocks(content, true, [](std::string_view block) {
        block = trim_unicode_whitespace(block);
        return !block.starts_with("NOTE") && !block.starts_with("STYLE") &&
               !block.starts_with("REGION");
    });
}

std::vector<SubtitleCue> parse_ass_cues(std::string_view content) {
    const std::string text = line_ends_to_lf(language_utils::drop_byte_order_marks(content));
    std::vector<SubtitleCue> out;
    bool in_events = false;
    EventColumns columns;
    for_each_line(text, [&](std::string_view line) {
        line = trim_unicode_whitespace(line);
        if (line.empty())
            return;
        if (line.front() == '[') {
            in_events = error_handling::ascii_lower(line) == "[events]";
            return;
        }
        if (!in_events)
            return;
        if (line.starts_with("Format:")) {
            columns = EventColumns::from_format(line.substr(7));
        } else if (line.starts_with("Dialogue:") && columns.count > 0) {
            if (auto cue = cue_from_dialogue(line.substr(9), columns))
                out.push_back(std::move(*cue));
        }
    });
    return out;
}

}  // namespace tarnwick::commands::subtitle_burn
