/*
 * Builds the names a burned video may get and moves the finished file onto one of them.
 * default_output_name fixes folder, stem and extension, and three small helpers turn these into
 * candidates: plain, numbered, then timed. make_default_output_path only looks for a free name and
 * reserves nothing, while publish_output settles the name by the move itself. rendering_path gives
 * the file its place until then.
 */
#include "commands/subtitle_burn/output_path.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "commands/subtitle_burn/burn_failures.h"
#include "engine/output_files.h"
#include "language_utils/char_classes.h"
#include "platform/output_ledger.h"
#include "utils/utf8.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

namespace fs = std::filesystem;

constexpr int kNumberedNames = 999;

std::string_view extension_of(BurnInContainer container) {
    switch (container) {
        case BurnInContainer::Mp4:
            return "mp4";
        case BurnInContainer::Mov:
            return "mov";
        case BurnInContainer::Mkv:
            return "mkv";
    }
    // Reached only by a value that none of the cases names.
    return "mp4";
}

fs::path numbered(const OutputName& name, int n) {
    return name.folder / fmt::format("{}.burned({}).{}", name.stem, n, name.extension);
}

fs::path first(const OutputName& name) {
    return name.folder / fmt::format("{}.burned.{}", name.stem, name.extension);
}

// For the stem "clip", 1700 seconds and n 2 this gives "clip.burned.1700(2).mp4"; n 0 leaves the
// brackets out.
fs::path timed(const OutputName& name, std::int64_t seconds, int n) {
    if (n == 0)
        return name.folder / fmt::format("{}.burned.{}.{}", name.stem, seconds, name.extension);
    return name.folder / fmt::format("{}.burned.{}({}).{}", name.stem, seconds, n, name.extension);
}

// The error_code overload does not throw: a path that cannot be examined counts as free here, and
// the move in publish_output has the last word.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

std::int64_t current_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

OutputName default_output_name(const std::string& video_path, BurnInContainer container,
                               const std::optional<std::string>& output_dir) {
    OutputName out;
    const fs::path video(video_path);
    const std::string_view dir =
        output_dir ? language_utils::trim_unicode_whitespace(*output_dir) : std::string_view();
    if (!dir.empty()) {
        out.folder = fs::path(dir);
    } else {
        out.folder = video.parent_path();
    }
    // Only the last extension goes: "clip.en.mp4" gives the stem "clip.en".
    const std::string stem = video.stem().native();
    // Cut like every other output name, so the longest candidate still fits the file system.
    out.stem =
        !stem.empty() && utils::is_valid_utf8(stem) ? engine::fit_output_stem(stem) : "video";
    out.extension = extension_of(container);
    return out;
}

std::string make_default_output_path(const std::string& video_path, BurnInContainer container,
                                     const std::optional<std::string>& output_dir) {
    const OutputName name = default_output_name(video_path, container, output_dir);
    fs::path candidate = first(name);
    // Each round tests the name made in the round before, so the loop can end on "(999)" untested;
    // that is why the name is tested once more below.
    for (int n = 1; n <= kNumberedNames && taken(candidate); ++n)
        candidate = numbered(name, n);
    if (taken(candidate))
        candidate = timed(name, current_unix_seconds(), 0);
    return candidate.native();
}

fs::path rendering_path(const OutputName& name) {
    return fs::path(engine::hidden_sibling_for(first(name)).native() + "." + name.extension);
}

Result<std::string> publish_output(const fs::path& finished, const OutputName& name,
                                   std::int64_t unix_seconds) {
    // One counter runs through the whole list: 0 is the plain name, 1 to 999 the numbered ones,
    // 1000 the bare seconds and 1001 to 1999 the seconds with "(1)" to "(999)", so at most 2000
    // names are tried.
    for (int n = 0; n <= 2 * kNumberedNames + 1; ++n) {
        fs::path candidate;
        if (n == 0) {
            candidate = first(name);
        } else if (n <= kNumberedNames) {
            candidate = numbered(name, n);
        } else {
            candidate = timed(name, unix_seconds, n - kNumberedNames - 1);
        }
        // Noted before the move, so a kill before the video's row is stored leaves nothing
        // under the final name after the next start.
        struct stat info {};
        // Device and inode are those of the finished file, not of whatever may hold the candidate
        // name. When stat fails, only the note is skipped and the move is still tried.
        if (::stat(finished.c_str(), &info) == 0)
            platform::note_output_publish(candidate, static_cast<std::uint64_t>(info.st_dev),
                                       static_cast<std::uint64_t>(info.st_ino));
        std::string error;
        switch (engine::move_without_replacing(finished, candidate, error)) {
            case engine::MoveOutcome::Moved:
                return candidate.native();
            case engine::MoveOutcome::Taken:
                // Goes on with the for loop, so the next name is noted and tried; a move that
                // fails for another reason ends the search at once.
                continue;
            case engine::MoveOutcome::Failed:
                return burn_failed(kOutputFolderUnavailable);
        }
    }
    return burn_failed(kOutputFolderUnavailable);
}

}  // namespace tarnwick::commands::subtitle_burn
