/*
 * Turns a subtitle file and a burn style into a private temporary folder holding the finished ASS
 * script and a copy of the chosen font. The order is fixed: the folder is made and locked, the
 * font is picked from the cached list, the subtitle is read and converted, the script is written
 * and the font file is copied. Each step returns a Result, and the folder's owner object deletes
 * the folder when a later step fails. The folder's lock and the output note inside it let the
 * sweep at a later start tell a live burn from a dead one and clean up after the dead one.
 */
#include "commands/subtitle_burn/subtitle_preparation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "commands/subtitle_burn/ass_writer.h"
#include "commands/subtitle_burn/burn_failures.h"
#include "commands/subtitle_burn/cue_parsers.h"
#include "commands/subtitle_burn/font_cache.h"
#include "commands/subtitle_burn/log_target.h"
#include "engine/output_files.h"
#include "error_handling/text_match.h"
#include "language_utils/char_classes.h"
#include "logger/log.h"
#include "utils/encoding.h"
#include "utils/utf8.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

namespace fs = std::filesystem;
using language_utils::trim_unicode_whitespace;

// A value of nothing but whitespace counts as unset, so a blank font id or path falls through to
// the next way of finding the font.
bool present(const std::optional<std::string>& text) {
    return text && !trim_unicode_whitespace(*text).empty();
}

// Expects a family that is already trimmed. Sizes are compared first, so a listed name is
// lower-cased only when it could match.
bool names_match(const SubtitleBurnFont& font, std::string_view family) {
    const std::string wanted = error_handling::ascii_lower(family);
    const auto same = [&](std::string_view name) {
        return name.size() == wanted.size() && error_handling::ascii_lower(name) == wanted;
    };
    if (font.postscript_name && same(*font.postscript_name))
        return true;
    if (same(font.family) || same(font.display_name))
        return true;
    for (const std::string& name : font.search_names) {
        if (same(name))
            return true;
    }
    return false;
}

// Returns a pointer into `fonts`, valid only while that vector lives unchanged, or null. An id or
// path that matches nothing is no error: the search goes on with the next key, so a style with a
// stale id can still be settled by its path or family.
const SubtitleBurnFont* find_font(const BurnInStyle& style,
                                  const std::vector<SubtitleBurnFont>& fonts) {
    if (present(style.font_id)) {
        for (const SubtitleBurnFont& font : fonts) {
            if (font.id == *style.font_id)
                return &font;
        }
    }
    if (present(style.font_path)) {
        const std::uint32_t wanted = style.font_index.value_or(0);
        const SubtitleBurnFont* same_path = nullptr;
        for (const SubtitleBurnFont& font : fonts) {
            if (!font_paths_equal(font.path, *style.font_path))
                continue;
            if (font.font_index == wanted)
                return &font;
            // Remembered in case no face of this file has the wanted index. If the list holds only
            // face 0 of a file and the style asks for face 1, face 0 is used.
            if (same_path == nullptr)
                same_path = &font;
        }
        if (same_path != nullptr)
            return same_path;
    }
    const std::string_view family = trim_unicode_whitespace(style.font_family);
    if (!family.empty()) {
        for (const SubtitleBurnFont& font : fonts) {
            if (names_match(font, family))
                return &font;
        }
    }
    return nullptr;
}

