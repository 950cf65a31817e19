#pragma once

// The one reader of ASS/SSA dialogue. The transcript arm and burn-in read the same [Events]
// section and differ only in what the options say.

#include <string_view>
#include <vector>

#include "subtitles/cue.h"

namespace tarnwick::subtitles {

struct AssOptions {
    // "Format:" and "Dialogue:" in any ASCII case, or exactly so.
    bool keywords_any_case = false;
    // A comma reads as the decimal point of a time.
    bool comma_is_point = true;
    // The text's lines trimmed and blank ones dropped.
    bool trim_lines = false;
};

// "Dialogue:" lines of the [Events] section read by its latest "Format:" columns (the later
// of two equal names counts); the last column keeps its commas. Override blocks are removed,
// "\N" and "\n" become line feeds and "\h" a blank. A line yields a cue when both times read,
// the end is after the start and the text is not blank.
std::vector<Cue> read_ass(std::string_view content, const AssOptions& options);

}  // namespace tarnwick::subtitles
