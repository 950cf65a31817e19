/*
 * Carries a timed cue to and from JSON. Reading goes through a record reader that names the three
 * required keys, and a list is read by applying that same record reading to each element.
 */
#include "segmentation/subtitle_segment.h"

#include <cmath>
#include <utility>

namespace tarnwick::segmentation {

namespace {

utils::OrderedJson time_value(double seconds) {
    // JSON has no way to write NaN or infinity, so such a time becomes null.
    if (!std::isfinite(seconds))
        return nullptr;
    return seconds;
}

}  // namespace

utils::OrderedJson SubtitleSegment::to_json() const {
    return utils::OrderedJson{
        {"start", time_value(start)}, {"end", time_value(end)}, {"text", text}};
}

Result<SubtitleSegment> SubtitleSegment::from_json(const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct SubtitleSegment", {"start", "end", "text"});
    SubtitleSegment s;
    r.required("start", s.start, utils::json_value::f64);
    r.required("end", s.end, utils::json_value::f64);
    r.required("text", s.text, utils::json_value::text);
    // The cue leaves only through the reader's finish, so the caller gets a Result and not a
    // half-filled cue.
    return r.finish(std::move(s));
}

Result<std::vector<SubtitleSegment>> parse_subtitle_segments(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& node) {
        return utils::read_record_array<SubtitleSegment>(node, "struct SubtitleSegment",
                                                         SubtitleSegment::from_json);
    });
}

}  // namespace tarnwick::segmentation
