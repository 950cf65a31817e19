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
// Settings are WebVTT's and not written here, nor is WebVTT's own markup (voices, classes,
// ruby: see drop_vtt_only_tags), which SRT players would show as text.
std::string write_srt(std::span<const CueText> cues, const DocumentOptions& options);

// "WEBVTT" and a blank line, the head blocks (STYLE, REGION) each with a blank line after it,
// then per cue the timing line (with the cue's settings after the end time), the text and a
// blank line. ASS override blocks ("{\an8}", which SRT files carry) are no WebVTT and go; a
// cue without settings of its own that such a block puts at the top or the middle gets the
// line setting that places it there.
std::string write_vtt(std::span<const CueText> cues, const DocumentOptions& options,
                      std::span<const std::string> head_blocks = {});

}  // namespace tarnwick::subtitles
