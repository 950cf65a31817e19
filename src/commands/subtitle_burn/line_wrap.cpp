#include "commands/subtitle_burn/line_wrap.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

// A mark takes no letter spacing of its own.
bool joins_previous(char32_t c) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
           category == U_COMBINING_SPACING_MARK || c == 0x200D;
}

// One drawn character of a line: where it stands in the text, and what it is.
struct Unit {
    std::size_t offset = 0;
    std::size_t length = 0;
    char32_t value = 0;
    bool blank = false;  // libass may wrap here itself
};

// The units of text[from, to): override blocks draw nothing, "\h" is a blank that does not
// break, "\n" (a break only in another wrap style) a blank.
std::vector<Unit> units_of(std::string_view text, std::size_t from, std::size_t to) {
    std::vector<Unit> out;
    std::size_t at = from;
    while (at < to) {
        if (text[at] == '{') {
            const std::size_t close = text.find('}', at);
            if (close != std::string_view::npos && close < to) {
                at = close + 1;
                continue;
            }
        }
        if (text[at] == '\\' && at + 1 < to && (text[at + 1] == 'h' || text[at + 1] == 'n')) {
            const bool hard_blank = text[at + 1] == 'h';
            out.push_back({at, 2, hard_blank ? U'\u00A0' : U' ', !hard_blank});
            at += 2;
            continue;
        }
        const auto c = language_utils::decode_char_at(text, at);
        const std::size_t length = std::max<std::size_t>(c.length, 1);
        out.push_back({at, length, c.value, c.value == U' ' || c.value == U'\t'});
        at += length;
    }
    return out;
}

class LineLayout {
  public:
    LineLayout(const std::vector<Unit>& units, const GlyphWidths& widths, const WrapBox& box)
        : units_(units), box_(box) {
        std::u32string line;
        line.reserve(units.size());
        for (const Unit& u : units)
            line.push_back(u.value);
        const std::vector<double> advances = widths.line_advances(line);
        prefix_.push_back(0.0);
        for (std::size_t i = 0; i < units.size(); ++i)
            prefix_.push_back(prefix_.back() + advances[i] * box.font_size +
                              (joins_previous(units[i].value) ? 0.0 : box.spacing));
    }

    // The drawn width of units [from, to), blanks at its end not counted.
    double width(std::size_t from, std::size_t to) const {
        while (to > from && units_[to - 1].blank)
            --to;
        return prefix_[to] - prefix_[from];
    }
    double total() const { return width(0, units_.size()); }

    // The blank-separated runs too wide for libass to wrap them, as [from, to) pairs.
    std::vector<std::pair<std::size_t, std::size_t>> overlong_runs() const {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        std::size_t from = 0;
        for (std::size_t i = 0; i <= units_.size(); ++i) {
            if (i == units_.size() || units_[i].blank) {
                if (width(from, i) > box_.max_width)
                    out.emplace_back(from, i);
                from = i + 1;
            }
        }
        return out;
    }

    // Where each line after the first starts, filling each up to `limit`; `breaks` are the
    // unit indices a line may start at, ascending.
    std::vector<std::size_t> fill(const std::vector<std::size_t>& breaks, double limit) const {
        std::vector<std::size_t> starts;
        std::size_t start = 0;
        std::size_t fits = 0;  // the furthest break that still fits, 0 for none
        for (std::size_t b = 0; b <= breaks.size(); ++b) {
            const std::size_t at = b < breaks.size() ? breaks[b] : units_.size();
            if (at <= start)
                continue;
            // A piece wider than the line is a word the rules give no break in: it stays
            // whole on a line of its own, as libass leaves it.
            if (width(start, at) > limit && fits > start) {
                starts.push_back(fits);
                start = fits;
            }
            fits = at;
        }
        return starts;
    }

  private:
    const std::vector<Unit>& units_;
    const WrapBox& box_;
    std::vector<double> prefix_;
};