// The document ffmpeg draws: an ASS file as read, or the file's cues rendered with the style.
Result<std::string> subtitle_file_to_ass_content(const std::string& subtitle_path,
                                                 std::optional<std::uint32_t> width,
                                                 std::optional<std::uint32_t> height,
                                                 const BurnInStyle& style,
                                                 bool style_override_ass) {
    const std::string format = subtitle_format(subtitle_path);
    auto text = read_subtitle_text(subtitle_path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    const bool ass = format == "ass" || format == "ssa";
    // A script that is not overridden leaves here, before the cue and font name checks below, so
    // neither of them can refuse it.
    if (ass && !style_override_ass)
        return std::move(*text);
    std::vector<SubtitleCue> cues;
    if (ass)
        cues = parse_ass_cues(*text);
    else if (format == "srt")
        cues = parse_srt_cues(*text);
    else if (format == "vtt")
        cues = parse_vtt_cues(*text);
    else
        return burn_failed(kUnsupportedSubtitle);
    // Text that parses to no cues is a failure here, not a script that draws nothing.
    if (cues.empty())
        return burn_failed(kSubtitleEmpty);
    // The family is written into the script as text, so a name the ASS writer cannot hold stops
    // the burn. At this point it is the listed font's family, not the one the caller typed.
    if (!font_family_writable(style.font_family))
        return burn_failed(font_name_unwritable_error(style.font_family));
    // Lines are measured with the face libass will draw them with.
    const GlyphWidths widths =
        style.font_path ? GlyphWidths::of_font(*style.font_path, style.font_index.value_or(0))
                        : GlyphWidths();
    return cues_to_ass_with_resolution(cues, style, width, height, widths);
}

}  // namespace

// The folder is made and locked in two steps, and until both succeed no object owns it, so a
// failure in between has to remove it by hand.
Result<BurnTempDir> BurnTempDir::create() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return fail(std::string(kOverlayFailed));
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string; afterwards
    // it holds the real path.
    std::string pattern = (base / fmt::format("{}XXXXXX", kBurnFolderPrefix)).native();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(std::string(kOverlayFailed));
    // The lock tells a later start that this folder is still in use.
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A sweep in another process can lock the new folder before this line does. The lock is tried
    // without waiting, so the burn then fails at once and does not go on in a folder that is being
    // deleted.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0)
            ::close(fd);
        fs::remove_all(pattern, ec);
        return fail(std::string(kOverlayFailed));
    }
    return BurnTempDir(fs::path(pattern), fd);
}

// The old folder is first moved into `gone`, whose destructor deletes it and frees its lock at the
// end of the block. The source ends with an empty path and no descriptor, so its own destructor
// has nothing to do.
BurnTempDir& BurnTempDir::operator=(BurnTempDir&& other) noexcept {
    if (this != &other) {
        BurnTempDir gone(std::move(*this));
        path_ = std::move(other.path_);
        // A moved-from path has no guaranteed value. If it kept its text, the other object's
        // destructor would delete the folder that now belongs here.
        other.path_.clear();
        lock_fd_ = std::exchange(other.lock_fd_, -1);
    }
    return *this;
}

// An empty path marks a moved-from object. The folder is removed before the descriptor is closed,
// so the lock covers the whole removal and no sweep starts on a half-deleted folder.
BurnTempDir::~BurnTempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

namespace {

// The note holds the bare bytes of the output path, without a newline, and is read back whole.
constexpr std::string_view kReservedOutputNote = "reserved-output";

// The video a dead burn was rendering under its hidden name and had not yet moved onto its
// final name: created by that burn alone (an exclusive create of a name with its process
// id), so whatever stands under the name is a cut-off render.
void remove_unfinished_output(const fs::path& dir) {
    std::ifstream in(dir / kReservedOutputNote, std::ios::binary);
    if (!in)
        return;
    std::string noted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path output(noted);
    std::error_code ec;
    // An empty note can be left by a process that died before filling it, and a relative path
    // would be looked up in this process's own working directory, so both are ignored. Links are
    // tested separately because is_regular_file follows them.
    if (noted.empty() || !output.is_absolute() || fs::is_symlink(output, ec) ||
        !fs::is_regular_file(output, ec))
        return;
    fs::remove(output, ec);
}

}  // namespace

// The output path must be absolute, since the sweep ignores any other. A second call replaces the
// first note, so a folder remembers one output at a time.
Result<void> note_reserved_output(const BurnTempDir& dir, const std::string& output) {
    const fs::path note = dir.path() / kReservedOutputNote;
    std::ofstream out(note, std::ios::binary | std::ios::trunc);
    out << output;
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // stream's state before it is tested.
    out.close();
    if (!out)
        return fail(std::string(kOverlayFailed));
    return {};
}

