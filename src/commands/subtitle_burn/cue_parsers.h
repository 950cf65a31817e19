#pragma once

// Burn-in's reading of SRT, WebVTT and ASS/SSA text, through the subtitle readers
// (src/subtitles/) with burn-in's options: a cue keeps its markup as written and the lines of
// an SRT or WebVTT cue are joined with the ASS hard break "\N", so that a cue can go straight
// into an ASS document. Nothing here fails: what
// cannot be read is skipped, and the list may be empty. The text is already decoded; byte-order
// marks at its start are dropped, and a line that is blank after trimming ends a block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_burn {

struct SubtitleCue {
    double start = 0.0;  // seconds; may be negative as the file has it
    double end = 0.0;    // always after start
    // Never blank. SRT/WebVTT lines are joined with "\N"; ASS breaks are line feeds.
    std::string text;
    // A WebVTT cue's settings as written after its end time ("align:start line:0%"); empty
    // for other formats.
    std::string settings = {};

    // {"start":…,"end":…,"text":…}, and "settings" when there are any (the live preview
    // sends them back to have the cue placed as the burn places it).
    utils::OrderedJson to_json() const;

    bool operator==(const SubtitleCue&) const = default;
};

std::vector<SubtitleCue> parse_srt_cues(std::string_view content);
// NOTE, STYLE and REGION blocks are skipped; a line holding "-->" starts a cue even right after
// the previous cue's text or the WEBVTT line.
std::vector<SubtitleCue> parse_vtt_cues(std::string_view content);
// "Dialogue:" lines of the [Events] section, read by its "Format:" columns; override blocks
// removed, "\N", "\n" and "\h" turned into line feeds and blanks.
std::vector<SubtitleCue> parse_ass_cues(std::string_view content);

// One SRT or WebVTT block: the first line holding "-->" gives start and end, and what follows
// the end its settings; the lines after it are the text.
std::optional<SubtitleCue> parse_subtitle_block(std::string_view block);

// "HH:MM:SS,mmm", "MM:SS.mmm", "H:MM:SS": two or three decimal numbers between colons, a comma
// counting as a decimal point, no range limits. Anything else gives nothing.
std::optional<double> parse_subtitle_time(std::string_view text);

}  // namespace tarnwick::commands::subtitle_burn
