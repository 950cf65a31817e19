/*
 * Finds the fonts a burn can use and turns them into an ordered list with one face per family.
 * Font files under the given folders become handles of path and face index; each handle is then
 * loaded and filtered, the face closest to plain regular is kept for its family, and preferred
 * families are sorted to the front. The folders and the loader are passed in, so the same steps
 * run over any set of them. The order of folders matters, because the face found first wins a tie.
 */
#include "commands/subtitle_burn/system_fonts.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "commands/subtitle_burn/log_target.h"
#include "commands/subtitle_burn/saturating_cast.h"
#include "error_handling/text_match.h"
#include "language_utils/char_classes.h"
#include "logger/log.h"
#include "utils/utf8.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

namespace fs = std::filesystem;
using error_handling::ascii_lower;
using language_utils::trim_unicode_whitespace;

// The position is the rank, and a lower rank is listed earlier. "Helvetica Neue" gets 11 because
// it stands before "Helvetica", whose text it also contains.
constexpr std::array<std::string_view, 13> kPreferredFamilies = {
    "PingFang SC",
    "PingFang HK",
    "PingFang TC",
    "Heiti SC",
    "Heiti TC",
    "Apple SD Gothic Neo",
    "Geeza Pro",
    "Hiragino Sans",
    "Hiragino Sans GB",
    "Hiragino Sans CNS",
    "Hiragino Kaku Gothic ProN",
    "Helvetica Neue",
    "Helvetica",
};

