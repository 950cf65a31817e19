#pragma once

// What font discovery needs to know of a font file and its faces, behind a small interface so
// that tests can stand in for the real loader (fontconfig and FreeType).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::commands::subtitle_burn {

enum class FontSlant { Upright, Italic, Oblique };

struct LoadedFontFace {
    std::string family;                          // as the file names it, untrimmed
    std::optional<std::string> postscript_name;  // absent when the file has none
    std::string display_name;                    // the full name
    FontSlant slant = FontSlant::Upright;
    double weight = 400.0;  // OpenType scale: 400 regular, 700 bold
};

class FontLoader {
  public:
    virtual ~FontLoader() = default;
    // How many faces the file holds (1 unless it is a collection); nothing when it is no font
    // file or cannot be opened.
    virtual std::optional<std::uint32_t> face_count(const std::filesystem::path& file) const = 0;
    // Nothing when the face cannot be loaded.
    virtual std::optional<LoadedFontFace> load_face(const std::filesystem::path& file,
                                                    std::uint32_t index) const = 0;
};

// FreeType counts the faces; fontconfig reads each face's names, slant and weight. Of names
// given in several languages the English one is taken, else the first.
std::shared_ptr<const FontLoader> fontconfig_font_loader();

}  // namespace tarnwick::commands::subtitle_burn
