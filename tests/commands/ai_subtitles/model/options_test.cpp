// Subtask options of every kind: reading defaults, written forms and reading failures.

#include <gtest/gtest.h>

#include <string>

#include "commands/ai_subtitles/model/subtask_options.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// Reads options and writes them back, so one string comparison covers parsing, defaults, key order
// and omitted keys. ADD_FAILURE is used because the fatal ASSERT macros return void and do not
// compile in a function that returns a string. The "" returned afterwards lets the caller's loop
// go on to its next row.
std::string rewrite(const std::string& json) {
    auto options = SubTaskOptions::from_json_text(json);
    if (!options) {
        ADD_FAILURE() << json << ": " << options.error().text();
        return "";
    }
    return options->to_json_text();
}

// The counterpart of rewrite for texts that must not read: acceptance is the failure here.
// Returning the full error text lets the tables pin the wording, the key and the struct that a
// message names.
std::string read_error(const std::string& json) {
    auto options = SubTaskOptions::from_json_text(json);
    if (options) {
        ADD_FAILURE() << "accepted: " << json;
        return "";
    }
    return options.error().text();
}

// The style object exactly as written, braces included, so it can be spliced in right after
// "style":. It serves both the reading defaults and the in-memory defaults, which agree on the
// style. The bottom margin percent of 6 is present here, while font_id, font_path and font_index
// are unset and therefore have no key.
constexpr const char* kDefaultStyle =
    R"({"size":"medium","position":"bottom","background":"outline","font_family":"",)"
    R"("font_source":"system","font_size":52,"primary_color":"#FFFFFF","outline_color":"#000000",)"
    R"("outline_width":2,"shadow":0,"shadow_color":"#000000","box_enabled":false,)"
    R"("box_color":"#000000","margin_v":64,"bottom_margin_percent":6,"line_spacing":0})";

