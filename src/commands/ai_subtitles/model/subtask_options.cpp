/*
 * Reads and writes the options record of a subtask, a tagged union whose payload fields sit beside
 * the tag in one flat object. For writing, the wrapper puts the tag in first and the payload
 * appends its own keys to the same object. For reading, the tag selects a payload reader, which
 * gets the whole node again, starts from that payload's reading defaults and overlays the keys it
 * finds. The payload's result is then lifted back into the union.
 */
#include "commands/ai_subtitles/model/subtask_options.h"

#include "commands/ai_subtitles/model/json_write.h"

#include "commands/ai_subtitles/model/option_defaults.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// Has to follow the order of the variant's alternatives: tag() indexes it with value.index(), and
// from_json switches on the position found in it. For example, TranslateOptions is alternative 3
// and entry 3 is "translate".
constexpr std::string_view kOptionTags[] = {"transcribe", "refine",     "transcribe_with_refine",
                                            "translate",  "transcript", "burn_in"};
constexpr std::string_view kOptionsRecord = "internally tagged enum SubTaskOptions";

// Lifts a payload's result into the union. The type T decides which alternative is set, and an
// error passes through unchanged.
template <typename T>
Result<SubTaskOptions> wrap(Result<T> payload) {
    if (!payload)
        return std::unexpected(payload.error());
    return SubTaskOptions{std::move(*payload)};
}

}  // namespace

// These defaults apply on reading. A plainly constructed TranscribeOptions has an empty model and
// no output formats, so code that builds one itself must fill them in or start from here.
TranscribeOptions TranscribeOptions::reading_defaults() {
    TranscribeOptions o;
    o.model = default_transcribe_model();
    o.output_formats = default_output_formats();
    return o;
}

// Adds keys to an object that already holds "type"; it must not clear or replace it.
void TranscribeOptions::write_json_fields(utils::OrderedJson& out) const {
    out["model"] = model;
    out["language"] = language;
    if (prompt)
        out["prompt"] = *prompt;
    out["output_formats"] = output_formats;
}

Result<TranscribeOptions> TranscribeOptions::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct TranscribeOptions",
                          {"model", "language", "prompt", "output_formats"});
    // Starting from the defaults means a missing key keeps its value: {"type":"transcribe"} gives
    // the default model and formats, an empty language and no prompt.
    TranscribeOptions out = reading_defaults();
    r.defaulted("model", out.model, text);
    r.defaulted("language", out.language, text);
    r.optional("prompt", out.prompt, text);
    r.defaulted_list("output_formats", out.output_formats, text);
    return r.finish(std::move(out));
}

// Concurrency needs no line here, as its member initialiser already supplies 2.
RefineOptions RefineOptions::reading_defaults() {
    RefineOptions o;
    o.model = default_llm_model();
    return o;
}

void RefineOptions::write_json_fields(utils::OrderedJson& out) const {
    out["model"] = model;
    out["concurrency"] = concurrency;
}

Result<RefineOptions> RefineOptions::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(node, "struct RefineOptions", {"model", "concurrency"});
    RefineOptions out = reading_defaults();
    r.defaulted("model", out.model, text);
    r.defaulted("concurrency", out.concurrency, u64);
    return r.finish(std::move(out));
}

// The target language is left empty on purpose: it has no default, and from_json insists on the
// key.
TranslateOptions TranslateOptions::reading_defaults() {
    TranslateOptions o;
    o.model = default_llm_model();
    o.output_formats = default_output_formats();
    return o;
}

void TranslateOptions::write_json_fields(utils::OrderedJson& out) const {
    out["model"] = model;
    out["target_language"] = target_language;
    out["output_formats"] = output_formats;
}

Result<TranslateOptions> TranslateOptions::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct TranslateOptions",
                          {"model", "target_language", "output_formats"});
    TranslateOptions out = reading_defaults();
    r.defaulted("model", out.model, text);
    // The one field of this record without a fallback; a record lacking it fails to read instead
    // of getting a guessed language.
    r.required("target_language", out.target_language, text);
    r.defaulted_list("output_formats", out.output_formats, text);
    return r.finish(std::move(out));
}

TranscriptOptions TranscriptOptions::reading_defaults() {
    TranscriptOptions o;
    o.model = default_llm_model();
    // Transcripts have their own default formats, separate from the list that transcription and
    // translation share.
    o.output_formats = default_transcript_formats();
    return o;
}

void TranscriptOptions::write_json_fields(utils::OrderedJson& out) const {
    out["model"] = model;
    out["output_formats"] = output_formats;
    out["speaker_names"] = speaker_names;
    // Both branches are wrapped so that the conditional has a single JSON type and an absent
    // language becomes a JSON null. This differs from the prompt of TranscribeOptions, whose key
    // is left out.
    out["language"] = language ? utils::OrderedJson(*language) : utils::OrderedJson(nullptr);
}

Result<TranscriptOptions> TranscriptOptions::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct TranscriptOptions",
                          {"model", "output_formats", "speaker_names", "language"});
    TranscriptOptions out = reading_defaults();
    r.defaulted("model", out.model, text);
    r.defaulted_list("output_formats", out.output_formats, text);
    r.defaulted_list("speaker_names", out.speaker_names, text);
    r.optional("language", out.language, text);
    return r.finish(std::move(out));
}

std::string_view SubTaskOptions::tag() const {
    return kOptionTags[value.index()];
}

utils::OrderedJson SubTaskOptions::to_json() const {
    utils::OrderedJson out = json_object(12);
    // Set before the payload is visited so that the tag comes first in the ordered object. Refine
    // options with model "m" give {"type":"refine","model":"m","concurrency":2}.
    out["type"] = std::string(tag());
    // Each alternative must offer write_json_fields with this signature, or the visit does not
    // compile.
    std::visit([&out](const auto& payload) { payload.write_json_fields(out); }, value);
    return out;
}

std::string SubTaskOptions::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<SubTaskOptions> SubTaskOptions::from_json(const utils::JsonNode& node) {
    auto tag = utils::read_variant_tag(node, kOptionsRecord, "type", kOptionTags);
    if (!tag)
        return std::unexpected(tag.error());
    switch (*tag) {
        case 0:
            return wrap(TranscribeOptions::from_json(node));
        case 1:
            return wrap(RefineOptions::from_json(node));
        case 2:
            return wrap(TranscribeWithRefineOptions::from_json(node));
        case 3:
            return wrap(TranslateOptions::from_json(node));
        case 4:
            return wrap(TranscriptOptions::from_json(node));
        // Index 5, "burn_in". A new kind needs its own case above, otherwise its tag would be read
        // as burn-in options.
        default:
            return wrap(BurnInOptions::from_json(node));
    }
}

Result<SubTaskOptions> SubTaskOptions::from_json(const utils::Json& value) {
    return from_json(utils::JsonNode::from(value));
}

Result<SubTaskOptions> SubTaskOptions::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

}  // namespace tarnwick::commands::ai_subtitles
