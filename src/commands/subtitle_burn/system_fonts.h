#pragma once

// The usable font faces on this machine, one per family, in a fixed order of preference:
// what the burn-in font picker offers and what subtitle preparation copies beside the ASS
// document. The folders are scanned once per process (font_cache.h); this header is the scan.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_burn/font_loader.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kFontListFailed = "Failed to list system fonts";

struct SubtitleBurnFont {
    std::string id;  // "system:<face name>:<face index>:<path>"
    std::string family;
    std::string display_name;
    BurnInFontSource source = BurnInFontSource::System;
    std::string path;  // invalid UTF-8 replaced
    std::uint32_t font_index = 0;
    std::optional<std::string> postscript_name;
    std::optional<std::string> style_name;  // "Regular", "Italic" or "Oblique"
    std::vector<std::string> search_names;  // the loader's full name, then family

    // Keys in field order; absent optional fields are left out.
    utils::OrderedJson to_json() const;

    bool operator==(const SubtitleBurnFont&) const = default;
};

// A face of a font file. A handle without a path stands for font data in memory, which the
// listing cannot copy and so skips.
struct FontHandle {
    std::optional<std::filesystem::path> path;
    std::uint32_t index = 0;

    bool operator==(const FontHandle&) const = default;
};

// The counts of the listing's log line.
struct FontListingCounts {
    std::size_t handles = 0;
    std::size_t usable_families = 0;
    std::size_t skipped_memory = 0;
    std::size_t skipped_missing_or_unsupported = 0;
    std::size_t load_failed = 0;
    std::size_t empty_family = 0;
    std::size_t hidden_family = 0;

    bool operator==(const FontListingCounts&) const = default;
};

// Where the listing looks, and how it reads font files.
struct FontSources {
    std::function<std::vector<std::filesystem::path>()> folders;
    std::shared_ptr<const FontLoader> loader;
};

// The machine's folders (system first, the home folder's last) and the fontconfig loader.
FontSources default_font_sources();

// /usr/share/fonts, /usr/local/share/fonts, $XDG_DATA_HOME/fonts (when that is an absolute
// path), then $HOME/.local/share/fonts (unless it is the same folder) and $HOME/.fonts (HOME,
// else the account's home folder; without either the two are left out).
std::vector<std::filesystem::path> system_font_folders();

// Extension ttf, otf or ttc in any ASCII case; "x.TTF" yes, ".ttf" and "x.otc" no.
bool is_supported_font_path(const std::filesystem::path& path);

// Byte for byte: no case folding, no normalisation.
bool font_paths_equal(std::string_view a, std::string_view b);

// Appends a handle per face of every supported font file under the folder, in the order the
// file system gives the entries, descending into a folder (links followed) before the next
// entry. A folder already visited (same device and inode) is not entered again, so link loops
// end. What cannot be read is skipped silently.
void collect_font_handles_from_dir(const std::filesystem::path& folder,
                                   std::vector<FontHandle>& handles, const FontLoader& loader);

// Position 0..12 of the font in the preferred family list; the largest value when none fits.
std::size_t default_font_rank(const SubtitleBurnFont& font);

// One face per family (the lowest score wins; on a tie the first stays), sorted by rank and
// then by lower-cased display name. Counts what it skips.
std::vector<SubtitleBurnFont> fonts_from_handles(const std::vector<FontHandle>& handles,
                                                 const FontLoader& loader,
                                                 FontListingCounts& counts);

// Every folder's handles, then fonts_from_handles, then the "Listed system fonts" log line.
// Fails with "Failed to list system fonts" when no folder gave a single handle.
Result<std::vector<SubtitleBurnFont>> list_system_fonts(const FontSources& sources);

}  // namespace tarnwick::commands::subtitle_burn
