#pragma once

// Font stand-ins for the burn-in suites: a loader that answers from a table, and copies of the
// real Debian font files (fonts-dejavu-core, fonts-wqy-microhei) in folders made at test time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/subtitle_burn/font_loader.h"

namespace tarnwick::testing {

inline const std::filesystem::path kDejaVuDir = "/usr/share/fonts/truetype/dejavu";
inline const std::filesystem::path kWqyCollection =
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Faces by file path; a file not in the table has no faces, a face held as nullopt does not
// load. Files must exist (the scan only asks about regular files).
class FakeFontLoader : public commands::subtitle_burn::FontLoader {
  public:
    using Face = commands::subtitle_burn::LoadedFontFace;

    std::map<std::filesystem::path, std::vector<std::optional<Face>>> files;
    bool throw_on_load = false;
    std::chrono::milliseconds count_delay{0};
    mutable std::atomic<int> count_calls{0};

    std::optional<std::uint32_t> face_count(const std::filesystem::path& file) const override {
        ++count_calls;
        if (count_delay.count() > 0)
            std::this_thread::sleep_for(count_delay);
        const auto it = files.find(file);
        if (it == files.end())
            return std::nullopt;
        return static_cast<std::uint32_t>(it->second.size());
    }

    std::optional<Face> load_face(const std::filesystem::path& file,
                                  std::uint32_t index) const override {
        if (throw_on_load)
            throw std::runtime_error("loader fault");
        const auto it = files.find(file);
        if (it == files.end() || index >= it->second.size())
            return std::nullopt;
        return it->second[index];
    }

    // Writes an empty stand-in file at `path` and lists its faces.
    void add(const std::filesystem::path& path, std::vector<std::optional<Face>> faces) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "font";
        files[path] = std::move(faces);
    }
};

inline commands::subtitle_burn::LoadedFontFace face(
    std::string family, std::string postscript, std::string full_name, double weight = 400,
    commands::subtitle_burn::FontSlant slant = commands::subtitle_burn::FontSlant::Upright) {
    commands::subtitle_burn::LoadedFontFace f;
    f.family = std::move(family);
    if (!postscript.empty())
        f.postscript_name = std::move(postscript);
    f.display_name = std::move(full_name);
    f.weight = weight;
    f.slant = slant;
    return f;
}

// Copies a real font file into `folder` under `name`; the copy's path.
inline std::filesystem::path copy_font(const std::filesystem::path& source,
                                       const std::filesystem::path& folder,
                                       const std::string& name) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path target = folder / name;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

// A copy of DejaVu Sans (or another DejaVu font) whose names say `name` (six ASCII characters,
// "Tarnwk" unless given) in place of "DejaVu" (same length, in both the one-byte and the UTF-16
// name records), so that it forms a family of its own: "<name> Sans".
inline std::filesystem::path write_renamed_font(
    const std::filesystem::path& target, const std::string& name = "Tarnwk",
    const std::filesystem::path& source = kDejaVuDir / "DejaVuSans.ttf") {
    if (name.size() != 6)
        throw std::invalid_argument("a font name of six characters");
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto replace = [&](const std::string& from, const std::string& to) {
        for (std::size_t at = bytes.find(from); at != std::string::npos;
             at = bytes.find(from, at + to.size())) {
            bytes.replace(at, from.size(), to);
        }
    };
    std::string wide;
    for (char c : name)
        wide += {'\0', c};
    replace("DejaVu", name);
    replace(std::string("\0D\0e\0j\0a\0V\0u", 12), wide);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
    return target;
}

}  // namespace tarnwick::testing
