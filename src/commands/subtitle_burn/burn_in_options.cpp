/*
 * Converts the burn-in options and their style to ordered JSON and back. Writing sets the keys one
 * by one and leaves out optionals that hold nothing; reading starts from a default-built object,
 * passes each field to a record reader and returns what the reader's finish makes of it. The
 * options nest the style by calling its own to_json and from_json. Key names are spelled out
 * separately in the writer, in the reader's key list and in the read calls, so a new field has to
 * be added in all three.
 */
#include "commands/subtitle_burn/burn_in_options.h"

namespace tarnwick::commands::subtitle_burn {

using utils::enum_from_json;
using utils::enum_from_text;
using utils::enum_names;
using utils::json_object;
using utils::to_text;

// These capitalised words are separate from the "system" and "user" texts used in JSON.
std::string_view display_name(BurnInFontSource source) {
    return source == BurnInFontSource::User ? "User" : "System";
}

// The four colour functions initialise the members of BurnInStyle, so changing one changes both a
// default-built style and the value from_json starts from.
std::string default_primary_color() {
    return "#FFFFFF";
}
std::string default_outline_color() {
    return "#000000";
}
std::string default_shadow_color() {
    return "#000000";
}
std::string default_box_color() {
    return "#000000";
}
std::string default_audio_bitrate() {
    return "192k";
}

utils::OrderedJson BurnInStyle::to_json() const {
    // 19 is the number of keys when the four optionals are all present; with none of them 15 are
    // written.
    utils::OrderedJson out = json_object(19);
    out["size"] = to_text(size);
    out["position"] = to_text(position);
    out["background"] = to_text(background);
    out["font_family"] = font_family;
    out["font_source"] = to_text(font_source);
    if (font_id)
        out["font_id"] = *font_id;
    if (font_path)
        out["font_path"] = *font_path;
    if (font_index)
        out["font_index"] = *font_index;
    out["font_size"] = font_size;
    out["primary_color"] = primary_color;
    out["outline_color"] = outline_color;
    out["outline_width"] = outline_width;
    out["shadow"] = shadow;
    out["shadow_color"] = shadow_color;
    out["box_enabled"] = box_enabled;
    out["box_color"] = box_color;
    out["margin_v"] = margin_v;
    // Leaving the key out keeps "no percentage" through a round trip, because from_json clears the
    // member default of 6 before it reads.
    if (bottom_margin_percent)
        out["bottom_margin_percent"] = *bottom_margin_percent;
    out["line_spacing"] = line_spacing;
    return out;
}

Result<BurnInStyle> BurnInStyle::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    // The list holds the same 19 keys that to_json writes.
    utils::RecordReader r(
        node, "struct BurnInStyle",
        {"size", "position", "background", "font_family", "font_source", "font_id", "font_path",
         "font_index", "font_size", "primary_color", "outline_color", "outline_width", "shadow",
         "shadow_color", "box_enabled", "box_color", "margin_v", "bottom_margin_percent",
         "line_spacing"});
    // The member initialisers are the fallbacks: with "font_size" missing, the 52 set here stays.
    BurnInStyle out;
    out.bottom_margin_percent.reset();  // absent unless given
    r.defaulted_enum("size", out.size, enum_names<BurnInStyleSize>());
    r.defaulted_enum("position", out.position, enum_names<BurnInStylePosition>());
    r.defaulted_enum("background", out.background, enum_names<BurnInStyleBackground>());
    r.defaulted("font_family", out.font_family, text);
    r.defaulted_enum("font_source", out.font_source, enum_names<BurnInFontSource>());
    r.optional("font_id", out.font_id, text);
    r.optional("font_path", out.font_path, text);
    r.optional("font_index", out.font_index, u32);
    r.defaulted("font_size", out.font_size, u32);
    r.defaulted("primary_color", out.primary_color, text);
    r.defaulted("outline_color", out.outline_color, text);
    r.defaulted("outline_width", out.outline_width, u32);
    r.defaulted("shadow", out.shadow, u32);
    r.defaulted("shadow_color", out.shadow_color, text);
    r.defaulted("box_enabled", out.box_enabled, boolean);
    r.defaulted("box_color", out.box_color, text);
    r.defaulted("margin_v", out.margin_v, u32);
    r.optional("bottom_margin_percent", out.bottom_margin_percent, u32);
    // The one signed number of the style, so a negative spacing can be read.
    r.defaulted("line_spacing", out.line_spacing, i32);
    // The read calls above are not checked one by one; the caller learns of a bad value through
    // the Result made here.
    return r.finish(std::move(out));
}

void BurnInOptions::write_json_fields(utils::OrderedJson& out) const {
    if (output_dir)
        out["output_dir"] = *output_dir;
    out["quality"] = to_text(quality);
    out["style"] = style.to_json();
    out["container"] = to_text(container);
    out["video_codec"] = to_text(video_codec);
    if (quality_mode)
        out["quality_mode"] = to_text(*quality_mode);
    // Written whenever it is set, whatever quality_mode holds, so a stored number is not lost
    // while another mode is chosen.
    if (crf)
        out["crf"] = *crf;
    out["preset"] = to_text(preset);
    out["audio_mode"] = to_text(audio_mode);
    out["audio_bitrate"] = audio_bitrate;
    out["style_override_ass"] = style_override_ass;
}

Result<BurnInOptions> BurnInOptions::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(
        node, "struct BurnInOptions",
        {"output_dir", "quality", "style", "container", "video_codec", "quality_mode", "crf",
         "preset", "audio_mode", "audio_bitrate", "style_override_ass"});
    BurnInOptions out;
    // Has to come before the reads: a missing key leaves this value in place, while setting it
    // afterwards would overwrite a bitrate that was given.
    out.audio_bitrate = default_audio_bitrate();
    r.optional("output_dir", out.output_dir, text);
    r.defaulted_enum("quality", out.quality, enum_names<BurnInQuality>());
    // A missing "style" and an empty one differ: {} keeps the default style with its bottom margin
    // of 6 percent, while {"style": {}} goes through BurnInStyle::from_json and ends with no
    // percentage.
    r.defaulted_record("style", out.style, "struct BurnInStyle",
                       [](const utils::JsonNode& n) { return BurnInStyle::from_json(n); });
    r.defaulted_enum("container", out.container, enum_names<BurnInContainer>());
    r.defaulted_enum("video_codec", out.video_codec, enum_names<BurnInVideoCodec>());
    r.optional_enum("quality_mode", out.quality_mode, enum_names<BurnInQualityMode>());
    r.optional("crf", out.crf, u8);
    r.defaulted_enum("preset", out.preset, enum_names<BurnInEncoderPreset>());
    r.defaulted_enum("audio_mode", out.audio_mode, enum_names<BurnInAudioMode>());
    r.defaulted("audio_bitrate", out.audio_bitrate, text);
    r.defaulted("style_override_ass", out.style_override_ass, boolean);
    return r.finish(std::move(out));
}

}  // namespace tarnwick::commands::subtitle_burn