// The output is compared as text, not as parsed JSON, so a changed key order fails here as surely
// as a changed default. Keys in the input may come in a different order; the written order is
// fixed for each kind.
TEST(SubTaskOptionsJson, ReadingDefaultsAreWrittenBack) {
    struct Case {
        // Owning strings rather than const char*, since the burn_in row joins kDefaultStyle in at
        // run time and something has to hold the result.
        std::string in;
        std::string out;
    };
    // The braced list becomes an initializer_list whose array lives as long as the loop, so the
    // reference c stays valid in each pass.
    for (
        const Case& c : {
            // An absent key and an empty value differ. Here the missing output_formats becomes
            // ["srt"], while a later row gives [] and keeps it. The unset prompt is optional and
            // gets no key, but language is a plain string in this kind and is written as "". In
            // the transcript kind language is optional too, yet it is written as null when unset.
            Case{R"({"type":"transcribe"})",
                 R"({"type":"transcribe","model":"openai:whisper-1","language":"",)"
                 R"("output_formats":["srt"]})"},
            Case{R"({"type":"transcribe","prompt":null})",
                 R"({"type":"transcribe","model":"openai:whisper-1","language":"",)"
                 R"("output_formats":["srt"]})"},
            Case{R"({"output_formats":[],"prompt":"Names: Ann","type":"transcribe","model":""})",
                 R"({"type":"transcribe","model":"","language":"","prompt":"Names: Ann",)"
                 R"("output_formats":[]})"},
            Case{R"({"type":"refine"})",
                 R"({"type":"refine","model":"gemini-2.5-flash-lite","concurrency":2})"},
            Case{R"({"type":"translate","target_language":"fr"})",
                 R"({"type":"translate","model":"gemini-2.5-flash-lite","target_language":"fr",)"
                 R"("output_formats":["srt"]})"},
            // An unknown key, here one of another kind, is gone after writing back.
            Case{R"({"type":"translate","model":"m","target_language":"fr",)"
                 R"("output_formats":["srt","vtt"],"speaker_names":["A"]})",
                 R"({"type":"translate","model":"m","target_language":"fr",)"
                 R"("output_formats":["srt","vtt"]})"},
            Case{R"({"type":"transcript"})",
                 R"({"type":"transcript","model":"gemini-2.5-flash-lite",)"
                 R"("output_formats":["markdown"],"speaker_names":[],"language":null})"},
            Case{R"({"type":"transcript","language":"auto","speaker_names":["Ann"]})",
                 R"({"type":"transcript","model":"gemini-2.5-flash-lite",)"
                 R"("output_formats":["markdown"],"speaker_names":["Ann"],"language":"auto"})"},
            Case{
                R"({"type":"transcribe_with_refine"})",
                R"({"type":"transcribe_with_refine","transcribe_model":"groq:whisper-large-v3-turbo",)"
                R"("refine_model":"gemini-2.5-flash-lite","primary_language":"auto",)"
                R"("glossary_mode":"15min","enable_speakers":false,"refinement_mode":"audio",)"
                R"("output_formats":["srt"],"ui_language":null,"enable_transcript":false,)"
                R"("enable_translate":false,"translate_target_language":null})"},
            // What the interface sends: no refine model, no follow-up settings.
            Case{R"({"type":"transcribe_with_refine","transcribe_model":"openai:whisper-1",)"
                 R"("primary_language":"en-US","glossary_mode":"on","enable_speakers":true,)"
                 R"("refinement_mode":"text","output_formats":["srt","vtt"],"ui_language":"de",)"
                 R"("enable_burn_in":true})",
                 R"({"type":"transcribe_with_refine","transcribe_model":"openai:whisper-1",)"
                 R"("refine_model":"gemini-2.5-flash-lite","primary_language":"en-US",)"
                 R"("glossary_mode":"on","enable_speakers":true,"refinement_mode":"text",)"
                 R"("output_formats":["srt","vtt"],"ui_language":"de","enable_transcript":false,)"
                 R"("enable_translate":false,"translate_target_language":null})"},
            // Retired model names and empty texts are stored as given.
            Case{
                R"({"type":"transcribe_with_refine","refine_model":"gemini-3.1-flash-lite-preview",)"
                R"("transcribe_model":"","translate_target_language":"ja"})",
                R"({"type":"transcribe_with_refine","transcribe_model":"",)"
                R"("refine_model":"gemini-3.1-flash-lite-preview","primary_language":"auto",)"
                R"("glossary_mode":"15min","enable_speakers":false,"refinement_mode":"audio",)"
                R"("output_formats":["srt"],"ui_language":null,"enable_transcript":false,)"
                R"("enable_translate":false,"translate_target_language":"ja"})"},
            Case{R"({"type":"burn_in"})",
                 std::string(R"({"type":"burn_in","quality":"balanced","style":)") + kDefaultStyle +
                     R"(,"container":"mp4","video_codec":"h264","preset":"veryfast",)"
                     R"("audio_mode":"copy","audio_bitrate":"192k","style_override_ass":false})"},
            // An empty style object has no bottom margin percent; camel-case keys are unknown.
            Case{
                R"({"type":"burn_in","style":{"fontSize":30},"outputDir":"/o","quality_mode":null,)"
                R"("output_dir":null,"crf":null})",
                R"({"type":"burn_in","quality":"balanced","style":{"size":"medium",)"
                R"("position":"bottom","background":"outline","font_family":"",)"
                R"("font_source":"system","font_size":52,"primary_color":"#FFFFFF",)"
                R"("outline_color":"#000000","outline_width":2,"shadow":0,)"
                R"("shadow_color":"#000000","box_enabled":false,"box_color":"#000000",)"
                R"("margin_v":64,"line_spacing":0},"container":"mp4","video_codec":"h264",)"
                R"("preset":"veryfast","audio_mode":"copy","audio_bitrate":"192k",)"
                R"("style_override_ass":false})"},
            Case{R"({"type":"burn_in","crf":40,"quality_mode":"custom","output_dir":"/o",)"
                 R"("audio_bitrate":"999k","style":{"line_spacing":-5,"font_index":0,)"
                 R"("font_path":"/f.ttc","font_id":"f1","bottom_margin_percent":10}})",
                 R"({"type":"burn_in","output_dir":"/o","quality":"balanced","style":{)"
                 R"("size":"medium","position":"bottom","background":"outline","font_family":"",)"
                 R"("font_source":"system","font_id":"f1","font_path":"/f.ttc","font_index":0,)"
                 R"("font_size":52,"primary_color":"#FFFFFF","outline_color":"#000000",)"
                 R"("outline_width":2,"shadow":0,"shadow_color":"#000000","box_enabled":false,)"
                 R"("box_color":"#000000","margin_v":64,"bottom_margin_percent":10,)"
                 R"("line_spacing":-5},"container":"mp4","video_codec":"h264",)"
                 R"("quality_mode":"custom","crf":40,"preset":"veryfast","audio_mode":"copy",)"
                 R"("audio_bitrate":"999k","style_override_ass":false})"},
        }) {
        // The input is added to the message because the table rows have no names.
        EXPECT_EQ(rewrite(c.in), c.out) << c.in;
    }
}

