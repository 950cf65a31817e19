#include "commands/subtitle_burn/ass_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "commands/subtitle_burn/cue_markup.h"
#include "commands/subtitle_burn/saturating_cast.h"
#include "commands/subtitle_burn/vtt_placement.h"
#include "language_utils/char_classes.h"
#include "subtitles/timestamps.h"
#include "utils/encoding.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

constexpr std::string_view kTransparentBlack = "&H00000000";

// Two hexadecimal digits, or "+" and one digit (the sign a number reader allows).
std::optional<unsigned> hex_pair(std::string_view pair) {
    const auto byte =
        pair[0] == '+' ? utils::hex_decode(std::string{'0', pair[1]}) : utils::hex_decode(pair);
    if (!byte)
        return std::nullopt;
    return byte->front();
}

// The pairs of a colour value after trimming and dropping the leading "#"s: 3 (red, green,
// blue) or 4 (alpha first); nothing for another length or a pair that does not read.
std::optional<std::vector<unsigned>> color_pairs(std::string_view value) {
    value = language_utils::trim_unicode_whitespace(value);
    while (value.starts_with('#'))
        value.remove_prefix(1);
    if (value.size() != 6 && value.size() != 8)
        return std::nullopt;
    std::vector<unsigned> pairs;
    for (std::size_t i = 0; i < value.size(); i += 2) {
        const auto pair = hex_pair(value.substr(i, 2));
        if (!pair)
            return std::nullopt;
        pairs.push_back(*pair);
    }
    return pairs;
}

std::string ass_color(unsigned alpha, unsigned red, unsigned green, unsigned blue) {
    return fmt::format("&H{:02X}{:02X}{:02X}{:02X}", alpha, blue, green, red);
}

bool box_look(const BurnInStyle& style) {
    return style.box_enabled || style.background == BurnInStyleBackground::Box;
}

std::uint32_t font_size(const BurnInStyle& style) {
    if (style.font_size != 0)
        return std::clamp<std::uint32_t>(style.font_size, 12, 240);
    switch (style.size) {
        case BurnInStyleSize::Small:
            return 42;
        case BurnInStyleSize::Large:
            return 64;
        case BurnInStyleSize::Medium:
            break;
    }
    return 52;
}

struct Placement {
    int alignment = 2;
    std::uint64_t margin_v = 0;
};

Placement placement(const BurnInStyle& style, std::uint32_t height) {
    if (style.bottom_margin_percent) {
        const double percent = std::min<std::uint32_t>(*style.bottom_margin_percent, 50);
        return {2, saturating_round<std::uint64_t>(percent * height / 100.0)};
    }
    switch (style.position) {
        case BurnInStylePosition::Middle:
            return {5, 0};
        case BurnInStylePosition::Top:
            return {8, std::min<std::uint32_t>(style.margin_v, 240)};
        case BurnInStylePosition::Bottom:
            break;
    }
    return {2, std::min<std::uint32_t>(style.margin_v, 240)};
}

std::string style_line(const BurnInStyle& style, std::uint32_t height) {
    const bool box = box_look(style);
    const std::string primary = css_color_to_ass(style.primary_color, "&H00FFFFFF");
    const std::string outline = box ? css_color_to_opaque_ass(style.box_color)
                                    : css_color_to_ass(style.outline_color, kTransparentBlack);
    const std::string back = css_color_to_ass(style.shadow_color, kTransparentBlack);
    const Placement place = placement(style, height);
    // Encoding -1: libass takes each line's direction from its text, so a Hebrew or Arabic
    // sentence ends with its full stop on the left.
    return fmt::format(
        "Style: Default,{},{},{},{},{},{},0,0,0,0,100,100,{},0,{},{},{},{},60,60,{},-1\n",
        escape_ass_style_field(style.font_family), font_size(style), primary, primary, outline,
        back, std::clamp(style.line_spacing, -20, 80), box ? 3 : 1,
        box ? 1u : std::min<std::uint32_t>(style.outline_width, 12),
        std::min<std::uint32_t>(style.shadow, 12), place.alignment, place.margin_v);
}

// A family with a comma cannot stand in the comma-separated style line; an override at the
// start of every line names it instead (libass reads an "\fn" value up to the next "\" or "}").
std::string font_override(std::string_view family) {
    std::string name(family);
    for (char& c : name) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    const std::string_view trimmed = language_utils::trim_unicode_whitespace(name);
    if (trimmed.find(',') == std::string_view::npos || !font_family_writable(trimmed))
        return {};
    return fmt::format("{{\\fn{}}}", trimmed);
}

}  // namespace

