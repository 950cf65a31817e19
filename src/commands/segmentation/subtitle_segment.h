#pragma once

// One timed subtitle cue: what word grouping produces, what the subtitle-file parsers read
// and what refinement, translation and the writers of refined subtitles pass along.

#include <string>

#include "utils/json_text.h"

namespace tarnwick::commands::segmentation {

struct SubtitleSegment {
    double start = 0.0;  // seconds
    double end = 0.0;
    std::string text;

    bool operator==(const SubtitleSegment&) const = default;

    // {"start","end","text"}; a time that is not finite is null.
    utils::OrderedJson to_json() const;
};

}  // namespace tarnwick::commands::segmentation
