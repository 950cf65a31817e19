/*
 * Turns the settings text of a WebVTT cue into one ASS override, or into an empty text. The
 * settings are first read into an optional row, column and percentages; a row or column left unset
 * falls back to the style's numpad alignment. A line number or an alignment alone gives only \an,
 * while a percentage also needs \pos and is converted from a share of the frame into script
 * pixels. Row and column end up folded back into one numpad value.
 */
#include "commands/subtitle_burn/vtt_placement.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "utils/decimal_text.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

enum class Row { Bottom, Middle, Top };
enum class Column { Left, Centre, Right };

struct Settings {
    std::optional<Column> column;
    std::optional<Row> row;
    std::optional<double> line_percent;
    std::optional<double> position_percent;
};

// "40%" as 40; a value past 0..100 or not a number gives nothing.
std::optional<double> percent(std::string_view value) {
    if (!value.ends_with('%'))
        return std::nullopt;
    const auto number = utils::parse_strict_decimal(value.substr(0, value.size() - 1));
    if (!number || !(*number >= 0.0 && *number <= 100.0))
        return std::nullopt;
    return *number;
}

Settings read(std::string_view text) {
    Settings out;
    while (!text.empty()) {
        const std::size_t blank = text.find_first_of(" \t");
        const std::string_view word = text.substr(0, blank);
        // Two blanks in a row make an empty word, which has no colon and is passed over like any
        // other word without one.
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
        const std::size_t colon = word.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = word.substr(0, colon);
        // A value may carry an alignment of its own after a comma.
        std::string_view value = word.substr(colon + 1);
        const std::size_t comma = value.find(',');
        const std::string_view value_align =
            comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        value = value.substr(0, comma);
        if (key == "align") {
            if (value == "start" || value == "left")
                out.column = Column::Left;
            else if (value == "center" || value == "middle")
                out.column = Column::Centre;
            else if (value == "end" || value == "right")
                out.column = Column::Right;
        } else if (key == "line") {
            // The percentage is tried first. A plain line number sets only the row, so "line:-1"
            // means the bottom row without a point.
            if (const auto p = percent(value)) {
                // The line's alignment (start unless given) names which edge of the box
                // stands at the percentage: by default its top.
                out.line_percent = p;
                out.row = value_align == "end"      ? Row::Bottom
                          : value_align == "center" ? Row::Middle
                                                    : Row::Top;
            } else if (const auto n = utils::parse_strict_decimal(value);
                       n && *n == std::floor(*n)) {
                out.row = *n >= 0.0 ? Row::Top : Row::Bottom;
            }
        } else if (key == "position") {
            out.position_percent = percent(value);
        }
    }
    return out;
}

Row row_of_alignment(int alignment) {
    return alignment >= 7 ? Row::Top : (alignment >= 4 ? Row::Middle : Row::Bottom);
}

Column column_of_alignment(int alignment) {
    // Numpad values run left to right in threes, so 2, 5 and 8 all leave remainder 1, the centre.
    const int column = (alignment - 1) % 3;
    return column == 0 ? Column::Left : (column == 1 ? Column::Centre : Column::Right);
}

}  // namespace

std::string vtt_placement_override(std::string_view settings, const DefaultPlacement& style,
                                   std::uint32_t play_x, std::uint32_t play_y, double text_height) {
    const Settings s = read(settings);
    // A line percentage needs no test of its own, since it is stored only together with a row.
    if (!s.column && !s.row && !s.position_percent)
        return {};
    Row row = s.row.value_or(row_of_alignment(style.alignment));
    const Column column = s.column.value_or(column_of_alignment(style.alignment));
    const double h = play_y;
    double y =
        row == Row::Top ? style.margin_v : (row == Row::Middle ? h / 2.0 : h - style.margin_v);
    if (s.line_percent) {
        y = *s.line_percent * h / 100.0;
        // The box's top edge depends on which part of it stands at y. With a frame height of 1080,
        // "line:95%" and 60 pixels of text, y is 1026 and the box would end at 1086, so it moves
        // to the bottom row at the margin.
        const double top = row == Row::Top      ? y
                           : row == Row::Middle ? y - text_height / 2.0
                                                : y - text_height;
        if (top + text_height > h) {
            row = Row::Bottom;
            y = h - style.margin_v;
        } else if (top < 0.0) {
            row = Row::Top;
            y = style.margin_v;
        }
    }
    // The base is the left column's numpad value in that row, so top centre is 7 + 1 = 8.
    const int base = row == Row::Top ? 7 : (row == Row::Middle ? 4 : 1);
    const int alignment = base + (column == Column::Left ? 0 : (column == Column::Centre ? 1 : 2));
    if (!s.position_percent && !s.line_percent)
        return fmt::format("{{\\an{}}}", alignment);

    constexpr double kSideMargin = 60.0;  // MarginL and MarginR of the style line
    const double w = play_x;
    // \pos takes both coordinates, so when only the line is a percentage, x comes from the column,
    // just as y above comes from the row when only a position is given.
    double x = column == Column::Left ? kSideMargin
                                      : (column == Column::Centre ? w / 2.0 : w - kSideMargin);
    if (s.position_percent)
        x = *s.position_percent * w / 100.0;
    return fmt::format("{{\\an{}\\pos({},{})}}", alignment, std::lround(x), std::lround(y));
}

}  // namespace tarnwick::commands::subtitle_burn
