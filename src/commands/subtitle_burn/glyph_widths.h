#pragma once

// The widths libass gives the characters of a line: shaped with HarfBuzz in runs of one face
// and one script, as libass shapes them, so joined letters (Arabic), ligatures and kerning are
// measured as drawn, not as isolated letters.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::commands::subtitle_burn {

// Widths in units of the font size: libass sizes a face so that its ascender to descender
// (the Windows metrics when the face has them) spans the size. Characters the face lacks are
// drawn by the face fontconfig substitutes for them, and are measured there; without a face,
// or when no font has the character, they are estimated, a wide (CJK) character as one font
// size, a mark as nothing and any other as 0.6. One object serves one thread.
class GlyphWidths {
  public:
    // Estimates only.
    GlyphWidths();
    // The face of a font file; estimates only when it cannot be read.
    static GlyphWidths of_font(const std::string& path, std::uint32_t face_index);
    // The face fontconfig gives for a family name (its default face for an empty one), as
    // libass finds a system font; estimates only when there is none.
    static GlyphWidths of_family(const std::string& family);

    // One character alone, unshaped.
    double advance(char32_t c) const;
    // Each character of one line as laid out in it: a cluster's width (a ligature, a letter
    // and its marks) stands on its first character, the others get 0.
    std::vector<double> line_advances(std::u32string_view line) const;
    bool has_face() const { return face_ != nullptr; }

    struct Face;

  private:
    std::shared_ptr<Face> face_;
};

}  // namespace tarnwick::commands::subtitle_burn
