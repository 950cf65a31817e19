#pragma once

// Before ffmpeg renders a burn, one private folder holds the subtitle as "subtitle.ass" and
// the chosen font file in "fonts", and the style's font fields point at that font. ffmpeg runs
// in the folder, so the filter names only these fixed relative names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/subtitle_burn/burn_in_options.h"
#include "commands/subtitle_burn/system_fonts.h"
#include "core/event_sink.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

inline constexpr std::string_view kBurnFolderPrefix = "tarnwick-subtitle-burn-";
inline constexpr std::string_view kOverlayFailed = "Failed to prepare subtitle overlay";
inline constexpr std::string_view kFontDirFailed = "Failed to prepare subtitle font";
inline constexpr std::string_view kReadSubtitleFailed = "Failed to read subtitle file";
inline constexpr std::string_view kSubtitleEmpty =
    "Subtitle burn-in failed: subtitle file is empty";
inline constexpr std::string_view kUnsupportedSubtitle =
    "Subtitle burn-in failed: unsupported subtitle format";

// A folder "tarnwick-subtitle-burn-XXXXXX" in the temporary directory (TMPDIR honoured),
// removed with everything in it when the owner goes. While it lives the process holds an
// exclusive lock on the folder, which ends with the process however it ends.
class BurnTempDir {
  public:
    static Result<BurnTempDir> create();
    BurnTempDir(BurnTempDir&& other) noexcept
        : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
        other.path_.clear();
    }
    BurnTempDir& operator=(BurnTempDir&& other) noexcept;
    BurnTempDir(const BurnTempDir&) = delete;
    BurnTempDir& operator=(const BurnTempDir&) = delete;
    ~BurnTempDir();

    const std::filesystem::path& path() const { return path_; }

  private:
    BurnTempDir(std::filesystem::path path, int lock_fd)
        : path_(std::move(path)), lock_fd_(lock_fd) {}
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Removes the burn-in folders in `root` that no process holds (left by a process that was
// killed or crashed), and the unfinished output each one noted; returns how many went.
std::size_t remove_abandoned_burn_dirs(const std::filesystem::path& root);

// Notes in the folder the hidden file the burn renders into (in the output folder), so that
// what a process killed before the video was moved onto its final name leaves there goes at
// the next start with the folder. Forgotten once the video has its final name.
Result<void> note_reserved_output(const BurnTempDir& dir, const std::string& output);
void forget_reserved_output(const BurnTempDir& dir);

struct PreparedSubtitle {
    std::filesystem::path work_dir;  // holds "subtitle.ass" and "fonts"
    BurnInStyle style;               // the caller's, with the selected font's fields
    std::optional<std::filesystem::path> fonts_dir;  // always set after a success
    BurnTempDir temp_dir;                            // dropping the record removes the folder
};

// "SUBTITLE_BURN_FONT_UNAVAILABLE: selected subtitle font is unavailable"
std::string font_unavailable_error();

// The failure for a font family the ASS writer cannot name (see font_family_writable).
std::string font_name_unwritable_error(std::string_view family);

// The path's extension in ASCII lower case; empty when it has none or it is not UTF-8.
std::string subtitle_format(const std::filesystem::path& path);

// The subtitle file as UTF-8 text (see utils::decode_text_bytes). Fails with "Failed to read
// subtitle file", followed for bytes that are not text it can decode by ": " and the reason.
Result<std::string> read_subtitle_text(const std::string& subtitle_path);

// Creates the folder, settles the font, writes the document and copies the font. An ASS/SSA
// file is used exactly as read unless `style_override_ass` asks for its cues to be rendered
// with the style. The application handle changes nothing: the font list is always the
// process's cache. Every failure removes the folder and gives its fixed text.
Result<PreparedSubtitle> prepare_subtitle_file(const std::string& subtitle_path,
                                               std::optional<std::uint32_t> width,
                                               std::optional<std::uint32_t> height,
                                               const BurnInOptions& options, core::EventSink* app,
                                               bool style_override_ass);

// The first font by id, else by path (the wanted face index first), else by any of its names
// against the trimmed family, ignoring ASCII case; the style's font fields then become that
// font's. Logs the choice, or a warning and the font-unavailable text.
Result<BurnInStyle> resolve_burn_in_style_from_fonts(const BurnInStyle& style,
                                                     const std::vector<SubtitleBurnFont>& fonts);

// The preparation's font step: copies the style's font file into "<work_dir>/fonts" under
// its sanitised name; the path of that folder. Fails with the font-unavailable text, or
// "Failed to prepare subtitle font" when the folder cannot be made.
Result<std::filesystem::path> prepare_font_dir(const std::filesystem::path& work_dir,
                                               const BurnInStyle& style);

// ASCII letters, digits, "-", "." and "_" stay; every other character becomes one "_".
std::string sanitize_font_file_name(std::string_view name);

}  // namespace tarnwick::commands::subtitle_burn
