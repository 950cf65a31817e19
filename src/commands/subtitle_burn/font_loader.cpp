/*
 * Reads font files through two libraries: FreeType counts the faces in a file, and fontconfig
 * describes one face by its index. A shared loader keeps one FreeType library for its lifetime and
 * guards it with a mutex, while describing a face uses neither. Each fontconfig pattern is local
 * to one call, and what is needed from it is copied out before it is destroyed.
 */
#include "commands/subtitle_burn/font_loader.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <string_view>

namespace tarnwick::commands::subtitle_burn {

namespace {

const FcChar8* fc_text(const char* text) {
    return reinterpret_cast<const FcChar8*>(text);
}

// The value of `object` whose entry in the parallel language list is "en", else the first.
std::optional<std::string> english_or_first(FcPattern* pattern, const char* object,
                                            const char* lang_object) {
    // Entry 0 is both the test that the property exists and the fallback. The pattern owns this
    // string, so callers get a copy.
    FcChar8* first = nullptr;
    if (FcPatternGetString(pattern, object, 0, &first) != FcResultMatch)
        return std::nullopt;
    // Walks the languages until an index has none. With languages "de", "en" and names "Schrift",
    // "Font", index 1 matches and "Font" is returned. The match is exact, so "en-us" does not
    // count.
    for (int i = 0;; ++i) {
        FcChar8* lang = nullptr;
        if (FcPatternGetString(pattern, lang_object, i, &lang) != FcResultMatch)
            break;
        FcChar8* value = nullptr;
        if (std::string_view(reinterpret_cast<const char*>(lang)) == "en" &&
            FcPatternGetString(pattern, object, i, &value) == FcResultMatch) {
            return std::string(reinterpret_cast<const char*>(value));
        }
    }
    return std::string(reinterpret_cast<const char*>(first));
}

class FontconfigLoader final : public FontLoader {
  public:
    FontconfigLoader() {
        // After a failure the null library makes face_count return nothing, while load_face still
        // works because it does not use it.
        if (FT_Init_FreeType(&library_) != 0)
            library_ = nullptr;
    }
    ~FontconfigLoader() override {
        if (library_ != nullptr)
            FT_Done_FreeType(library_);
    }
    // A copy would hold the same library handle and release it a second time.
    FontconfigLoader(const FontconfigLoader&) = delete;
    FontconfigLoader& operator=(const FontconfigLoader&) = delete;

    std::optional<std::uint32_t> face_count(const std::filesystem::path& file) const override {
        // One library serves every thread, and FreeType wants face creation on it serialised.
        std::lock_guard lock(mu_);
        if (library_ == nullptr)
            return std::nullopt;
        FT_Face face = nullptr;
        // Face index -1 only checks the format and reports the number of faces.
        if (FT_New_Face(library_, file.c_str(), -1, &face) != 0)
            return std::nullopt;
        const FT_Long faces = face->num_faces;
        FT_Done_Face(face);
        if (faces < 1)
            return std::nullopt;
        return static_cast<std::uint32_t>(faces);
    }

    std::optional<LoadedFontFace> load_face(const std::filesystem::path& file,
                                            std::uint32_t index) const override {
        // The query requires somewhere to write the file's face count; the value is not used here.
        int count = 0;
        FcPattern* pattern = FcFreeTypeQuery(fc_text(file.c_str()), index, nullptr, &count);
        if (pattern == nullptr)
            return std::nullopt;
        LoadedFontFace face;
        const auto family = english_or_first(pattern, FC_FAMILY, FC_FAMILYLANG);
        // A face without a family name is rejected, and the pattern has to be freed on this path
        // too.
        if (!family) {
            FcPatternDestroy(pattern);
            return std::nullopt;
        }
        face.family = *family;
        // A face with no full name is shown under its family name.
        face.display_name =
            english_or_first(pattern, FC_FULLNAME, FC_FULLNAMELANG).value_or(face.family);
        FcChar8* postscript = nullptr;
        if (FcPatternGetString(pattern, FC_POSTSCRIPT_NAME, 0, &postscript) == FcResultMatch)
            face.postscript_name = std::string(reinterpret_cast<const char*>(postscript));
        // Roman matches neither branch below, so a face with no slant entry stays Upright.
        int slant = FC_SLANT_ROMAN;
        if (FcPatternGetInteger(pattern, FC_SLANT, 0, &slant) == FcResultMatch) {
            if (slant == FC_SLANT_ITALIC)
                face.slant = FontSlant::Italic;
            else if (slant == FC_SLANT_OBLIQUE)
                face.slant = FontSlant::Oblique;
        }
        double weight = FC_WEIGHT_REGULAR;
        // Converts from fontconfig's own scale, where regular is 80 and bold 200, to 400 and 700.
        // Without a weight entry the face keeps its default of 400.
        if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weight) == FcResultMatch)
            face.weight = FcWeightToOpenTypeDouble(weight);
        FcPatternDestroy(pattern);
        return face;
    }

  private:
    // Mutable so that the const face_count can lock it.
    mutable std::mutex mu_;
    FT_Library library_ = nullptr;
};

}  // namespace

std::shared_ptr<const FontLoader> fontconfig_font_loader() {
    // Every caller shares this one loader, and so the one library and its mutex.
    static const auto loader = std::make_shared<const FontconfigLoader>();
    return loader;
}

}  // namespace tarnwick::commands::subtitle_burn