// A default-constructed struct is not what reading a bare {"type":...} gives. For example,
// transcribe_model is "" in memory but "groq:whisper-large-v3-turbo" after reading. Code that
// builds these structs directly therefore has to set its own models and formats, and moving the
// reader's defaults into the member initialisers would break the first expectation.
TEST(SubTaskOptionsJson, InMemoryDefaultsDifferFromReadingDefaults) {
    // The pipeline's fallback: every text and the format list empty.
    EXPECT_EQ(SubTaskOptions{TranscribeWithRefineOptions{}}.to_json_text(),
              R"({"type":"transcribe_with_refine","transcribe_model":"","refine_model":"",)"
              R"("primary_language":"","glossary_mode":"","enable_speakers":false,)"
              R"("refinement_mode":"","output_formats":[],"ui_language":null,)"
              R"("enable_transcript":false,"enable_translate":false,)"
              R"("translate_target_language":null})");
    // The burn-in fallback: reading defaults except an empty audio bitrate.
    EXPECT_EQ(SubTaskOptions{BurnInOptions{}}.to_json_text(),
              std::string(R"({"type":"burn_in","quality":"balanced","style":)") + kDefaultStyle +
                  R"(,"container":"mp4","video_codec":"h264","preset":"veryfast",)"
                  R"("audio_mode":"copy","audio_bitrate":"","style_override_ass":false})");

    // Compares the structs as well as their texts: after reading, a bare burn_in equals
    // BurnInOptions{} in every compared field once the audio bitrate is set to "192k".
    auto read = SubTaskOptions::from_json_text(R"({"type":"burn_in"})");
    // Stops the test here if reading failed, as the next lines dereference the result.
    ASSERT_TRUE(read);
    BurnInOptions expected;
    expected.audio_bitrate = "192k";
    EXPECT_EQ(*read->get_if<BurnInOptions>(), expected);
}

// Pre-analysis runs unless the mode is exactly "off" and speakers are disabled. An empty mode,
// which is the in-memory default, therefore asks for it, and so does "OFF", because case counts.
TEST(SubTaskOptionsJson, GlossaryModeOnlyOffDisablesPreAnalysis) {
    for (const char* mode : {"on", "15min", "", "OFF"}) {
        // A fresh object for each mode leaves enable_speakers at false, so the result depends on
        // the mode alone.
        TranscribeWithRefineOptions o;
        o.glossary_mode = mode;
        EXPECT_TRUE(o.wants_pre_analysis()) << mode;
    }
    TranscribeWithRefineOptions off;
    off.glossary_mode = "off";
    EXPECT_FALSE(off.wants_pre_analysis());
    // Speaker recognition needs the pre-analysis by itself, so it outweighs "off". The same object
    // is reused to show that this one flag flips the answer from false to true.
    off.enable_speakers = true;
    EXPECT_TRUE(off.wants_pre_analysis());
}

