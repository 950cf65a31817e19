#pragma once

// Line breaks for texts libass cannot wrap itself. Debian's libass is built without a line
// breaking library, so it wraps only at blanks: a Chinese, Japanese or Thai line, which has
// none, runs off both edges of the frame. Such a line gets hard breaks ("\N") where the
// script's rules allow a break (ICU's line breaking, which knows CJK and Thai), measured with
// the font's own advance widths against the frame's usable width, and balanced so that the
// lines come out of about equal length. A line whose blank-separated runs all fit is left to
// libass, which wraps it the way players do.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::commands::subtitle_burn {

// Character widths as libass lays them out, in units of the font size: libass sizes a face so
// that its ascender to descender (the Windows metrics when the face has them) spans the size.
// Characters the face lacks are drawn by the face fontconfig substitutes for them, and are
// measured there; without a face, or when no font has the character, they are estimated, a
// wide (CJK) character as one font size and any other as 0.6. One object serves one thread.
class GlyphWidths {
  public:
    // Estimates only.
    GlyphWidths();
    // The face of a font file; estimates only when it cannot be read.
    static GlyphWidths of_font(const std::string& path, std::uint32_t face_index);
    // The face fontconfig gives for a family name (its default face for an empty one), as
    // libass finds a system font; estimates only when there is none.
    static GlyphWidths of_family(const std::string& family);

    double advance(char32_t c) const;
    bool has_face() const { return face_ != nullptr; }

    struct Face;

  private:
    std::shared_ptr<Face> face_;
};

struct WrapBox {
    double font_size = 52.0;
    double max_width = 1800.0;  // script pixels a line may take
    double spacing = 0.0;       // the style's letter spacing, in script pixels
};

// One Dialogue text (override blocks, "\N" breaks and "\h" blanks as libass reads them) with
// "\N" put in where a line holds a run without blanks wider than the box; blanks at a new
// break go. Texts that fit come back unchanged.
std::string wrap_ass_text(std::string_view text, const GlyphWidths& widths, const WrapBox& box);

// How many lines libass draws a Dialogue text in: its "\N" breaks, and the breaks it makes
// itself at blanks where a line would pass the box.
std::size_t ass_line_count(std::string_view text, const GlyphWidths& widths, const WrapBox& box);

}  // namespace tarnwick::commands::subtitle_burn
