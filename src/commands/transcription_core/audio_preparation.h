#pragma once

// Audio preparation before chunking: the plain conversion with its codec fallback, the
// speech-format conversion of the first audio stream with its encoder fallback, and loudness
// normalisation. Every file written here is first handed to the caller's TempFileGuard, the
// output of a failed try included, so nothing is left behind whichever way the run ends.
// Every conversion puts the audio on the media clock of its input (media_clock.h), given as the
// input's probed clock: a stream that starts after its picture keeps its place, so times read
// in the output are the player's. Without a clock ffmpeg's own timeline is taken.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/transcription_core/media_clock.h"
#include "commands/transcription_core/temp_files.h"
#include "platform/child_process.h"
#include "utils/result.h"

namespace tarnwick::commands::transcription_core {

// One ffmpeg re-encode: "-i" input "-vn" "-af" media clock "-acodec" codec output. The run's result
// is returned whatever its exit status; the caller judges it. Errors: the not-found text or "FFmpeg
// invocation failed: <system error>".
Result<platform::ProcessOutput> ffmpeg_convert(const std::filesystem::path& input,
                                               const std::filesystem::path& output,
                                               std::string_view codec,
                                               const MediaClock& clock = {});

// The first audio stream only, 16 kHz mono at 64 kb/s with `codec`. Errors: the not-found
// text, "Audio conversion failed: <system error>", or the failure text of "audio conversion"
// (e.g. "FFMPEG_AUDIO_ENCODER_UNAVAILABLE: audio conversion failed"). `on_seconds` gets the
// seconds of input converted so far, from ffmpeg's progress output, on the calling thread.
Result<void> convert_first_audio_for_transcription(
    const std::filesystem::path& input, const std::filesystem::path& output, std::string_view codec,
    const std::function<void(double)>& on_seconds = {}, const MediaClock& clock = {});

// Preflight, then an MP3 conversion to "tarnwick_pipeline_<uuid>_converted.mp3"; when the MP3
// encoder is missing, AAC to "..._converted.m4a". Both names go to `guard`. `on_seconds` as
// above, for each try.
Result<std::filesystem::path> convert_first_audio_with_fallback(
    const std::filesystem::path& input, std::string_view run_uuid, TempFileGuard& guard,
    const std::function<void(double)>& on_seconds = {}, const MediaClock& clock = {});

// Loudness-normalised 16 kHz mono MP3 at 64 kb/s. Errors: the not-found text, "FFmpeg
// loudnorm failed: <system error>", "Audio normalization failed".
Result<void> normalize_audio(const std::filesystem::path& input,
                             const std::filesystem::path& output, float target_lufs,
                             const MediaClock& clock = {});

// "loudnorm=I=<target>:TP=-1.5:LRA=11", the target in its shortest form.
std::string loudnorm_filter(float target_lufs);

// The conversion step of a transcription run: with normalisation one loudnorm pass to
// "tarnwick_transcribe_<uuid>_converted.mp3"; without it an AAC re-encode to
// "tarnwick_transcribe_<uuid>.m4a", falling back to MP3 in "tarnwick_transcribe_<uuid>.mp3".
// Returns the converted file; every name tried is held by `guard`.
Result<std::filesystem::path> convert_audio_for_transcription(
    const std::filesystem::path& input, std::string_view run_uuid, bool enable_normalization,
    float loudness_target_lufs, TempFileGuard& guard, const MediaClock& clock = {});

}  // namespace tarnwick::commands::transcription_core