// The messages tell two numeric faults apart. A whole number outside the range is an "invalid
// value": -1 for a u64, 256 for a u8 that ends at 255, 2147483648 for an i32 that ends at
// 2147483647. A number of the wrong kind is an "invalid type", and 52.0 counts as floating point
// although it has no fraction. Numbers and booleans inside strings are not converted.
TEST(SubTaskOptionsJson, RefusesMalformedOptions) {
    struct Case {
        const char* json;
        const char* error;
    };
    // The tail shared by the messages for an unknown tag, which the second loop below puts
    // together. It lists the tags in the reader's order, so adding or moving a kind changes this
    // text.
    const char* const kTags =
        "expected one of `transcribe`, `refine`, `transcribe_with_refine`, `translate`, "
        "`transcript`, `burn_in` at `type` in internally tagged enum SubTaskOptions";
    // Null is not the same as a missing key. For a field with a default, such as model or
    // output_formats, a missing key takes the default while null is refused. An optional field
    // accepts null as unset: in the last row font_index is null, yet the error is about size.
    // Nested faults name the inner struct, so a bad margin_v is reported in BurnInStyle and not in
    // BurnInOptions.
    for (const Case& c : {
             // Without a tag no kind can be chosen, so the message names the enum as a whole
             // instead of one of the option structs.
             Case{R"({})", "missing field `type` in internally tagged enum SubTaskOptions"},
             Case{R"("transcribe")",
                  "invalid type: string \"transcribe\", expected internally tagged enum "
                  "SubTaskOptions"},
             Case{
                 R"({"type":"transcribe","language":null})",
                 "invalid type: null, expected a string at `language` in struct TranscribeOptions"},
             Case{R"({"type":"transcribe","model":null})",
                  "invalid type: null, expected a string at `model` in struct TranscribeOptions"},
             Case{R"({"type":"transcribe","output_formats":null})",
                  "invalid type: null, expected a sequence at `output_formats` in struct "
                  "TranscribeOptions"},
             Case{R"({"type":"transcribe","model":"a","model":"b"})",
                  "duplicate field `model` in struct TranscribeOptions"},
             Case{R"({"type":"refine","concurrency":-1})",
                  "invalid value: integer `-1`, expected u64 at `concurrency` in struct "
                  "RefineOptions"},
             Case{R"({"type":"refine","concurrency":2.5})",
                  "invalid type: floating point `2.5`, expected u64 at `concurrency` in struct "
                  "RefineOptions"},
             Case{R"({"type":"refine","concurrency":"2"})",
                  "invalid type: string \"2\", expected u64 at `concurrency` in struct "
                  "RefineOptions"},
             Case{R"({"type":"translate"})",
                  "missing field `target_language` in struct TranslateOptions"},
             Case{R"({"type":"transcript","speaker_names":null})",
                  "invalid type: null, expected a sequence at `speaker_names` in struct "
                  "TranscriptOptions"},
             Case{R"({"type":"transcribe_with_refine","transcribe_model":null})",
                  "invalid type: null, expected a string at `transcribe_model` in struct "
                  "TranscribeWithRefineOptions"},
             Case{
                 R"({"type":"transcribe_with_refine","enable_speakers":"true"})",
                 "invalid type: string \"true\", expected a boolean at `enable_speakers` in struct "
                 "TranscribeWithRefineOptions"},
             Case{R"({"type":"transcribe_with_refine","enable_speakers":null})",
                  "invalid type: null, expected a boolean at `enable_speakers` in struct "
                  "TranscribeWithRefineOptions"},
             Case{R"({"type":"transcribe_with_refine","glossary_mode":"on","glossary_mode":"off"})",
                  "duplicate field `glossary_mode` in struct TranscribeWithRefineOptions"},
             Case{R"({"type":"burn_in","style":{"font_source":"bundled"}})",
                  "unknown variant `bundled`, expected one of `system`, `user` at `font_source` in "
                  "struct BurnInStyle"},
             Case{R"({"type":"burn_in","quality":"Balanced"})",
                  "unknown variant `Balanced`, expected one of `balanced`, `quality`, `small` at "
                  "`quality` in struct BurnInOptions"},
             Case{R"({"type":"burn_in","quality":"custom"})",
                  "unknown variant `custom`, expected one of `balanced`, `quality`, `small` at "
                  "`quality` in struct BurnInOptions"},
             Case{R"({"type":"burn_in","video_codec":"hevc"})",
                  "unknown variant `hevc`, expected one of `h264`, `h265` at `video_codec` in "
                  "struct BurnInOptions"},
             Case{R"({"type":"burn_in","container":"MP4"})",
                  "unknown variant `MP4`, expected one of `mp4`, `mov`, `mkv` at `container` in "
                  "struct BurnInOptions"},
             Case{R"({"type":"burn_in","style_override_ass":"true"})",
                  "invalid type: string \"true\", expected a boolean at `style_override_ass` in "
                  "struct BurnInOptions"},
             Case{R"({"type":"burn_in","style":null})",
                  "invalid type: null, expected struct BurnInStyle at `style` in struct "
                  "BurnInOptions"},
             Case{R"({"type":"burn_in","crf":256})",
                  "invalid value: integer `256`, expected u8 at `crf` in struct BurnInOptions"},
             Case{R"({"type":"burn_in","crf":22.5})",
                  "invalid type: floating point `22.5`, expected u8 at `crf` in struct "
                  "BurnInOptions"},
             Case{R"({"type":"burn_in","style":{"margin_v":-5}})",
                  "invalid value: integer `-5`, expected u32 at `margin_v` in struct BurnInStyle"},
             Case{R"({"type":"burn_in","style":{"font_size":52.0}})",
                  "invalid type: floating point `52.0`, expected u32 at `font_size` in struct "
                  "BurnInStyle"},
             Case{R"({"type":"burn_in","style":{"line_spacing":2147483648}})",
                  "invalid value: integer `2147483648`, expected i32 at `line_spacing` in struct "
                  "BurnInStyle"},
             Case{R"({"type":"burn_in","style":{"font_index":null,"size":"tiny"}})",
                  "unknown variant `tiny`, expected one of `small`, `medium`, `large` at `size` in "
                  "struct BurnInStyle"},
         }) {
        // One side is a std::string, so the comparison is by content and not by pointer.
        EXPECT_EQ(read_error(c.json), c.error) << c.json;
    }
    // Tags must match in case and punctuation: "burn-in" with a hyphen is unknown although
    // "burn_in" exists. "Translate" would also lack its target_language, but the tag is what gets
    // reported.
    for (const char* tag : {"Transcribe", "burn-in", "Translate"}) {
        // For "burn-in" this gives {"type":"burn-in"}, and the expected message starts with
        // "unknown variant `burn-in`, expected one of".
        const std::string json = std::string(R"({"type":")") + tag + "\"}";
        EXPECT_EQ(read_error(json), std::string("unknown variant `") + tag + "`, " + kTags);
    }
}

