#pragma once

// The one writer of SRT and WebVTT documents. Cues are written in the order given, each
// followed by a blank line; "-->" inside a text, which a reader would take for a timing line,
// is written "->" in SRT and "--&gt;" in WebVTT. Checking the cues first is the caller's step.

#include <span>
#include <string>
#include <string_view>

#include "subtitles/cue.h"
#include "subtitles/timestamps.h"

namespace tarnwick::subtitles {

inline constexpr std::string_view kCueArrow = "-->";

// The text with every "-->" replaced by `replacement`, until none is left (the replacement
// must not hold one itself).
std::string escape_cue_arrow(std::string_view text, std::string_view replacement);

struct DocumentOptions {
    // Unicode white space trimmed from both ends of each text.
    bool trim_text = false;
    ClockFormat::Rounding rounding = ClockFormat::Rounding::whole_count;
};

// Per cue: its number from 1, the timing line, the text, a blank line. No cues: empty text.
// Settings are WebVTT's and not written here.
std::string write_srt(std::span<const CueText> cues, const DocumentOptions& options);

// "WEBVTT" and a blank line, then per cue the timing line (with the cue's settings after the
// end time), the text and a blank line.
std::string write_vtt(std::span<const CueText> cues, const DocumentOptions& options);

}  // namespace tarnwick::subtitles
