#pragma once

// One timed subtitle cue: what word grouping produces, what the subtitle-file parsers read
// and what refinement, translation and the writers of refined subtitles pass along.

#include <string>
#include <string_view>
#include <vector>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::segmentation {

struct SubtitleSegment {
    double start = 0.0;  // seconds
    double end = 0.0;
    std::string text;

    bool operator==(const SubtitleSegment&) const = default;

    // {"start","end","text"}; a time that is not finite is null.
    utils::OrderedJson to_json() const;

    // All three keys required; a time may be an integer or a fraction; other keys ignored.
    static Result<SubtitleSegment> from_json(const utils::JsonNode& node);
};

// A whole JSON text that must be one array of cues (a model's answer); one bad element, a
// repeated key or a time that is not a number fails the whole list with the reader's error.
Result<std::vector<SubtitleSegment>> parse_subtitle_segments(std::string_view text);

}  // namespace tarnwick::segmentation
