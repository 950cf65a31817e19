/*
 * Carries the options of the combined transcribe-and-refine pipeline to and from JSON. Writing
 * sets all eleven keys; reading starts from reading_defaults() and lets the reader fill in the
 * fields from the document. A new option needs a line in write_json_fields, an entry in the
 * reader's name list and a read call.
 */
#include "commands/ai_subtitles/model/transcribe_with_refine_options.h"

#include "commands/ai_subtitles/model/option_defaults.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

utils::OrderedJson text_or_null(const std::optional<std::string>& value) {
    return value ? utils::OrderedJson(*value) : utils::OrderedJson(nullptr);
}

}  // namespace

// The switches and the two optional languages are not set here and keep the values the struct
// starts with.
TranscribeWithRefineOptions TranscribeWithRefineOptions::reading_defaults() {
    TranscribeWithRefineOptions o;
    o.transcribe_model = default_transcribe_model_groq();
    o.refine_model = default_refine_model();
    o.primary_language = default_primary_language();
    o.glossary_mode = default_glossary_mode();
    o.refinement_mode = default_refinement_mode();
    o.output_formats = default_output_formats();
    return o;
}

// Adds its keys to an object the caller supplies. Absent languages are written as null, so the set
// of keys doesn't depend on the values.
void TranscribeWithRefineOptions::write_json_fields(utils::OrderedJson& out) const {
    out["transcribe_model"] = transcribe_model;
    out["refine_model"] = refine_model;
    out["primary_language"] = primary_language;
    out["glossary_mode"] = glossary_mode;
    out["enable_speakers"] = enable_speakers;
    out["refinement_mode"] = refinement_mode;
    out["output_formats"] = output_formats;
    out["ui_language"] = text_or_null(ui_language);
    out["enable_transcript"] = enable_transcript;
    out["enable_translate"] = enable_translate;
    out["translate_target_language"] = text_or_null(translate_target_language);
}

Result<TranscribeWithRefineOptions> TranscribeWithRefineOptions::from_json(
    const utils::JsonNode& node) {
    using namespace utils::json_value;
    // These names must match the read calls below one for one.
    utils::RecordReader r(node, "struct TranscribeWithRefineOptions",
                          {"transcribe_model", "refine_model", "primary_language", "glossary_mode",
                           "enable_speakers", "refinement_mode", "output_formats", "ui_language",
                           "enable_transcript", "enable_translate", "translate_target_language"});
    // The defaults have to be in place before the first read, because each defaulted call works on
    // the field as it stands.
    TranscribeWithRefineOptions out = reading_defaults();
    r.defaulted("transcribe_model", out.transcribe_model, text);
    r.defaulted("refine_model", out.refine_model, text);
    r.defaulted("primary_language", out.primary_language, text);
    r.defaulted("glossary_mode", out.glossary_mode, text);
    r.defaulted("enable_speakers", out.enable_speakers, boolean);
    r.defaulted("refinement_mode", out.refinement_mode, text);
    r.defaulted_list("output_formats", out.output_formats, text);
    // The two languages are read as optional, since having none is a valid state that
    // write_json_fields records as null.
    r.optional("ui_language", out.ui_language, text);
    r.defaulted("enable_transcript", out.enable_transcript, boolean);
    r.defaulted("enable_translate", out.enable_translate, boolean);
    r.optional("translate_target_language", out.translate_target_language, text);
    return r.finish(std::move(out));
}

}  // namespace tarnwick::commands::ai_subtitles