// The view points into the optional's own string, so it must not outlive it.
std::string_view text_or_empty(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// ASCII letters and digits only, lower-cased: "PingFang SC" is "pingfangsc".
std::string compact(std::string_view text) {
    // Other characters are dropped, so a name without ASCII letters or digits gives an empty
    // string, which contains no preferred entry.
    std::string out;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
            out.push_back(c);
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A non-empty HOME wins; otherwise the password database is asked for the real user id. No folder
// at all is a normal result, and the caller then leaves out the home folders.
std::optional<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, and 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        // `pw_dir` points into the local buffer, so the path takes its copy before the function
        // returns.
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// A leading dot or "PUA" in either name keeps a font off the list. The letters count anywhere and
// in any ASCII case, so "MyPua Sans" is hidden too.
bool is_hidden(std::string_view family, std::string_view postscript) {
    return family.starts_with('.') || postscript.starts_with('.') ||
           ascii_upper(family).find("PUA") != std::string::npos ||
           ascii_upper(postscript).find("PUA") != std::string::npos;
}

// Lower is better: the distance from regular weight, 1000 more for a slanted face, 50 less
// when the full name says regular or normal.
std::int32_t face_score(const LoadedFontFace& face) {
    // A NaN weight counts as distance 0 and a huge one stops at the 32-bit maximum. The sum is
    // kept in 64 bits so that adding 1000 cannot overflow before the clamp.
    std::int64_t score = saturating_round<std::int32_t>(std::abs(face.weight - 400.0));
    if (face.slant != FontSlant::Upright)
        score += 1000;
    // An upright 400 named "Foo Regular" scores -50, an upright 700 named "Foo Bold" 300 and a
    // slanted 400 named "Foo Italic" 1000, so the bold face still beats the slanted one.
    const std::string name = ascii_lower(face.display_name);
    if (name.find("regular") != std::string::npos || name.find("normal") != std::string::npos)
        score -= 50;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        score, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Only the slant decides, so an upright bold face is "Regular" as well.
std::string_view style_name(FontSlant slant) {
    switch (slant) {
        case FontSlant::Italic:
            return "Italic";
        case FontSlant::Oblique:
            return "Oblique";
        case FontSlant::Upright:
            break;
    }
    return "Regular";
}

SubtitleBurnFont make_font(const LoadedFontFace& face, std::string family, const fs::path& path,
                           std::uint32_t index) {
    const std::string_view postscript = text_or_empty(face.postscript_name);
    // A blank PostScript name is replaced by the family in the id. Face 1 of a collection might be
    // "system:Foo-Bold:1:/usr/share/fonts/foo.ttc", and the index keeps faces of one file apart.
    const std::string_view face_name =
        trim_unicode_whitespace(postscript).empty() ? std::string_view(family) : postscript;
    SubtitleBurnFont font;
    font.path = utils::to_valid_utf8(path.native());
    font.id = fmt::format("system:{}:{}:{}", face_name, index, font.path);
    // Copied before the next line moves `family` away.
    font.display_name = family;
    font.family = std::move(family);
    font.font_index = index;
    font.postscript_name = face.postscript_name;
    font.style_name = std::string(style_name(face.slant));
    // The face's full name is kept as well, so a style that asks for "Foo Bold" can find the font
    // listed as "Foo".
    font.search_names = {face.display_name, font.family};
    return font;
}

}  // namespace

utils::OrderedJson SubtitleBurnFont::to_json() const {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["id"] = id;
    out["family"] = family;
    out["display_name"] = display_name;
    out["source"] = utils::to_json(source);
    out["path"] = path;
    out["font_index"] = font_index;
    // An absent name leaves its key out; no null is written.
    if (postscript_name)
        out["postscript_name"] = *postscript_name;
    if (style_name)
        out["style_name"] = *style_name;
    out["search_names"] = search_names;
    return out;
}

// Shared folders come before the user's. When the same face lies in both, the scores tie and the
// shared copy is the one listed.
std::vector<fs::path> system_font_folders() {
    std::vector<fs::path> folders = {"/usr/share/fonts", "/usr/local/share/fonts"};
    // The user's data folder as the base directory rules name it; fontconfig reads it too.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative value is treated as if the variable were not set.
    const bool own_data_home = data_home != nullptr && fs::path(data_home).is_absolute();
    if (own_data_home)
        folders.push_back(fs::path(data_home) / "fonts");
    if (const auto home = home_folder()) {
        const fs::path usual = *home / ".local/share/fonts";
        // Skipped when both names lead to the same folder, which would otherwise be scanned twice.
        // `data_home` may be null, so it is read only once `own_data_home` is known to be true.
        if (!own_data_home || fs::path(data_home) / "fonts" != usual)
            folders.push_back(usual);
        folders.push_back(*home / ".fonts");
    }
    return folders;
}

FontSources default_font_sources() {
    return {system_font_folders, fontconfig_font_loader()};
}

// Only the extension is looked at, in any ASCII case; the file is not opened.
bool is_supported_font_path(const fs::path& path) {
    std::string extension = path.extension().native();
    if (extension.empty() || !utils::is_valid_utf8(extension))
        return false;
    extension = ascii_lower(std::string_view(extension).substr(1));
    return extension == "ttf" || extension == "otf" || extension == "ttc";
}

// Compared byte by byte: case counts, and links or ".." are not resolved, so a style's path must
// be spelt as the list gave it.
bool font_paths_equal(std::string_view a, std::string_view b) {
    return a == b;
}

// Walks the tree depth first with its own stack of iterators and appends to `handles`. Folders and
// entries that cannot be read are skipped, and what was found before them stays.
void collect_font_handles_from_dir(const fs::path& folder, std::vector<FontHandle>& handles,
                                   const FontLoader& loader) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    // Folders are known by device and inode, so a link that leads back up the tree is not followed
    // again. The starting folder counts as visited from the outset.
    std::set<std::pair<dev_t, ino_t>> visited = {{info.st_dev, info.st_ino}};
    std::error_code ec;
    std::vector<fs::directory_iterator> open;  // one per folder being walked, deepest last
    open.emplace_back(folder, ec);
    if (ec)
        return;
    while (!open.empty()) {
        fs::directory_iterator& entries = open.back();
        if (entries == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        // The path is copied and the iterator advanced before the entry is examined, because
        // pushing an inner folder may move the vector's storage and leave `entries` dangling.
        const fs::path path = entries->path();
        if (entries.increment(ec); ec) {
            entries = fs::directory_iterator();  // the rest of this folder cannot be read
            ec.clear();
        }
        // stat follows links, so a linked font or folder counts like a real one, and a broken link
        // is skipped.
        if (::stat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (!visited.insert({info.st_dev, info.st_ino}).second)
                continue;
            fs::directory_iterator inner(path, ec);
            if (ec) {
                ec.clear();
                continue;
            }
            open.push_back(std::move(inner));
            continue;
        }
        // Only regular files are opened: a pipe named like a font would block the scan.
        if (!S_ISREG(info.st_mode) || !is_supported_font_path(path))
            continue;
        // A collection file holds several faces and gives one handle for each; a file whose faces
        // cannot be counted gives none.
        const auto faces = loader.face_count(path);
        for (std::uint32_t i = 0; faces && i < *faces; ++i)
            handles.push_back({path, i});
    }
}

// Entries form the outer loop, so the best-ranked entry that any name matches decides, whichever
// name it is. Fonts that match nothing get the largest value and sort last.
std::size_t default_font_rank(const SubtitleBurnFont& font) {
    std::vector<std::string_view> names = {text_or_empty(font.postscript_name), font.family,
                                           font.display_name};
    names.insert(names.end(), font.search_names.begin(), font.search_names.end());
    for (std::size_t rank = 0; rank < kPreferredFamilies.size(); ++rank) {
        const std::string_view entry = kPreferredFamilies[rank];
        const std::string entry_compact = compact(entry);
        for (std::string_view name : names) {
            if (equals_ignoring_ascii_case(name, entry))
                return rank;
            // "PingFangSC-Regular" compacts to "pingfangscregular", which contains "pingfangsc"
            // and so ranks 0. Shorter entries could turn up inside unrelated names, so below five
            // characters only the full comparison above counts.
            if (entry_compact.size() >= 5 && compact(name).find(entry_compact) != std::string::npos)
                return rank;
        }
    }
    return std::numeric_limits<std::size_t>::max();
}

// `counts` should arrive zeroed, as the skip counters are added to. A face that loses to a better
// one of its family is in no skip counter, so the numbers need not add up to `handles`.
std::vector<SubtitleBurnFont> fonts_from_handles(const std::vector<FontHandle>& handles,
                                                 const FontLoader& loader,
                                                 FontListingCounts& counts) {
    struct Kept {
        SubtitleBurnFont font;
        std::int32_t score;
    };
    std::vector<Kept> kept;
    // Maps the lower-cased family to its place in `kept`. Places stay valid while the vector
    // grows, unlike pointers.
    std::unordered_map<std::string, std::size_t> by_family;
    counts.handles = handles.size();
    for (const FontHandle& handle : handles) {
        // The burn copies the font's file, so a face without one is of no use.
        if (!handle.path) {
            ++counts.skipped_memory;
            continue;
        }
        std::error_code ec;
        if (!fs::is_regular_file(*handle.path, ec) || !is_supported_font_path(*handle.path)) {
            ++counts.skipped_missing_or_unsupported;
            continue;
        }
        const auto face = loader.load_face(*handle.path, handle.index);
        if (!face) {
            ++counts.load_failed;
            continue;
        }
        std::string family(trim_unicode_whitespace(face->family));
        if (family.empty()) {
            ++counts.empty_family;
            continue;
        }
        if (is_hidden(family, trim_unicode_whitespace(text_or_empty(face->postscript_name)))) {
            ++counts.hidden_family;
            continue;
        }
        const std::int32_t score = face_score(*face);
        // Taken before `family` is moved into the candidate.
        std::string key = ascii_lower(family);
        Kept candidate{make_font(*face, std::move(family), *handle.path, handle.index), score};
        // A new family is given the index that the push_back below fills, so the two must stay
        // together. A better face replaces the old one in its slot: "Foo Regular" at -50 ousts
        // "Foo Bold" at 300, while an equal score changes nothing.
        const auto [at, inserted] = by_family.try_emplace(std::move(key), kept.size());
        if (inserted)
            kept.push_back(std::move(candidate));
        else if (score < kept[at->second].score)
            kept[at->second] = std::move(candidate);
    }

    struct Sorted {
        std::size_t rank;
        std::string name;
        SubtitleBurnFont font;
    };
    std::vector<Sorted> sorted;
    sorted.reserve(kept.size());
    for (Kept& k : kept) {
        // Rank and name are worked out once per font, before the font is moved, so the sort does
        // not repeat them for each comparison.
        const std::size_t rank = default_font_rank(k.font);
        std::string name = error_handling::unicode_lower(k.font.display_name);
        sorted.push_back({rank, std::move(name), std::move(k.font)});
    }
    // Fonts without a preferred rank share the largest value, so they end up ordered by name; full
    // ties stay in the order found.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
    });
    std::vector<SubtitleBurnFont> fonts;
    fonts.reserve(sorted.size());
    for (Sorted& s : sorted)
        fonts.push_back(std::move(s.font));
    counts.usable_families = fonts.size();
    return fonts;
}

// Fails only when the folders yield no face at all. If faces were found but all were filtered out,
// the result is an empty list, not an error.
Result<std::vector<SubtitleBurnFont>> list_system_fonts(const FontSources& sources) {
    std::vector<FontHandle> handles;
    for (const fs::path& folder : sources.folders())
        collect_font_handles_from_dir(folder, handles, *sources.loader);
    if (handles.empty())
        return fail(std::string(kFontListFailed));
    FontListingCounts counts;
    auto fonts = fonts_from_handles(handles, *sources.loader, counts);
    logger::info(kLogTarget,
                 fmt::format("[Sub:Burn] Listed system fonts: handles={}, usable_families={}, "
                             "skipped_memory={}, skipped_missing_or_unsupported={}, "
                             "load_failed={}, empty_family={}, hidden_family={}",
                             counts.handles, counts.usable_families, counts.skipped_memory,
                             counts.skipped_missing_or_unsupported, counts.load_failed,
                             counts.empty_family, counts.hidden_family));
    return fonts;
}

}  // namespace tarnwick::commands::subtitle_burn
