#pragma once

// Where a subtask reads its input and writes its output. A subtask names its input directly
// (its own stored input) or through the subtask it depends on (that one's stored output); its
// outputs go to the group's chosen folder, else beside the source file. None of these writes to
// the database, emits or logs; the error texts become the reason of the subtask's failure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/ai_subtitles/model/task_records.h"
#include "database/pool.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr std::string_view kOutputFolderUnavailable = "Output folder is unavailable";
inline constexpr std::string_view kOutputFolderCannotBeWritten =
    "The output folder cannot be written: ";
inline constexpr std::string_view kChooseAnotherOutputFolder = "; choose another output folder";
inline constexpr std::string_view kInputSubtitleUnavailable =
    "Failed to get input subtitle file path";
inline constexpr std::string_view kPreviousOutputNotSubtitle =
    "Previous task output is not a subtitle file";
inline constexpr std::string_view kBurnInputsUnavailable =
    "Failed to get subtitle burn-in input file paths";

struct SubtitleInputPaths {
    std::string subtitle_path;
    std::optional<std::string> verbose_json_path;
    bool operator==(const SubtitleInputPaths&) const = default;
};

struct BurnInputPaths {
    std::string video_path;
    std::string subtitle_path;
    bool operator==(const BurnInputPaths&) const = default;
};

// The group's output_dir (trimmed) when it has one, else the source path's folder ("" for a
// bare file name, "." when there is no parent). Never fails: without the database or the group
// row it falls back to the source's folder.
std::filesystem::path resolve_subtask_output_dir(const SubTask& subtask,
                                                 std::string_view source_path);

// Creates the folder and its missing parents; fine when it exists. A failure to create it gives
// "Output folder is unavailable"; a folder that exists but takes no file (read-only, full, no
// permission) gives "The output folder cannot be written: <reason>; choose another output
// folder" (check_output_folder_writable). Arms call it before any paid work. The empty path
// (the working directory) succeeds untouched.
Result<void> ensure_output_dir(const std::filesystem::path& dir);

// Creates, writes a block to and removes a probe file in `dir` ("." when empty).
Result<void> check_output_folder_writable(const std::filesystem::path& dir);

// Whether the file system of `dir` ("." when empty) has `bytes` free for an ordinary user;
// when not, OUTPUT_FOLDER_FULL with what is free and what is needed ("The output folder's disk
// has 240 KB free, and this task's files need about 870 KB; free some space or choose another
// output folder"). A folder whose free space cannot be read passes.
Result<void> check_output_folder_room(const std::filesystem::path& dir, std::uint64_t bytes);

// What a subtask's outputs will take, roughly and generously, from its inputs: the media's
// duration for a transcription (its subtitle files and verbose JSON, at twice the rate real
// answers take), the video's size for a
// burn-in, the subtitle's size for a translation or transcript. 0 when the inputs cannot be
// read (the arm then fails on them itself).
std::uint64_t expected_output_bytes(const SubTask& subtask);

// The folder a subtask's run will write into, as its arm resolves it: beside the media (or the
// subtitle file, or the video) unless the group or the burn-in options name one. None when the
// inputs cannot be resolved (the arm then fails on them itself).
std::optional<std::filesystem::path> planned_output_dir(const SubTask& subtask);

// A subtitle input gives its own paths. Otherwise the dependency's stored output: a
// transcription (subtitle and verbose JSON), a refinement or a translation; a transcript or a
// burned video fails with "Previous task output is not a subtitle file". No dependency, no
// database, no row, no output or an unreadable one: "Failed to get input subtitle file path".
// The dependency's status is not looked at.
Result<SubtitleInputPaths> get_subtask_input_paths(const SubTask& subtask);

// A subtitle_burn input's video path and its subtitle path, or, when that is blank, the
// subtitle file resolved through the dependency (its error passed on). Any other input:
// "Failed to get subtitle burn-in input file paths". Paths are returned as stored.
Result<BurnInputPaths> get_burn_input_paths(const SubTask& subtask);

// Where a subtask's transcribed chunks wait for its retry: "kept_chunks/<subtask id>" in the
// application's data folder; none without a data folder or an id.
std::optional<std::filesystem::path> kept_chunks_folder_of(std::string_view subtask_id);
// Whether that folder holds any answer (so "Refine again" needs no speech request).
bool has_kept_chunks(std::string_view subtask_id);

// Where the ends of finished runs are noted in the data folder until their rows hold them:
// "unstored_ends" in `data_dir`, beside the kept chunks, where a reboot that empties the
// temporary folder leaves them.
std::filesystem::path unstored_ends_folder(const std::filesystem::path& data_dir);
// The note of one subtask's end there; none without a data folder or an id.
std::optional<std::filesystem::path> unstored_end_note_of(std::string_view subtask_id);

// Removes the kept-chunk folders whose subtask has no row (its group was deleted while a run
// still kept answers); returns how many went.
std::size_t remove_unowned_kept_chunks(const database::Pool& pool);

}  // namespace tarnwick::commands::ai_subtitles
