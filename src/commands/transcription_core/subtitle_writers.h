#pragma once

// The text of the run's subtitle and transcript files: SubRip, WebVTT and plain text, each
// returned whole. SubRip and WebVTT cues pass the last check first (cue_check.h); "-->" in a
// text is written "->" in SubRip and "--&gt;" in WebVTT.

#include <cstdint>
#include <span>
#include <string>

#include "services/whisper/whisper_records.h"

namespace tarnwick::commands::transcription_core {

// Whole milliseconds of a time, rounded half away from zero; a negative time or NaN is 0.
std::uint64_t timestamp_millis(double seconds);

// HH:MM:SS<separator>mmm; the hours take more digits when needed.
std::string format_timestamp(double seconds, char separator);

// Numbered cues; Chinese lines with spaces are split first (one cue per phrase).
std::string generate_srt(std::span<const services::whisper::WhisperSegment> segments);

// "WEBVTT" and a blank line, then the cues without numbers.
std::string generate_vtt(std::span<const services::whisper::WhisperSegment> segments);

// The trimmed cue texts joined by single spaces.
std::string generate_txt(std::span<const services::whisper::WhisperSegment> segments);

}  // namespace tarnwick::commands::transcription_core
