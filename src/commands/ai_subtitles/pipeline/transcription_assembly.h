#pragma once

// The run's whole-file transcript, made from the per-chunk transcriptions once every chunk is
// back: the chunks' segments and words one after another in chunk order (times are already
// on the media timeline and the seams are already joined, so nothing is merged away), the
// words grouped into the first-pass subtitle lines, and two intermediate files in the
// temporary folder (a verbose JSON and an SRT) held by the run's TempFileGuard. Also the
// small rules of the transcribing stage that decide how it ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/pipeline/pipeline_types.h"
#include "commands/pre_analysis/perform.h"
#include "commands/transcription_core/temp_files.h"
#include "services/whisper/whisper_records.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

struct TranscriptionAssembly {
    std::vector<services::whisper::WhisperSegment> segments;       // every chunk's, in order
    std::vector<services::whisper::WhisperWord> words;             // every chunk's, in order
    std::vector<services::whisper::WhisperSegment> pre_segmented;  // lines grouped from words
    std::filesystem::path verbose_json_path;
    std::filesystem::path srt_path;
};

// Whether the upload track ran beside transcription.
enum class TranscribingMode { Streamlined, Joined };

// How the transcribing stage ends, given what failed: nothing (go on), the upload task's end
// ("Upload task failed: " + text, which wins), or the transcription's error, prefixed with
// "Whisper transcription failed: " in joined mode and unchanged when transcription ran alone;
// the transcription's error keeps its kind and service either way.
Result<void> transcribing_outcome(TranscribingMode mode,
                                  const std::optional<std::string>& upload_task_failure,
                                  const std::optional<Error>& transcription_failure);

// Gives each chunk the URI and type of the audio cache's first record with its index; chunks
// without one keep what they had.
void attach_audio_uris(std::vector<ChunkPipelineData>& chunks,
                       std::span<const pre_analysis::ChunkUri> uris);

// The intermediate verbose JSON: "pre_segmented", "segments" and "words", each member of every
// object in name order, two-space indented, times with a decimal point (5.0). The segments are
// written as given; the caller prepares Chinese text first.
std::string intermediate_verbose_json(
    const std::vector<services::whisper::WhisperSegment>& pre_segmented,
    const std::vector<services::whisper::WhisperSegment>& segments,
    const std::vector<services::whisper::WhisperWord>& words);

// Writes "tarnwick_transcribe_<file_id>.verbose.json" and then "...<file_id>.srt" into
// `folder`, both handed to `guard` first; replaces files of those names. Errors: "Failed to
// save transcription result: <system error>", "Failed to save SRT: <system error>".
Result<void> write_intermediate_files(const std::filesystem::path& folder, std::string_view file_id,
                                      TranscriptionAssembly& assembly,
                                      transcription_core::TempFileGuard& guard);

// Where a chunk's window began before the previous chunk's cut, both heard the same speech:
// in chunk order, each chunk joins what the earlier ones kept at one seam time, words and
// segments alike (a segment keeps the text of its surviving words), so nothing is doubled at
// a seam. The number of words dropped.
std::size_t drop_seam_repeats(std::vector<ChunkPipelineData>& chunks);

// The whole assembly over the chunks in chunk-index order, writing the two files under a
// fresh id into the run's temporary folder.
Result<TranscriptionAssembly> assemble_transcription(const std::vector<ChunkPipelineData>& chunks,
                                                     transcription_core::TempFileGuard& guard);

}  // namespace tarnwick::commands::ai_subtitles