// The unit indices where ICU's line breaking allows a new line.
std::vector<std::size_t> break_chances(const std::vector<Unit>& units) {
    icu::UnicodeString text;
    std::vector<std::size_t> unit_of;  // per UTF-16 index
    for (std::size_t i = 0; i < units.size(); ++i) {
        text.append(static_cast<UChar32>(units[i].value));
        unit_of.resize(static_cast<std::size_t>(text.length()), i);
    }
    std::vector<std::size_t> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it)
        return out;
    it->setText(text);
    for (std::int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next()) {
        const auto index = static_cast<std::size_t>(at);
        if (index < unit_of.size())
            out.push_back(unit_of[index]);
    }
    return out;
}

// Whether the rules allow a break inside one of the runs: a run that allows none is a word,
// which libass draws whole however wide, and so the line is left to it.
bool breaks_inside(const std::vector<std::pair<std::size_t, std::size_t>>& runs,
                   const std::vector<std::size_t>& breaks) {
    return std::ranges::any_of(runs, [&](const auto& run) {
        const auto after = std::ranges::upper_bound(breaks, run.first);
        return after != breaks.end() && *after < run.second;
    });
}

// Line starts of about equal lines, as few as the widest fill needs.
std::vector<std::size_t> balanced_starts(const LineLayout& layout,
                                         const std::vector<std::size_t>& breaks, double max_width) {
    std::vector<std::size_t> widest = layout.fill(breaks, max_width);
    const double lines = static_cast<double>(widest.size() + 1);
    if (!(layout.total() > 0.0))
        return widest;
    for (double limit = layout.total() / lines; limit < max_width; limit *= 1.05) {
        std::vector<std::size_t> even = layout.fill(breaks, limit);
        if (even.size() <= widest.size())
            return even;
    }
    return widest;
}

// text[from, to) with "\N" at each start; the blanks before a start go.
void append_wrapped(std::string& out, std::string_view text, std::size_t from, std::size_t to,
                    const std::vector<Unit>& units, const std::vector<std::size_t>& starts) {
    std::vector<bool> dropped(units.size(), false);
    std::vector<bool> starts_line(units.size(), false);
    for (std::size_t s : starts) {
        starts_line[s] = true;
        for (std::size_t i = s; i > 0 && units[i - 1].blank; --i)
            dropped[i - 1] = true;
    }
    std::size_t pos = from;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (starts_line[i]) {
            out.append(text.substr(pos, units[i].offset - pos));
            out.append("\\N");
            pos = units[i].offset;
        }
        if (dropped[i]) {
            out.append(text.substr(pos, units[i].offset - pos));
            pos = units[i].offset + units[i].length;
        }
    }
    out.append(text.substr(pos, to - pos));
}

}  // namespace

std::string wrap_ass_text(std::string_view text, const GlyphWidths& widths, const WrapBox& box) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find("\\N", from);
        if (to == std::string_view::npos)
            to = text.size();
        const std::vector<Unit> units = units_of(text, from, to);
        const LineLayout layout(units, widths, box);
        if (const auto overlong = layout.overlong_runs(); !overlong.empty()) {
            const std::vector<std::size_t> breaks = break_chances(units);
            if (breaks_inside(overlong, breaks))
                append_wrapped(out, text, from, to, units,
                               balanced_starts(layout, breaks, box.max_width));
            else
                out.append(text.substr(from, to - from));
        } else {
            out.append(text.substr(from, to - from));
        }
        if (to == text.size())
            break;
        out.append("\\N");
        from = to + 2;
    }
    return out;
}

std::size_t ass_line_count(std::string_view text, const GlyphWidths& widths, const WrapBox& box) {
    std::size_t lines = 0;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find("\\N", from);
        if (to == std::string_view::npos)
            to = text.size();
        const std::vector<Unit> units = units_of(text, from, to);
        const LineLayout layout(units, widths, box);
        // libass breaks only after a blank, filling each line as far as it goes; a word
        // wider than the box stays on its line.
        ++lines;
        std::size_t start = 0;
        std::size_t fits = 0;
        for (std::size_t i = 1; i <= units.size(); ++i) {
            if (i < units.size() && !units[i - 1].blank)
                continue;
            if (layout.width(start, i) > box.max_width && fits > start) {
                ++lines;
                start = fits;
            }
            fits = i;
        }
        if (to == text.size())
            break;
        from = to + 2;
    }
    return lines;
}

}  // namespace tarnwick::commands::subtitle_burn
