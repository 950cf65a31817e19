/*
 * Turns a cue into an ordered JSON object, writing null for NaN and infinite times because JSON
 * has no number for them.
 */
#include "commands/segmentation/subtitle_segment.h"

#include <cmath>

namespace tarnwick::commands::segmentation {

namespace {

utils::OrderedJson time_value(double seconds) {
    if (!std::isfinite(seconds))
        return nullptr;
    return seconds;
}

}  // namespace

utils::OrderedJson SubtitleSegment::to_json() const {
    return utils::OrderedJson{
        {"start", time_value(start)}, {"end", time_value(end)}, {"text", text}};
}

}  // namespace tarnwick::commands::segmentation
