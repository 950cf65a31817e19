/*
 * Turns subtask inputs and their sources into tagged JSON and back. Writing visits the variant
 * held in value and emits the tag before the fields. Reading goes the other way: the tag's
 * position in a table picks the alternative, then a record reader pulls that alternative's fields
 * from the same node. A subtitle input nests a source record, so its conversions call those of
 * InputSource. The text forms are thin wrappers around the node forms.
 */
#include "commands/ai_subtitles/model/subtask_input.h"

#include "commands/ai_subtitles/model/json_write.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// from_json compares against positions in this table, so reordering it changes which source is
// built: "user" has to stay at index 1.
constexpr std::string_view kSourceTags[] = {"previous_task", "user"};
// The positions match the case numbers in SubTaskInput::from_json. The writer spells the same tags
// as literals, so a renamed tag has to change in both places.
constexpr std::string_view kInputTags[] = {"media", "subtitle", "subtitle_burn"};
constexpr std::string_view kInputSourceRecord = "internally tagged enum InputSource";
constexpr std::string_view kInputRecord = "internally tagged enum SubTaskInput";

}  // namespace

utils::OrderedJson InputSource::to_json() const {
    utils::OrderedJson out = utils::OrderedJson::object();
    if (const auto* previous = std::get_if<FromPreviousTask>(&value)) {
        out["from"] = "previous_task";
        out["task_id"] = previous->task_id;
    } else {
        out["from"] = "user";
    }
    return out;
}

std::string InputSource::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<InputSource> InputSource::from_json(const utils::JsonNode& node) {
    auto tag = utils::read_variant_tag(node, kInputSourceRecord, "from", kSourceTags);
    if (!tag)
        return std::unexpected(tag.error());
    // Index 1 is "user", which carries no data, so no record reader is needed; what remains below
    // is "previous_task".
    if (*tag == 1)
        return InputSource::user();
    utils::RecordReader r(node, "struct variant InputSource::FromPreviousTask", {"task_id"});
    FromPreviousTask previous;
    r.required("task_id", previous.task_id, utils::json_value::text);
    // Failures of the reads above surface here, which is why they are not checked one by one.
    return r.finish(InputSource{std::move(previous)});
}

Result<InputSource> InputSource::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

utils::OrderedJson SubTaskInput::to_json() const {
    utils::OrderedJson out = json_object(4);
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Media>) {
                out["type"] = "media";
                out["path"] = v.path;
            } else if constexpr (std::is_same_v<V, Subtitle>) {
                out["type"] = "subtitle";
                // An absent path leaves the key out instead of writing null, so a user's plain
                // subtitle becomes
                // {"type":"subtitle","srt_path":"a.srt","source":{"from":"user"}}.
                if (v.verbose_json_path)
                    out["verbose_json_path"] = *v.verbose_json_path;
                out["srt_path"] = v.srt_path;
                out["source"] = v.source.to_json();
            } else {
                out["type"] = "subtitle_burn";
                out["video_path"] = v.video_path;
                out["subtitle_path"] = v.subtitle_path;
            }
        },
        value);
    return out;
}

std::string SubTaskInput::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<SubTaskInput> SubTaskInput::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    auto tag = utils::read_variant_tag(node, kInputRecord, "type", kInputTags);
    if (!tag)
        return std::unexpected(tag.error());
    switch (*tag) {
        case 0: {
            utils::RecordReader r(node, "struct variant SubTaskInput::Media", {"path"});
            Media media;
            r.required("path", media.path, text);
            return r.finish(SubTaskInput{std::move(media)});
        }
        case 1: {
            utils::RecordReader r(node, "struct variant SubTaskInput::Subtitle",
                                  {"verbose_json_path", "srt_path", "source"});
            Subtitle subtitle;
            r.optional("verbose_json_path", subtitle.verbose_json_path, text);
            r.required("srt_path", subtitle.srt_path, text);
            r.required_record("source", subtitle.source, kInputSourceRecord,
                              [](const utils::JsonNode& n) { return InputSource::from_json(n); });
            return r.finish(SubTaskInput{std::move(subtitle)});
        }
        // Index 2, "subtitle_burn". A tag added to the table without its own case would land here
        // and be read as a burn.
        default: {
            utils::RecordReader r(node, "struct variant SubTaskInput::SubtitleBurn",
                                  {"video_path", "subtitle_path"});
            SubtitleBurn burn;
            r.required("video_path", burn.video_path, text);
            // The key must be there, but blankness is not tested here, because a blank path has a
            // meaning of its own for a burn.
            r.required("subtitle_path", burn.subtitle_path, text);
            return r.finish(SubTaskInput{std::move(burn)});
        }
    }
}

Result<SubTaskInput> SubTaskInput::from_json(const utils::Json& value) {
    return from_json(utils::JsonNode::from(value));
}

Result<SubTaskInput> SubTaskInput::from_json_text(std::string_view text) {
    // The lambda settles on the JsonNode overload; the bare name from_json would be ambiguous
    // between the two.
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

}  // namespace tarnwick::commands::ai_subtitles
