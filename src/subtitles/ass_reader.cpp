/*
 * Turns ASS text into cues in one pass over its lines. Section headers switch reading on and off,
 * a format line sets the column positions, and each dialogue line is split by those positions into
 * times and text. Cues come out in file order, not sorted by time. A line that can't be used is
 * skipped without stopping the pass.
 */
#include "subtitles/ass_reader.h"

#include <cstddef>
#include <optional>
#include <string>

#include "language_utils/char_classes.h"
#include "language_utils/subtitle_text.h"
#include "subtitles/block_reader.h"
#include "subtitles/timestamps.h"
#include "utils/ascii_text.h"

namespace tarnwick::subtitles {

namespace {

using language_utils::replace_all;
using language_utils::trim_unicode_whitespace;

bool starts_with(std::string_view text, std::string_view prefix, bool any_case) {
    if (!any_case)
        return text.starts_with(prefix);
    if (text.size() < prefix.size())
        return false;
    // The length check above keeps `text[i]` in range.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (utils::ascii_lower(text[i]) != utils::ascii_lower(prefix[i]))
            return false;
    }
    return true;
}

// The last piece takes the rest of the text, commas included: "a,b,c,d" with a limit of 3 gives
// "a", "b" and "c,d". The result has at least one piece, even for empty text, and the pieces are
// views that live only as long as the text behind them.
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

// Column positions taken from a format line. A column the line doesn't name stays at `kNone`,
// which is past the end of any list of values, so looking it up finds nothing.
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
            const std::string name = utils::ascii_lower(trim_unicode_whitespace(pieces[i]));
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

std::optional<Cue> cue_from_dialogue(std::string_view values_text, const EventColumns& columns,
                                     const AssOptions& options) {
    // The column count is the split limit, which is how commas in a final text column survive.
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
    const auto start = read_clock_time(*start_text, options.comma_is_point);
    const auto end = read_clock_time(*end_text, options.comma_is_point);
    if (!start || !end || !(*end > *start))
        return std::nullopt;
    // A missing text column reads as empty text and is refused by the blank check further down, as
    // is a line that holds nothing but override blocks.
    std::string text = language_utils::strip_bracketed(
        value_at(columns.text).value_or(std::string_view()), '{', '}');
    text = replace_all(text, "\\N", "\n");
    text = replace_all(text, "\\n", "\n");
    text = replace_all(text, "\\h", " ");
    // This has to follow the escape replacements, because "\N" only becomes a line break to trim
    // around once it is replaced.
    if (options.trim_lines)
        text = join_trimmed_lines(text);
    if (trim_unicode_whitespace(text).empty())
        return std::nullopt;
    return Cue{*start, *end, std::move(text)};
}

}  // namespace

std::vector<Cue> read_ass(std::string_view content, const AssOptions& options) {
    // The line views below point into this string, so it must outlive the loop.
    const std::string text = normalize_line_ends(content);
    std::vector<Cue> out;
    bool in_events = false;
    EventColumns columns;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        const std::string_view line =
            trim_unicode_whitespace(std::string_view(text).substr(pos, eol - pos));
        // For a last line without a line feed this moves past the end, which stops the loop.
        pos = eol + 1;
        if (line.empty())
            continue;
        // Any line that opens with a bracket counts as a section header, so an unknown section
        // also ends the events.
        if (line.front() == '[') {
            in_events = utils::ascii_lower(line) == "[events]";
            continue;
        }
        if (!in_events)
            continue;
        if (starts_with(line, "Format:", options.keywords_any_case)) {
            // Replaces all the columns, so none are carried over from an earlier format line; 7 is
            // the length of "Format:".
            columns = EventColumns::from_format(line.substr(7));
        } else if (starts_with(line, "Dialogue:", options.keywords_any_case) && columns.count > 0) {
            // Dialogue ahead of the first format line is skipped, as its count is still 0.
            if (auto cue = cue_from_dialogue(line.substr(9), columns, options))
                out.push_back(std::move(*cue));
        }
    }
    return out;
}

}  // namespace tarnwick::subtitles
