/*
 * Defines the settings a burn-in is run with and the texts its choices have in JSON. Each choice
 * is an enum with a table of lower-case texts, and an EnumTexts specialisation joins the two for
 * the utils helpers that the JSON code calls. BurnInOptions holds a BurnInStyle by value, and each
 * of them is written by a const method, read by a static from_json that returns a Result, and
 * compared member by member. Enumerators and texts are paired by position alone, so their order
 * has to change together.
 */
#pragma once

// Options of a burn-in subtask: output, quality and encoding choices, and the look and
// placement of the burned subtitles. What each value does is the burn-in's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/enum_text.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_burn {

// The enumerators count up from 0 in the order written, which is the order of the text tables
// below: BurnInStyleSize::Medium is 1, and "medium" is entry 1 of its table.
enum class BurnInQuality { Balanced, Quality, Small };
// The values of BurnInQuality plus Custom. It is a type of its own because the options hold it as
// an optional beside the plain quality.
enum class BurnInQualityMode { Balanced, Quality, Small, Custom };
enum class BurnInContainer { Mp4, Mov, Mkv };
enum class BurnInVideoCodec { H264, H265 };
enum class BurnInEncoderPreset { Veryfast, Medium };
enum class BurnInAudioMode { Copy, Aac };
enum class BurnInStyleSize { Small, Medium, Large };
enum class BurnInStylePosition { Bottom, Middle, Top };
enum class BurnInStyleBackground { Outline, Box };
enum class BurnInFontSource { System, User };

// These are the values stored in JSON. Rewording one changes what is written and leaves previously
// stored text without a match.
inline constexpr std::string_view kBurnInQualityTexts[] = {"balanced", "quality", "small"};
inline constexpr std::string_view kBurnInQualityModeTexts[] = {"balanced", "quality", "small",
                                                               "custom"};
inline constexpr std::string_view kBurnInContainerTexts[] = {"mp4", "mov", "mkv"};
inline constexpr std::string_view kBurnInVideoCodecTexts[] = {"h264", "h265"};
inline constexpr std::string_view kBurnInEncoderPresetTexts[] = {"veryfast", "medium"};
inline constexpr std::string_view kBurnInAudioModeTexts[] = {"copy", "aac"};
inline constexpr std::string_view kBurnInStyleSizeTexts[] = {"small", "medium", "large"};
inline constexpr std::string_view kBurnInStylePositionTexts[] = {"bottom", "middle", "top"};
inline constexpr std::string_view kBurnInStyleBackgroundTexts[] = {"outline", "box"};
inline constexpr std::string_view kBurnInFontSourceTexts[] = {"system", "user"};

}  // namespace tarnwick::commands::subtitle_burn

