/*
 * Works out where a subtask reads its input and writes its files, and whether the output folder
 * can take them. Input paths come from the subtask itself or, failing that, from the stored output
 * of the subtask it depends on; the planned folder and the size estimate both build on them. A
 * folder is checked by creating it, writing a probe file and comparing free space with the
 * estimate. The rest names the per-subtask places under the app data folder and clears kept chunks
 * whose subtask row is gone.
 */
#include "commands/ai_subtitles/store/subtask_paths.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "commands/ai_subtitles/model/subtask_output.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/store/output_folders.h"
#include "commands/transcription_core/audio_probe.h"
#include "database/database.h"
#include "error_handling/user_facing.h"
#include "language_utils/char_classes.h"
#include "platform/output_ledger.h"
#include "utils/uuid.h"

namespace tarnwick::commands::ai_subtitles {

// The group's own folder wins. A missing manager, group or metadata entry is not an error here:
// each falls through to the default folder derived from the source path.
std::filesystem::path resolve_subtask_output_dir(const SubTask& subtask,
                                                 std::string_view source_path) {
    if (auto manager = AiSubtitlesManager::from_db(nullptr)) {
        if (auto group = manager->get_task_group(subtask.group_id)) {
            if (auto dir = output_dir_from_metadata(group->metadata))
                return std::filesystem::path(*dir);
        }
    }
    return default_output_dir_for_source(source_path);
}

namespace {

// Coded, so the card words it and knows that running again helps only once it is mended.
std::unexpected<Error> output_folder_refusal(int err) {
    Error error(std::string(kOutputFolderCannotBeWritten) + std::generic_category().message(err) +
                std::string(kChooseAnotherOutputFolder));
    // A used-up quota (EDQUOT) counts as a full disk, since freeing space mends both; other errors
    // are reported as a folder that cannot be written.
    error.service.reason = std::string(err == ENOSPC || err == EDQUOT
                                           ? error_handling::kOutputFolderFullReason
                                           : error_handling::kOutputFolderNotWritableReason);
    return std::unexpected(std::move(error));
}

// "840 KB", "2.5 MB": enough to compare with what a file manager shows.
std::string size_text(std::uint64_t bytes) {
    constexpr double kKilo = 1000.0;
    const double b = static_cast<double>(bytes);
    // Kilobytes are rounded up, so a single byte shows as "1 KB" and not as "0 KB"; 2,500,000
    // bytes pass this test and show as "2.5 MB". Units are decimal, 1000 and not 1024.
    if (b < kKilo * kKilo)
        return fmt::format("{} KB", static_cast<std::uint64_t>((b + kKilo - 1) / kKilo));
    if (b < kKilo * kKilo * kKilo)
        return fmt::format("{:.1f} MB", b / (kKilo * kKilo));
    return fmt::format("{:.1f} GB", b / (kKilo * kKilo * kKilo));
}

}  // namespace

Result<void> check_output_folder_writable(const std::filesystem::path& dir) {
    // An empty path stands for the current folder. The fresh uuid keeps two checks running at once
    // from meeting on one name.
    const std::filesystem::path probe = (dir.empty() ? std::filesystem::path(".") : dir) /
                                        (".tarnwick-write-check-" + utils::new_uuid_v4());
    const auto cannot = [](int err) { return output_folder_refusal(err); };
    // Noted like the run's outputs: a kill before the probe is gone leaves it to the next
    // start's sweep, not in the user's folder.
    platform::note_output_intent(probe);
    // O_EXCL and O_NOFOLLOW make the open fail if the name is already there, even as a link, so
    // the unlink below removes a file this call created.
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return cannot(errno);
    platform::note_output_created(probe);
    // A folder on a full disk still takes a new name; a block of data it cannot take.
    const std::string block(4096, '\0');
    int err = 0;
    // A write that stores fewer than the 4096 bytes counts as a failure too.
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        err = errno != 0 ? errno : ENOSPC;
    // Some file systems report a failed write only at close. An error already found by the write
    // is kept, as it came first.
    if (::close(fd) != 0 && err == 0)
        err = errno;
    ::unlink(probe.c_str());
    if (err != 0)
        return cannot(err);
    return {};
}

Result<void> check_output_folder_room(const std::filesystem::path& dir, std::uint64_t bytes) {
    struct statvfs info {};
    // When the free space cannot be read the check passes: it refuses only on a known shortage.
    if (::statvfs((dir.empty() ? std::filesystem::path(".") : dir).c_str(), &info) != 0)
        return {};
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4,096,000 bytes, shown as "4.1 MB". Widening both before multiplying avoids
    // overflow where the fields are 32 bits wide.
    const std::uint64_t free_bytes =
        static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    if (free_bytes >= bytes)
        return {};
    // The check's own finding, not a write's failure: what is free and what the outputs need.
    Error error(
        fmt::format("The output folder's disk has {} free, and this task's files need "
                    "about {}; free some space or choose another output folder",
                    size_text(free_bytes), size_text(bytes)));
    error.service.reason = std::string(error_handling::kOutputFolderFullReason);
    return std::unexpected(std::move(error));
}

// A rough size for check_output_folder_room. Zero means that no estimate could be made, and a
// check against zero bytes passes on any disk.
std::uint64_t expected_output_bytes(const SubTask& subtask) {
    // Measured on real answers: a transcription's files together (its subtitles, text and
    // verbose JSON) take about 220 bytes per second of media; twice that, and a small margin.
    constexpr std::uint64_t kBytesPerSecond = 512;
    constexpr std::uint64_t kMargin = 256 * 1024;
    const auto size_of = [](const std::string& path) -> std::uint64_t {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return ec ? 0 : static_cast<std::uint64_t>(size);
    };
    switch (subtask.task_type) {
        case SubTaskType::Transcribe:
        case SubTaskType::TranscribeWithRefine: {
            const SubTaskInput::Media* media = subtask.input ? subtask.input->media() : nullptr;
            if (media == nullptr)
                return 0;
            auto audio = transcription_core::probe_audio_properties(media->path);
            // Written as a negated comparison so that a NaN duration is turned away too;
            // converting it to an integer below would be undefined.
            if (!audio || !(audio->duration > 0.0))
                return 0;
            // The fraction of a second is dropped: 90.7 seconds give 90 * 512 + 262,144 = 308,224
            // bytes.
            return static_cast<std::uint64_t>(audio->duration) * kBytesPerSecond + kMargin;
        }
        case SubTaskType::Transcript:
        case SubTaskType::Translate:
        case SubTaskType::Refine: {
            auto inputs = get_subtask_input_paths(subtask);
            if (!inputs)
                return 0;
            // Four times the input subtitle plus the margin: a 50,000-byte file gives 462,144. A
            // file whose size cannot be read counts as zero and leaves the margin alone.
            return 4 * size_of(inputs->subtitle_path) + kMargin;
        }
        case SubTaskType::BurnIn: {
            auto inputs = get_burn_input_paths(subtask);
            if (!inputs)
                return 0;
            // The burned video is taken to be about as large as its source.
            return size_of(inputs->video_path) + kMargin;
        }
    }
    return 0;
}

Result<void> ensure_output_dir(const std::filesystem::path& dir) {
    // With no folder named there is nothing to create, and the write check is skipped as well.
    if (dir.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports no error for an existing folder; check what is there now.
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        Error error{std::string(kOutputFolderUnavailable)};
        error.service.reason = std::string(error_handling::kOutputFolderUnavailableReason);
        return std::unexpected(std::move(error));
    }
    return check_output_folder_writable(dir);
}

// Names the folder without creating or checking it. Nothing is returned when the input cannot be
// resolved, and a refine subtask gets no folder here.
std::optional<std::filesystem::path> planned_output_dir(const SubTask& subtask) {
    switch (subtask.task_type) {
        case SubTaskType::Transcribe:
        case SubTaskType::TranscribeWithRefine: {
            const SubTaskInput::Media* media = subtask.input ? subtask.input->media() : nullptr;
            if (media == nullptr)
                return std::nullopt;
            return resolve_subtask_output_dir(subtask, media->path);
        }
        case SubTaskType::Transcript:
        case SubTaskType::Translate: {
            auto inputs = get_subtask_input_paths(subtask);
            if (!inputs)
                return std::nullopt;
            return resolve_subtask_output_dir(subtask, inputs->subtitle_path);
        }
        case SubTaskType::BurnIn: {
            const BurnInOptions* options =
                subtask.options ? subtask.options->get_if<BurnInOptions>() : nullptr;
            // A folder set in the burn-in options goes before the group's. It is trimmed first, so
            // " /videos " becomes "/videos", and one made of blanks is passed over as if unset.
            if (options != nullptr && options->output_dir) {
                const std::string_view given =
                    language_utils::trim_unicode_whitespace(*options->output_dir);
                if (!given.empty())
                    return std::filesystem::path(std::string(given));
            }
            auto inputs = get_burn_input_paths(subtask);
            if (!inputs)
                return std::nullopt;
            return resolve_subtask_output_dir(subtask, inputs->video_path);
        }
        case SubTaskType::Refine:
            break;
    }
    return std::nullopt;
}

// The subtask's own subtitle input wins; the subtask it depends on is read only without one. That
// one must have stored its output already, or the call fails.
Result<SubtitleInputPaths> get_subtask_input_paths(const SubTask& subtask) {
    if (subtask.input) {
        if (const auto* subtitle = subtask.input->subtitle())
            return SubtitleInputPaths{subtitle->srt_path, subtitle->verbose_json_path};
    }
    if (!subtask.depends_on)
        return fail(std::string(kInputSubtitleUnavailable));
    auto manager = AiSubtitlesManager::from_db(nullptr);
    if (!manager)
        return fail(std::string(kInputSubtitleUnavailable));
    auto row = manager->pool().query_optional("SELECT output FROM ai_subtasks WHERE id = ?",
                                              *subtask.depends_on);
    // A failed query and an id with no row end alike; the next check does the same for an output
    // column that is still NULL.
    if (!row || !*row)
        return fail(std::string(kInputSubtitleUnavailable));
    auto text = (*row)->get<std::optional<std::string>>(0);
    if (!text || !*text)
        return fail(std::string(kInputSubtitleUnavailable));
    auto output = SubTaskOutput::from_json_text(**text);
    if (!output)
        return fail(std::string(kInputSubtitleUnavailable));

    // Of the three kinds of output, a transcription is the one that passes on a verbose JSON path;
    // the other two give a subtitle alone.
    if (const auto* t = output->transcription())
        return SubtitleInputPaths{t->srt_path, t->verbose_json_path};
    if (const auto* r = output->refinement())
        return SubtitleInputPaths{r->refined_srt_path, std::nullopt};
    if (const auto* t = output->translation())
        return SubtitleInputPaths{t->translated_srt_path, std::nullopt};
    return fail(std::string(kPreviousOutputNotSubtitle));
}

Result<BurnInputPaths> get_burn_input_paths(const SubTask& subtask) {
    const SubTaskInput::SubtitleBurn* burn =
        subtask.input ? subtask.input->subtitle_burn() : nullptr;
    if (burn == nullptr)
        return fail(std::string(kBurnInputsUnavailable));
    // Trimming serves the test only: a path that is not blank is passed on exactly as given. A
    // blank one means the subtitle comes from the subtask this one depends on, while the video
    // still comes from the burn input.
    if (!language_utils::trim_unicode_whitespace(burn->subtitle_path).empty())
        return BurnInputPaths{burn->video_path, burn->subtitle_path};
    auto resolved = get_subtask_input_paths(subtask);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    return BurnInputPaths{burn->video_path, std::move(resolved->subtitle_path)};
}

std::optional<std::filesystem::path> kept_chunks_folder_of(std::string_view subtask_id) {
    auto data_dir = database::get_app_data_dir();
    // An empty id would name the kept_chunks root itself, and so the folders of every subtask at
    // once.
    if (!data_dir || subtask_id.empty())
        return std::nullopt;
    return *data_dir / "kept_chunks" / std::string(subtask_id);
}

std::filesystem::path unstored_ends_folder(const std::filesystem::path& data_dir) {
    return data_dir / "unstored_ends";
}

std::optional<std::filesystem::path> unstored_end_note_of(std::string_view subtask_id) {
    auto data_dir = database::get_app_data_dir();
    // Ids are ours (uuids); one that could name anything outside the folder gets no note.
    const auto plain = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-' || c == '_';
    };
    if (!data_dir || subtask_id.empty() ||
        !std::all_of(subtask_id.begin(), subtask_id.end(), plain))
        return std::nullopt;
    // An id such as "../x" has been turned away above, because dots and slashes are not among the
    // accepted characters; "3f-1" gives "outputs-3f-1".
    return unstored_ends_folder(*data_dir) / ("outputs-" + std::string(subtask_id));
}

bool has_kept_chunks(std::string_view subtask_id) {
    const auto folder = kept_chunks_folder_of(subtask_id);
    std::error_code ec;
    // The error code is looked at last because is_empty answers false when it fails, which would
    // otherwise pass for a folder with content.
    return folder && std::filesystem::is_directory(*folder, ec) &&
           !std::filesystem::is_empty(*folder, ec) && !ec;
}

// Each entry's name is taken as a subtask id, so a row must be stored before its folder is made,
// or a sweep in between deletes the folder. A root that is missing or cannot be opened gives zero.
std::size_t remove_unowned_kept_chunks(const database::Pool& pool) {
    auto data_dir = database::get_app_data_dir();
    if (!data_dir)
        return 0;
    const std::filesystem::path root = *data_dir / "kept_chunks";
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec)
        return 0;
    std::size_t removed = 0;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string id = entry.path().filename().string();
        auto owned = pool.query_optional("SELECT 1 FROM ai_subtasks WHERE id = ?", id);
        // A failed read keeps the folder: nothing is removed on a guess.
        if (!owned || owned->has_value())
            continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(entry.path(), ignored) > 0)
            ++removed;
    }
    return removed;
}

}  // namespace tarnwick::commands::ai_subtitles
