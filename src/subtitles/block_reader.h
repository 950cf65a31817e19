#pragma once

// The one reader of SRT and WebVTT blocks. The executor and burn-in read the same blocks and
// differ only in what the options say: whether markup stays, how the lines of a cue are
// joined, and whether a WebVTT cue keeps its settings. Nothing here fails: what does not
// follow the rules is skipped, and the list may be empty.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/cue.h"

namespace tarnwick::subtitles {

struct BlockOptions {
    // Markup tags ("<i>", "<c.yellow>", a karaoke time) stay as written; without it they are
    // removed and a line left blank is dropped.
    bool keep_markup = true;
    std::string_view line_joiner = "\n";
    // What follows the end time on the timing line.
    bool keep_settings = false;
};

// Every byte-order mark at the very start removed; CR LF and bare CR become LF.
std::string normalize_line_ends(std::string_view text);

// Lines trimmed, empty ones dropped, the rest joined with line feeds.
std::string join_trimmed_lines(std::string_view text);

// The cue blocks of text whose lines end in LF (a CR before the LF is not part of a line):
// runs of lines, each untrimmed and a view into `text`, ended by a line that is blank after
// trimming. With `timing_starts_cue` (WebVTT) a line holding "-->" also ends the run before
// it when the run already holds such a line, as players read a cue written right after the
// previous one's text.
std::vector<std::vector<std::string_view>> split_cue_blocks(std::string_view text,
                                                            bool timing_starts_cue);

// One block: the first line holding "-->" gives start (before the arrow) and end (the first
// word after it); the lines after it, trimmed and not blank, are the text. No cue when a time
// does not read, the end is not after the start, or the text is blank.
std::optional<Cue> read_cue_block(const std::vector<std::string_view>& lines,
                                  const BlockOptions& options);

// Every block of the text.
std::vector<Cue> read_srt(std::string_view content, const BlockOptions& options);
// Blocks beginning with NOTE, STYLE or REGION skipped; a line holding "-->" starts a cue even
// right after the previous cue's text or the WEBVTT line.
std::vector<Cue> read_vtt(std::string_view content, const BlockOptions& options);

// The STYLE and REGION blocks before the first cue, in order, each its lines as written
// joined with line feeds: what a WebVTT file made from this one carries over, as its cues may
// name the regions and classes they define.
std::vector<std::string> read_vtt_head_blocks(std::string_view content);

}  // namespace tarnwick::subtitles