// Without the note the sweep deletes the folder and leaves the video alone. A note that is already
// gone is no error.
void forget_reserved_output(const BurnTempDir& dir) {
    std::error_code ec;
    fs::remove(dir.path() / kReservedOutputNote, ec);
}

// A folder whose lock can be taken at once has no living owner; one that is still locked is passed
// over. Only folders removed without an error are counted, and a root that cannot be opened gives
// 0.
std::size_t remove_abandoned_burn_dirs(const fs::path& root) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return 0;
    for (const fs::directory_entry& entry : it) {
        if (!entry.path().filename().string().starts_with(kBurnFolderPrefix) ||
            entry.is_symlink(ec) || !entry.is_directory(ec))
            continue;
        // The flags make the open itself fail if the name has turned into a link or a file since
        // the test above.
        const int fd =
            ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Ownership is read through the descriptor, so it belongs to the very folder that is then
        // locked.
        struct stat st {};
        // Only our own folders, and only those no live process holds.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // This has to come before the folder goes, because the note inside is the only record
            // of the output's path.
            remove_unfinished_output(entry.path());
            std::error_code gone;
            fs::remove_all(entry.path(), gone);
            if (!gone)
                ++removed;
        }
        ::close(fd);
    }
    return removed;
}

std::string font_unavailable_error() {
    return "SUBTITLE_BURN_FONT_UNAVAILABLE: selected subtitle font is unavailable";
}

namespace {

// The selected font cannot be had: coded, so its record says so.
std::unexpected<Error> font_unavailable_failure() {
    return coded_burn_failure(font_unavailable_error(), error_handling::kFontUnavailableReason);
}

}  // namespace

Result<std::string> read_subtitle_text(const std::string& subtitle_path) {
    // Typed and bounded: a FIFO is refused at once and a huge file before it is held in memory.
    auto bytes = engine::read_subtitle_input(subtitle_path);
    // What the user can mend is said, with its reason kept; the system's own texts are not.
    const auto with_cause = [](const Error& cause) {
        // The message gains a prefix, but the reason is carried over unchanged, so callers can
        // still branch on it.
        Error error(fmt::format("{}: {}", kReadSubtitleFailed, cause.message));
        error.service.reason = cause.service.reason;
        return std::unexpected(std::move(error));
    };
    if (!bytes) {
        const std::string& reason = bytes.error().service.reason;
        if (reason == engine::kNotRegularFileReason || reason == engine::kTooLargeInputReason)
            return with_cause(bytes.error());
        return fail(std::string(kReadSubtitleFailed));
    }
    auto text = utils::decode_text_bytes(*bytes);
    if (!text)
        return with_cause(text.error());
    return text;
}

std::string font_name_unwritable_error(std::string_view family) {
    // Doubled braces are fmt's way of writing a single one, so the message shows "{" and "}".
    return fmt::format(
        "Subtitle burn-in failed: the font family \"{}\" cannot be named in a subtitle script "
        "(it holds \"{{\", \"}}\" or \"\\\"); choose another font",
        family);
}

// "Movie.SRT" gives "srt". "notes" gives an empty string, and so does ".srt", because a leading
// dot starts no extension.
std::string subtitle_format(const fs::path& path) {
    const std::string extension = path.extension().native();
    if (extension.empty() || !utils::is_valid_utf8(extension))
        return {};
    return error_handling::ascii_lower(std::string_view(extension).substr(1));
}