// With the tag in last place, the reader cannot settle the kind from the first key; it has to look
// through the object before it can apply a kind's fields.
TEST(SubTaskOptionsJson, TheKindNeedNotMatchTheSubtask) {
    // Options are read by their own tag; "type" may stand last.
    auto options = SubTaskOptions::from_json_text(R"({"target_language":"fr","type":"translate"})");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->tag(), "translate");
    // Asking for a kind that is not held gives a null pointer, not a failure, so callers must test
    // the pointer before they use it.
    EXPECT_EQ(options->get_if<TranscribeOptions>(), nullptr);
    // Fatal, because the next line dereferences the same pointer.
    ASSERT_NE(options->get_if<TranslateOptions>(), nullptr);
    EXPECT_EQ(options->get_if<TranslateOptions>()->target_language, "fr");
}

// Each bit of mask stands for one optional field, so the loop covers all 128 ways of having the
// seven set or unset. Mask 5, for instance, is bits 1 and 4: output_dir and crf are set and the
// other five are not.
TEST(BurnInOptionsJson, EveryCombinationOfOptionalFieldsRoundTrips) {
    // The shift must equal the number of optional fields tested below. An eighth field needs a
    // shift of 8 and its own bit, 128, or it is never varied.
    for (unsigned mask = 0; mask < (1u << 7); ++mask) {
        BurnInOptions o;
        // The fixed fields get values that differ from their defaults. "128k" is neither the
        // in-memory "" nor the "192k" used in reading, and Small, Mkv, User and Large differ from
        // balanced, mp4, system and medium. A key lost in writing or reading would come back as
        // its default and fail the comparison.
        o.audio_bitrate = "128k";
        o.quality = BurnInQuality::Small;
        o.container = BurnInContainer::Mkv;
        o.style.font_source = BurnInFontSource::User;
        o.style.size = BurnInStyleSize::Large;
        // The in-memory style starts with a percent of 6, so without this reset the masks lacking
        // bit 64 would not test the unset case. Unset survives the trip because the style object
        // is still written without that key, and a style object lacking it reads as unset. Only a
        // missing style brings back the 6.
        o.style.bottom_margin_percent.reset();
        if (mask & 1)
            o.output_dir = "/out dir";
        if (mask & 2)
            o.quality_mode = BurnInQualityMode::Custom;
        // 255 is the largest value a u8 holds; the refusal table above covers 256.
        if (mask & 4)
            o.crf = 255;
        if (mask & 8)
            o.style.font_id = "id";
        if (mask & 16)
            o.style.font_path = "/fonts/a.ttc";
        // The largest unsigned 32-bit value, which would come back changed if the index passed
        // through a signed 32-bit type.
        if (mask & 32)
            o.style.font_index = 4294967295u;
        // Zero is a set value and must be written. Testing the number instead of the optional's
        // presence would drop it and read back as unset.
        if (mask & 64)
            o.style.bottom_margin_percent = 0;
        // The original stays in a const object, so the failure message below can print exactly the
        // text that was read.
        const SubTaskOptions written{o};
        auto back = SubTaskOptions::from_json_text(written.to_json_text());
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a good result. The mask in the message tells which fields were set.
        ASSERT_TRUE(back) << mask << ": " << back.error().text();
        // Equality of the whole value also catches two fields written under each other's keys,
        // such as font_id and font_path, which a check for presence would miss.
        EXPECT_EQ(*back, written) << written.to_json_text();
    }
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
