#include "commands/subtitle_burn/line_wrap.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_burn {

struct GlyphWidths::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    double units_per_size = 1.0;  // font units that make one font size
    mutable std::unordered_map<char32_t, double> cache;
    // The faces fontconfig substitutes for characters this one lacks, by file and index.
    mutable std::map<std::pair<std::string, int>, std::shared_ptr<Face>> fallbacks;

    Face() = default;
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    ~Face() {
        if (face != nullptr)
            FT_Done_Face(face);
        if (library != nullptr)
            FT_Done_FreeType(library);
    }
};

namespace {

double estimated_advance(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    const auto category = static_cast<UCharCategory>(u_charType(cp));
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK)
        return 0.0;
    const auto width = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 1.0 : 0.6;
}

// A mark belongs to the character before it: a line never starts with one.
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
        prefix_.push_back(0.0);
        for (const Unit& u : units)
            prefix_.push_back(prefix_.back() + widths.advance(u.value) * box.font_size +
                              (joins_previous(u.value) ? 0.0 : box.spacing));
    }

    // The drawn width of units [from, to), blanks at its end not counted.
    double width(std::size_t from, std::size_t to) const {
        while (to > from && units_[to - 1].blank)
            --to;
        return prefix_[to] - prefix_[from];
    }
    double total() const { return width(0, units_.size()); }

    // True when some blank-separated run is too wide for libass to wrap it.
    bool has_overlong_run() const {
        std::size_t from = 0;
        for (std::size_t i = 0; i <= units_.size(); ++i) {
            if (i == units_.size() || units_[i].blank) {
                if (width(from, i) > box_.max_width)
                    return true;
                from = i + 1;
            }
        }
        return false;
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
            while (width(start, at) > limit) {
                if (fits > start) {
                    starts.push_back(fits);
                    start = fits;
                    continue;
                }
                // One piece wider than the line: cut it between characters, never before
                // a mark.
                std::size_t cut = start + 1;
                while (cut < at && width(start, cut + 1) <= limit)
                    ++cut;
                while (cut < at && joins_previous(units_[cut].value))
                    ++cut;
                if (cut >= at)
                    break;
                starts.push_back(cut);
                start = cut;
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

GlyphWidths::GlyphWidths() = default;

namespace {

std::shared_ptr<GlyphWidths::Face> open_face(const std::string& path, std::uint32_t face_index) {
    auto face = std::make_shared<GlyphWidths::Face>();
    if (FT_Init_FreeType(&face->library) != 0)
        return nullptr;
    if (FT_New_Face(face->library, path.c_str(), static_cast<FT_Long>(face_index), &face->face) !=
        0) {
        face->face = nullptr;
        return nullptr;
    }
    // As libass: the Windows ascent and descent when the face has them.
    double span = static_cast<double>(face->face->ascender) - face->face->descender;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face->face, FT_SFNT_OS2));
    if (os2 != nullptr) {
        const double win = static_cast<double>(static_cast<short>(os2->usWinAscent)) +
                           static_cast<short>(os2->usWinDescent);
        if (win != 0.0)
            span = win;
    }
    if (!(span > 0.0))
        span = face->face->units_per_EM > 0 ? face->face->units_per_EM : 1000.0;
    face->units_per_size = span;
    return face;
}

// The advance of a character the face has, in font sizes.
std::optional<double> own_advance(const GlyphWidths::Face& face, char32_t c) {
    const FT_UInt glyph = FT_Get_Char_Index(face.face, static_cast<FT_ULong>(c));
    FT_Fixed units = 0;
    if (glyph == 0 || FT_Get_Advance(face.face, glyph, FT_LOAD_NO_SCALE, &units) != 0)
        return std::nullopt;
    return static_cast<double>(units) / face.units_per_size;
}

// The file and index of the face fontconfig picks for `c` when `family` lacks it, as libass
// asks it; nothing when none has the character.
std::optional<std::pair<std::string, int>> substitute_for(const char* family, char32_t c) {
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* chars = FcCharSetCreate();
    FcCharSetAddChar(chars, static_cast<FcChar32>(c));
    if (family != nullptr)
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
    std::optional<std::pair<std::string, int>> out;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && !out; ++i) {
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch ||
            !FcCharSetHasChar(has, static_cast<FcChar32>(c)) ||
            FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
            continue;
        FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
        out = std::make_pair(std::string(reinterpret_cast<const char*>(file)), index);
    }
    if (fonts != nullptr)
        FcFontSetDestroy(fonts);
    FcCharSetDestroy(chars);
    FcPatternDestroy(pattern);
    return out;
}

}  // namespace

GlyphWidths GlyphWidths::of_font(const std::string& path, std::uint32_t face_index) {
    GlyphWidths out;
    out.face_ = open_face(path, face_index);
    return out;
}

GlyphWidths GlyphWidths::of_family(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    if (!family.empty())
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    GlyphWidths out;
    FcChar8* file = nullptr;
    int index = 0;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        out.face_ =
            open_face(reinterpret_cast<const char*>(file), static_cast<std::uint32_t>(index));
    }
    if (match != nullptr)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return out;
}

double GlyphWidths::advance(char32_t c) const {
    if (!face_)
        return estimated_advance(c);
    if (const auto it = face_->cache.find(c); it != face_->cache.end())
        return it->second;
    std::optional<double> value = own_advance(*face_, c);
    // libass draws a character the face lacks with the face fontconfig substitutes for it,
    // sized by that face's own metrics: measuring it there keeps a CJK line as wide as drawn.
    if (!value) {
        if (auto substitute = substitute_for(face_->face->family_name, c)) {
            auto& fallback = face_->fallbacks[*substitute];
            if (!fallback)
                fallback = open_face(substitute->first,
                                     static_cast<std::uint32_t>(substitute->second));
            if (fallback)
                value = own_advance(*fallback, c);
        }
    }
    const double advance = value.value_or(estimated_advance(c));
    face_->cache.emplace(c, advance);
    return advance;
}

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
        if (layout.has_overlong_run())
            append_wrapped(out, text, from, to, units,
                           balanced_starts(layout, break_chances(units), box.max_width));
        else
            out.append(text.substr(from, to - from));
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