Result<BurnInStyle> resolve_burn_in_style_from_fonts(const BurnInStyle& style,
                                                     const std::vector<SubtitleBurnFont>& fonts) {
    const SubtitleBurnFont* font = find_font(style, fonts);
    if (font == nullptr) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Burn] Selected subtitle font is unavailable: source={}, "
                                 "family={}, has_font_id={}, has_font_path={}",
                                 display_name(style.font_source), style.font_family,
                                 present(style.font_id), present(style.font_path)));
        return font_unavailable_failure();
    }
    // The path is replaced by a fixed word, so a font's location, which may lie in a home folder,
    // stays out of the log.
    logger::info(kLogTarget,
                 fmt::format("[Sub:Burn] Resolved subtitle font: reason=selected, family={}, "
                             "source={}, postscript={}, font_index={}, path=[PATH]",
                             font->family, display_name(font->source),
                             font->postscript_name.value_or(""), font->font_index));
    // The five font fields change together, so id, path and face index describe one font even when
    // only the family matched. The rest of the style stays the caller's.
    BurnInStyle resolved = style;
    resolved.font_family = font->family;
    resolved.font_source = font->source;
    resolved.font_id = font->id;
    resolved.font_path = font->path;
    resolved.font_index = font->font_index;
    return resolved;
}

// Steps by character, not by byte: "é B.ttf" becomes "__B.ttf", although "é" takes two bytes. Kept
// values are all ASCII, so the cast to char loses nothing.
std::string sanitize_font_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t offset = 0;
    while (offset < name.size()) {
        const auto c = language_utils::decode_char_at(name, offset);
        const char32_t v = c.value;
        const bool keep = (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') ||
                          (v >= '0' && v <= '9') || v == '-' || v == '.' || v == '_';
        out.push_back(keep ? static_cast<char>(v) : '_');
        offset += c.length;
    }
    return out;
}

Result<fs::path> prepare_font_dir(const fs::path& work_dir, const BurnInStyle& style) {
    if (!present(style.font_path))
        return font_unavailable_failure();
    const fs::path source(*style.font_path);
    std::error_code ec;
    // The font list comes from a cache, so the file may have gone since it was scanned.
    if (!fs::is_regular_file(source, ec) || !is_supported_font_path(source))
        return font_unavailable_failure();
    const fs::path fonts_dir = work_dir / "fonts";
    // create_directory returns false without an error when the folder already exists. That is a
    // failure too, so `work_dir` must not hold "fonts" yet.
    if (!fs::create_directory(fonts_dir, ec) || ec)
        return fail(std::string(kFontDirFailed));
    const std::string file_name = source.filename().native();
    // A name that is not valid UTF-8 is not sanitised but replaced as a whole by a fixed one.
    const std::string copy_name = !file_name.empty() && utils::is_valid_utf8(file_name)
                                      ? sanitize_font_file_name(file_name)
                                      : std::string("system-font.otf");
    if (!fs::copy_file(source, fonts_dir / copy_name, ec) || ec)
        return font_unavailable_failure();
    return fonts_dir;
}

// The returned record owns the folder. Keep it until the render has ended, because dropping it
// deletes the script and the font copy.
Result<PreparedSubtitle> prepare_subtitle_file(const std::string& subtitle_path,
                                               std::optional<std::uint32_t> width,
                                               std::optional<std::uint32_t> height,
                                               const BurnInOptions& options,
                                               core::EventSink* /*app*/, bool style_override_ass) {
    // Every early return drops `dir`, which removes the folder.
    auto dir = BurnTempDir::create();
    if (!dir)
        return std::unexpected(dir.error());
    const fs::path document = dir->path() / "subtitle.ass";
    auto fonts = cached_system_fonts();
    if (!fonts)
        return std::unexpected(fonts.error());
    // The font is settled before the subtitle file is read.
    auto style = resolve_burn_in_style_from_fonts(options.style, *fonts);
    if (!style)
        return std::unexpected(style.error());
    auto content =
        subtitle_file_to_ass_content(subtitle_path, width, height, *style, style_override_ass);
    if (!content)
        return std::unexpected(content.error());
    if (!engine::write_text_file(document, *content))
        return fail(std::string(kOverlayFailed));
    auto fonts_dir = prepare_font_dir(dir->path(), *style);
    if (!fonts_dir)
        return std::unexpected(fonts_dir.error());
    // Copied out before `dir` is moved from, since the move leaves its path empty.
    fs::path work_dir = dir->path();
    return PreparedSubtitle{std::move(work_dir), std::move(*style), std::move(*fonts_dir),
                            std::move(*dir)};
}

}  // namespace tarnwick::commands::subtitle_burn
