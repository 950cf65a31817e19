/*
 * Converts the pre-analysis records from and to JSON, and glossary items from a database row. JSON
 * reading goes through a RecordReader: each field is handed over with its target and converter,
 * and `finish` yields either the filled record or an error, so the steps between need no checks.
 * Larger records read nested ones by passing the smaller type's from_json as a callback. The
 * prompt functions at the end go the other way and build their text from to_json.
 */
#include "commands/pre_analysis/pre_analysis_records.h"

#include "database/value.h"

namespace tarnwick::commands::pre_analysis {

using utils::json_object;

namespace {

// Works for any record with a to_json and keeps the order of `items`; an empty list gives "[]".
template <typename T>
std::string indented_list(const std::vector<T>& items) {
    utils::OrderedJson out = utils::OrderedJson::array();
    for (const auto& item : items)
        out.push_back(item.to_json());
    return out.dump(2, ' ', false, utils::OrderedJson::error_handler_t::replace);
}

}  // namespace

// Keys are written in the order they are set here, so moving a line changes the prompt text.
utils::OrderedJson GlossaryItem::to_json() const {
    utils::OrderedJson out = json_object(5);
    out["id"] = id;
    out["term"] = term;
    out["translation"] = translation;
    out["keep_original"] = keep_original;
    if (notes)
        out["notes"] = *notes;
    return out;
}

Result<GlossaryItem> GlossaryItem::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    // The list names the same keys as the calls below; keep both in step when a field is added.
    utils::RecordReader r(node, "struct GlossaryItem",
                          {"id", "term", "translation", "keep_original", "notes"});
    GlossaryItem out;
    r.required("id", out.id, text);
    r.required("term", out.term, text);
    r.required("translation", out.translation, text);
    r.required("keep_original", out.keep_original, boolean);
    r.optional("notes", out.notes, text);
    return r.finish(std::move(out));
}

// The first column that cannot be read ends the call with its error. The fields are filled only
// after all four reads have worked, so a half-filled item never gets out.
Result<GlossaryItem> GlossaryItem::from_row(const database::Row& row) {
    GlossaryItem out;
    auto id = row.get<std::string>("id");
    if (!id)
        return std::unexpected(id.error());
    auto term = row.get<std::string>("term");
    if (!term)
        return std::unexpected(term.error());
    auto translation = row.get<std::string>("translation");
    if (!translation)
        return std::unexpected(translation.error());
    auto keep_original = row.get<bool>("keep_original");
    if (!keep_original)
        return std::unexpected(keep_original.error());
    out.id = std::move(*id);
    out.term = std::move(*term);
    out.translation = std::move(*translation);
    out.keep_original = *keep_original;
    return out;
}

// Both identifiers are written: `id` belongs to the record, while `speaker_id` is the label the
// model gave.
utils::OrderedJson SpeakerProfile::to_json() const {
    utils::OrderedJson out = json_object(6);
    out["id"] = id;
    out["speaker_id"] = speaker_id;
    out["voice_description"] = voice_description;
    if (role)
        out["role"] = *role;
    if (gender)
        out["gender"] = *gender;
    if (name)
        out["name"] = *name;
    return out;
}

// This reads the stored form, where the label sits under "speaker_id". The model's own answer has
// it under "id" and no "speaker_id" at all, so it cannot be read here and goes through
// parse_pre_analysis_response.
Result<SpeakerProfile> SpeakerProfile::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct SpeakerProfile",
                          {"id", "speaker_id", "voice_description", "role", "gender", "name"});
    SpeakerProfile out;
    r.required("id", out.id, text);
    r.required("speaker_id", out.speaker_id, text);
    r.required("voice_description", out.voice_description, text);
    r.optional("role", out.role, text);
    r.optional("gender", out.gender, text);
    r.optional("name", out.name, text);
    return r.finish(std::move(out));
}

// The three texts may be missing, but the theme list is required.
Result<ContentSummary> ContentSummary::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct ContentSummary", {"genre", "topic", "style", "key_themes"});
    ContentSummary out;
    r.optional("genre", out.genre, text);
    r.optional("topic", out.topic, text);
    r.optional("style", out.style, text);
    r.required_list("key_themes", out.key_themes, text);
    return r.finish(std::move(out));
}

// Stricter than the reader of model answers: a missing language is an error here and does not
// become "auto", and an incomplete glossary entry is not skipped.
Result<PreAnalysisOutput> PreAnalysisOutput::from_json(const utils::JsonNode& node) {
    using namespace utils::json_value;
    utils::RecordReader r(
        node, "struct PreAnalysisOutput",
        {"glossary", "speakers", "primary_language", "analyzed_chunk_indices", "content_summary"});
    PreAnalysisOutput out;
    r.required_record_list("glossary", out.glossary, "struct GlossaryItem",
                           [](const utils::JsonNode& n) { return GlossaryItem::from_json(n); });
    r.required_record_list("speakers", out.speakers, "struct SpeakerProfile",
                           [](const utils::JsonNode& n) { return SpeakerProfile::from_json(n); });
    r.required("primary_language", out.primary_language, text);
    r.required_list("analyzed_chunk_indices", out.analyzed_chunk_indices, u64);
    r.optional_record("content_summary", out.content_summary, "struct ContentSummary",
                      [](const utils::JsonNode& n) { return ContentSummary::from_json(n); });
    return r.finish(std::move(out));
}

// Text that is not JSON and JSON that does not fit the record both come back as an error in the
// Result.
Result<PreAnalysisOutput> PreAnalysisOutput::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

// Without the member the result is simply empty; callers have to check the optional before they
// look for speakers.
Result<TWROutput> TWROutput::from_json(const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct TWROutput", {"pre_analysis_output"});
    TWROutput out;
    r.optional_record("pre_analysis_output", out.pre_analysis_output, "struct PreAnalysisOutput",
                      [](const utils::JsonNode& n) { return PreAnalysisOutput::from_json(n); });
    return r.finish(std::move(out));
}

Result<TWROutput> TWROutput::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

// Each entry includes the record's `id` as well as the term, so the prompt shows it too.
std::string glossary_prompt_json(const std::vector<GlossaryItem>& items) {
    return indented_list(items);
}

std::string speakers_prompt_json(const std::vector<SpeakerProfile>& speakers) {
    return indented_list(speakers);
}

}  // namespace tarnwick::commands::pre_analysis
