#pragma once

// The engine's main road: one media file to subtitle and transcript files. It checks the
// input, picks the speech service and its stored key, converts the audio, cuts it into chunk
// windows, transcribes the chunks concurrently, joins the results into one timeline, groups
// the words into subtitle lines and writes "<stem>.origin.srt" and
// "<stem>.origin.verbose.json" (and the VTT and text files when asked) next to the input or
// into the requested folder.
//
// Cancellation is sticky: once the engine's flag or the reporter has said "cancelled", every
// later check of the run sees it. The run checks before the preparation, throughout it (see
// run_preparation.h; a cancel kills its ffmpeg runs), while launching chunks and once more
// after the chunks are transcribed, and then ends with "Cancelled" without writing anything.
// Every temporary file (converted audio, chunks) is removed however the run ends.
//
// A run whose chunks did not all come back writes nothing: it fails with
// "<k> of <n> parts failed (<spans>): <first cause>" (or, when none came back,
// "Transcription failed: no results returned: <cause>"). With a folder for kept chunks the
// answers that did come back wait there, and the next run of the same input asks only for the
// rest; the caller discards them once it has stored the run's result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/transcription_core/chunk_windows.h"
#include "commands/transcription_core/overlap_merge.h"
#include "commands/transcription_core/whisper_request.h"
#include "engine/engine_types.h"
#include "services/whisper/whisper_records.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

inline constexpr std::string_view kCancelled = "Cancelled";

// The folder that receives the files: the options' folder as given, else the input's parent,
// else the current directory (an empty path when even that cannot be read).
std::filesystem::path output_folder_for(const std::filesystem::path& input,
                                        const std::optional<std::filesystem::path>& output_dir);

// The input's name without its last extension; `fallback` when there is no name or it is not
// valid UTF-8.
std::string output_stem_for(const std::filesystem::path& input,
                            std::string_view fallback = "transcription");

struct OutputFiles {
    std::filesystem::path srt;
    std::filesystem::path verbose_json;
    std::filesystem::path vtt;  // empty unless "vtt" is among the formats
    std::filesystem::path txt;  // empty unless "txt" is among the formats
};

// The texts of a set; the VTT and TXT ones are read only when the formats ask for them.
struct OutputTexts {
    std::string verbose_json;
    std::string srt;
    std::string vtt;
    std::string txt;
};

// Writes S.origin.srt / S.origin.verbose.json (with S.origin.vtt / S.origin.txt when `formats`
// asks for them), else S.origin(1)..., up to (max_counter), else S.origin(<unix>)... with a
// counter added after it. The whole set moves on together; each file is written whole under
// a hidden name and moved onto its name only while the name is free (write_file_set), so a
// file that appears meanwhile is never overwritten, nothing a link points at is written
// through it, and a final name never holds a part. Errors: "Failed to write verbose_json: ...",
// "Failed to write SRT: ...", "... VTT: ..." or "... TXT: ..." when a file cannot be written
// for another reason; nothing of the set is then left.
Result<OutputFiles> write_output_files(const std::filesystem::path& folder, std::string_view stem,
                                       const std::vector<std::string>& formats,
                                       const OutputTexts& texts, std::int64_t unix_seconds,
                                       std::uint32_t max_counter = 1000);

// One chunk's answer on the media timeline: its segments (or segments made from its words,
// or its text spanning the window) and its words, all shifted by the window's start.
ChunkMergeInput chunk_result_for_merge(const services::whisper::WhisperVerboseJson& response,
                                       const ChunkWindow& window);

// The verbose JSON file: keys in alphabetical order, two-blank indent, no final line feed;
// "words" only when there are any.
std::string verbose_json_document(const std::optional<std::string>& language,
                                  const std::vector<services::whisper::WhisperSegment>& segments,
                                  std::string_view full_text,
                                  const std::vector<services::whisper::WhisperWord>& words);

Result<engine::TranscriptionOutput> transcribe_with_config(
    const engine::TranscriptionEngine& engine, const std::filesystem::path& input,
    engine::TranscriptionOptions options, const engine::TranscriptionConfig& config,
    engine::ProgressReporter& reporter, const RetryTiming& timing = {});

// With the configuration the application runs with.
Result<engine::TranscriptionOutput> transcribe(const engine::TranscriptionEngine& engine,
                                               const std::filesystem::path& input,
                                               engine::TranscriptionOptions options,
                                               engine::ProgressReporter& reporter);

}  // namespace tarnwick::commands::transcription_core
