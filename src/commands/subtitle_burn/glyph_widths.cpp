#include "commands/subtitle_burn/glyph_widths.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <unicode/uchar.h>

#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarnwick::commands::subtitle_burn {

struct GlyphWidths::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;  // the same file's face, for shaping
    double units_per_size = 1.0;  // font units that make one font size
    mutable std::unordered_map<char32_t, double> cache;
    // The faces fontconfig substitutes for characters this one lacks, by file and index.
    mutable std::map<std::pair<std::string, int>, std::shared_ptr<Face>> fallbacks;
    // Which face draws a character: this one (null), a substitute, or none (estimated).
    mutable std::unordered_map<char32_t, const Face*> drawn_by;

    Face() = default;
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    ~Face() {
        if (shaper != nullptr)
            hb_font_destroy(shaper);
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
    // HarfBuzz reads the same file; its advances come in font units, unhinted, as libass
    // takes them.
    if (hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str()); blob != nullptr) {
        hb_face_t* shaped = hb_face_create(blob, face_index);
        face->shaper = hb_font_create(shaped);
        hb_face_destroy(shaped);
        hb_blob_destroy(blob);
    }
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

GlyphWidths::GlyphWidths() = default;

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

namespace {

// The face libass draws `c` with: `face` itself when it has the character, else the face
// fontconfig substitutes; null when no font has it.
const GlyphWidths::Face* face_for(const GlyphWidths::Face& face, char32_t c) {
    if (FT_Get_Char_Index(face.face, static_cast<FT_ULong>(c)) != 0)
        return &face;
    if (const auto it = face.drawn_by.find(c); it != face.drawn_by.end())
        return it->second;
    const GlyphWidths::Face* out = nullptr;
    if (auto substitute = substitute_for(face.face->family_name, c)) {
        auto& fallback = face.fallbacks[*substitute];
        if (!fallback)
            fallback = open_face(substitute->first, static_cast<std::uint32_t>(substitute->second));
        if (fallback && FT_Get_Char_Index(fallback->face, static_cast<FT_ULong>(c)) != 0)
            out = fallback.get();
    }
    face.drawn_by.emplace(c, out);
    return out;
}

// A mark, a joiner or a variation selector is drawn with the character it follows.
bool follows_previous(char32_t c) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    return category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
           category == U_COMBINING_SPACING_MARK || c == 0x200C || c == 0x200D ||
           (c >= 0xFE00 && c <= 0xFE0F);
}

// Shapes line[from, to) with one face, the whole line as context, and adds each glyph's
// advance to the character its cluster starts at.
void shape_run(const GlyphWidths::Face& face, std::u32string_view line, std::size_t from,
               std::size_t to, std::vector<double>& out) {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(line.data()),
                        static_cast<int>(line.size()), static_cast<unsigned>(from),
                        static_cast<int>(to - from));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(face.shaper, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned g = 0; g < count; ++g) {
        const std::size_t at = info[g].cluster;
        if (at >= from && at < to)
            out[at] += static_cast<double>(pos[g].x_advance) / face.units_per_size;
    }
    hb_buffer_destroy(buffer);
}

}  // namespace

double GlyphWidths::advance(char32_t c) const {
    if (!face_)
        return estimated_advance(c);
    if (const auto it = face_->cache.find(c); it != face_->cache.end())
        return it->second;
    // libass draws a character the face lacks with the face fontconfig substitutes for it,
    // sized by that face's own metrics: measuring it there keeps a CJK line as wide as drawn.
    const Face* drawn = face_for(*face_, c);
    const std::optional<double> value =
        drawn != nullptr ? own_advance(*drawn, c) : std::optional<double>();
    const double advance = value.value_or(estimated_advance(c));
    face_->cache.emplace(c, advance);
    return advance;
}

std::vector<double> GlyphWidths::line_advances(std::u32string_view line) const {
    std::vector<double> out(line.size(), 0.0);
    if (!face_) {
        for (std::size_t i = 0; i < line.size(); ++i)
            out[i] = estimated_advance(line[i]);
        return out;
    }
    // Runs of one face and one script, as libass itemizes a line before shaping it; a
    // character common to all scripts (a blank, a digit, punctuation) stays in the run.
    std::size_t from = 0;
    const Face* run_face = nullptr;
    hb_script_t run_script = HB_SCRIPT_COMMON;
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    const auto flush = [&](std::size_t to) {
        if (to <= from)
            return;
        if (run_face != nullptr && run_face->shaper != nullptr) {
            shape_run(*run_face, line, from, to, out);
        } else {
            for (std::size_t i = from; i < to; ++i)
                out[i] = advance(line[i]);
        }
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char32_t c = line[i];
        if (i > from && follows_previous(c))
            continue;
        const Face* drawn = face_for(*face_, c);
        const hb_script_t script = hb_unicode_script(unicode, static_cast<hb_codepoint_t>(c));
        const bool common = script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED;
        if (i == from) {
            run_face = drawn;
            run_script = common ? HB_SCRIPT_COMMON : script;
            continue;
        }
        if (drawn == run_face &&
            (common || run_script == HB_SCRIPT_COMMON || script == run_script)) {
            if (!common)
                run_script = script;
            continue;
        }
        flush(i);
        from = i;
        run_face = drawn;
        run_script = common ? HB_SCRIPT_COMMON : script;
    }
    flush(line.size());
    return out;
}

}  // namespace tarnwick::commands::subtitle_burn