std::string css_color_to_ass(std::string_view value, std::string_view fallback) {
    const auto pairs = color_pairs(value);
    if (!pairs)
        return std::string(fallback);
    const auto& p = *pairs;
    if (p.size() == 3)
        return ass_color(0, p[0], p[1], p[2]);
    return ass_color(p[0], p[1], p[2], p[3]);
}

std::string css_color_to_opaque_ass(std::string_view value) {
    const auto pairs = color_pairs(value);
    if (!pairs)
        return std::string(kTransparentBlack);
    const std::size_t first = pairs->size() - 3;
    return ass_color(0, (*pairs)[first], (*pairs)[first + 1], (*pairs)[first + 2]);
}

std::string escape_ass_style_field(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == ',' || c == '\n' || c == '\r')
            c = ' ';
    }
    return std::string(language_utils::trim_unicode_whitespace(out));
}

bool font_family_writable(std::string_view family) {
    return family.find_first_of("{}\\") == std::string_view::npos;
}

std::string format_ass_time(double seconds) {
    return subtitles::format_clock_time(seconds, subtitles::kAssClock);
}

WrapBox wrap_box(const BurnInStyle& style, std::uint32_t play_x) {
    constexpr double kSideMargins = 120.0;  // MarginL and MarginR of the style line
    const bool box = box_look(style);
    const double border = box ? 1.0 : std::min<std::uint32_t>(style.outline_width, 12);
    const double shadow = std::min<std::uint32_t>(style.shadow, 12);
    const double size = font_size(style);
    // A few per cent spare for the fallback font's widths, which are only estimated.
    const double usable = (play_x - kSideMargins - 2.0 * (border + shadow)) * 0.96;
    return {size, std::max(usable, size),
            static_cast<double>(std::clamp(style.line_spacing, -20, 80))};
}

namespace {

// Style edits rebuild the preview many times with one family: each thread keeps the face it
// found last (a face serves one thread).
const GlyphWidths& system_face_of(const std::string& family) {
    struct Last {
        std::optional<std::string> family;
        GlyphWidths widths;
    };
    thread_local Last last;
    if (last.family != family) {
        last.widths = GlyphWidths::of_family(family);
        last.family = family;
    }
    return last.widths;
}

}  // namespace

std::string cues_to_ass_with_resolution(const std::vector<SubtitleCue>& cues,
                                        const BurnInStyle& style,
                                        std::optional<std::uint32_t> width,
                                        std::optional<std::uint32_t> height,
                                        const GlyphWidths& widths) {
    const std::uint32_t play_x = width && *width != 0 ? *width : 1920;
    const std::uint32_t play_y = height && *height != 0 ? *height : 1080;
    std::string out = fmt::format(
        "[Script Info]\n"
        "ScriptType: v4.00+\n"
        "WrapStyle: 0\n"
        "ScaledBorderAndShadow: yes\n"
        "PlayResX: {}\n"
        "PlayResY: {}\n"
        "\n"
        "[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n",
        play_x, play_y);
    out.append(style_line(style, play_y));
    out.append(
        "\n"
        "[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n");
    const std::string font = font_override(style.font_family);
    const WrapBox box = wrap_box(style, play_x);
    const Placement place = placement(style, play_y);
    const DefaultPlacement own{place.alignment, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                    place.margin_v, play_y))};
    // libass wraps at blanks within the frame less the side margins, not the narrower box
    // our own breaks keep to.
    WrapBox drawn = box;
    drawn.max_width = std::max(static_cast<double>(play_x) - 120.0, box.font_size);
    // Without the burn's font file lines are measured with the face libass finds for the
    // family: estimates run wider than most faces, would break lines libass fits and move
    // cues that fit.
    const GlyphWidths* system_face = nullptr;
    for (const SubtitleCue& cue : cues) {
        if (!widths.has_face() && system_face == nullptr)
            system_face = &system_face_of(style.font_family);
        const GlyphWidths& measure = widths.has_face() ? widths : *system_face;
        const std::string text = wrap_ass_text(cue_text_to_ass(cue.text), measure, box);
        std::string where;
        if (!cue.settings.empty()) {
            where = vtt_placement_override(
                cue.settings, own, play_x, play_y,
                static_cast<double>(ass_line_count(text, measure, drawn)) * box.font_size);
        }
        out.append(fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}{}{}\n",
                               format_ass_time(cue.start), format_ass_time(cue.end), font, where,
                               text));
    }
    return out;
}

}  // namespace tarnwick::commands::subtitle_burn