namespace tarnwick::utils {

// A specialisation has to stand in the template's own namespace, hence the switch to
// tarnwick::utils. It also has to be declared before anything uses EnumTexts for that enum, so a
// new enum needs its block here and not in a source file.
template <>
struct EnumTexts<commands::subtitle_burn::BurnInQuality> {
    static constexpr EnumNames names{"enum BurnInQuality",
                                     commands::subtitle_burn::kBurnInQualityTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInQualityMode> {
    static constexpr EnumNames names{"enum BurnInQualityMode",
                                     commands::subtitle_burn::kBurnInQualityModeTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInContainer> {
    static constexpr EnumNames names{"enum BurnInContainer",
                                     commands::subtitle_burn::kBurnInContainerTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInVideoCodec> {
    static constexpr EnumNames names{"enum BurnInVideoCodec",
                                     commands::subtitle_burn::kBurnInVideoCodecTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInEncoderPreset> {
    static constexpr EnumNames names{"enum BurnInEncoderPreset",
                                     commands::subtitle_burn::kBurnInEncoderPresetTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInAudioMode> {
    static constexpr EnumNames names{"enum BurnInAudioMode",
                                     commands::subtitle_burn::kBurnInAudioModeTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInStyleSize> {
    static constexpr EnumNames names{"enum BurnInStyleSize",
                                     commands::subtitle_burn::kBurnInStyleSizeTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInStylePosition> {
    static constexpr EnumNames names{"enum BurnInStylePosition",
                                     commands::subtitle_burn::kBurnInStylePositionTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInStyleBackground> {
    static constexpr EnumNames names{"enum BurnInStyleBackground",
                                     commands::subtitle_burn::kBurnInStyleBackgroundTexts};
};
template <>
struct EnumTexts<commands::subtitle_burn::BurnInFontSource> {
    static constexpr EnumNames names{"enum BurnInFontSource",
                                     commands::subtitle_burn::kBurnInFontSourceTexts};
};

}  // namespace tarnwick::utils

namespace tarnwick::commands::subtitle_burn {

// How log lines name a font source: "System" or "User".
std::string_view display_name(BurnInFontSource source);

// Declared ahead of the structs because the colour members of BurnInStyle call them as
// initialisers.
std::string default_primary_color();  // "#FFFFFF"
std::string default_outline_color();  // "#000000"
std::string default_shadow_color();   // "#000000"
std::string default_box_color();      // "#000000"
std::string default_audio_bitrate();  // "192k"

// The initialisers serve twice, as the default style and as the fallbacks for keys missing in
// JSON; bottom_margin_percent is the exception.
struct BurnInStyle {
    BurnInStyleSize size = BurnInStyleSize::Medium;  // used when font_size is 0
    BurnInStylePosition position = BurnInStylePosition::Bottom;
    BurnInStyleBackground background = BurnInStyleBackground::Outline;
    std::string font_family;
    BurnInFontSource font_source = BurnInFontSource::System;
    // Id, path and index are read independently of font_source and of each other, so code that
    // uses one has to check that it is present.
    std::optional<std::string> font_id;
    std::optional<std::string> font_path;
    // Index 0 is a value of its own and not the same as absent: to_json tests for presence and
    // therefore writes a 0.
    std::optional<std::uint32_t> font_index;
    // As the default is 52 and not 0, JSON that names just a "size" still ends up with a font_size
    // of 52.
    std::uint32_t font_size = 52;
    // Colours are held as the text that was given; turning them into ASS notation is left to the
    // code that writes the script.
    std::string primary_color = default_primary_color();
    std::string outline_color = default_outline_color();
    std::uint32_t outline_width = 2;
    std::uint32_t shadow = 0;
    std::string shadow_color = default_shadow_color();
    // Stored apart from background; neither field is derived from the other here.
    bool box_enabled = false;
    std::string box_color = default_box_color();
    std::uint32_t margin_v = 64;
    // The default style sits 6 % above the bottom; a style read without the key has none.
    std::optional<std::uint32_t> bottom_margin_percent = 6;
    std::int32_t line_spacing = 0;

    // Optional fields are written only when present.
    utils::OrderedJson to_json() const;
    static Result<BurnInStyle> from_json(const utils::JsonNode& node);

    // Colours compare as text, so "#ffffff" and "#FFFFFF" make two styles unequal, as do an absent
    // bottom margin and one of 6.
    bool operator==(const BurnInStyle&) const = default;
};

// The default value is what a burn-in runs with when its subtask carries no burn-in options;
// it differs from reading an empty object only in audio_bitrate (empty here, "192k" read).
struct BurnInOptions {
    // burn_subtitles_into_video trims this and treats a blank value like an absent one; a relative
    // folder is made absolute first, because ffmpeg runs in another directory.
    std::optional<std::string> output_dir;
    BurnInQuality quality = BurnInQuality::Balanced;
    BurnInStyle style;
    BurnInContainer container = BurnInContainer::Mp4;
    BurnInVideoCodec video_codec = BurnInVideoCodec::H264;
    // Being optional, it lets a reader tell "not given" from an explicit "balanced", which quality
    // cannot show.
    std::optional<BurnInQualityMode> quality_mode;
    std::optional<std::uint8_t> crf;  // used by the custom quality mode
    BurnInEncoderPreset preset = BurnInEncoderPreset::Veryfast;
    // Copy is a first attempt: when the render fails because the audio copy was refused,
    // burn_subtitles_into_video renders once more with copying switched off.
    BurnInAudioMode audio_mode = BurnInAudioMode::Copy;
    std::string audio_bitrate;
    bool style_override_ass = false;

    // Appends the fields, in declaration order, to an object that already holds "type".
    void write_json_fields(utils::OrderedJson& object) const;
    static Result<BurnInOptions> from_json(const utils::JsonNode& node);

    // Default-built options are not equal to options read from {}, since the bitrate is empty in
    // one and "192k" in the other.
    bool operator==(const BurnInOptions&) const = default;
};

}  // namespace tarnwick::commands::subtitle_burn
