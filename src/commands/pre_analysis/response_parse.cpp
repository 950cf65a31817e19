/*
 * Turns the model's answer into a PreAnalysisOutput and fails only when the text is not plain
 * JSON. Small lookups give nothing for a member that is missing or has the wrong type, and the
 * glossary, speaker and summary readers build on them by skipping entries or leaving fields empty.
 * An answer of {} therefore succeeds with the language "auto" and empty lists. Record ids are made
 * here and never taken from the model.
 */
#include "commands/pre_analysis/response_parse.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/pre_analysis/pre_analysis_config.h"
#include "logger/log.h"
#include "utils/debug_text.h"
#include "utils/json_text.h"
#include "utils/uuid.h"

namespace tarnwick::commands::pre_analysis {

namespace {

using utils::Json;

// The member `key` of an object; nullptr when absent or when `node` is no object.
const Json* member(const Json& node, std::string_view key) {
    // Lets callers pass list elements unchecked: a bare number inside the glossary array has no
    // members and is skipped.
    if (!node.is_object())
        return nullptr;
    const auto it = node.find(key);
    // The pointer leads into `node`, so it is valid only while the parsed root lives.
    return it == node.end() ? nullptr : &*it;
}

// An empty string counts as present; null or a number does not.
std::optional<std::string> string_member(const Json& node, std::string_view key) {
    const Json* value = member(node, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

const Json* array_member(const Json& node, std::string_view key) {
    const Json* value = member(node, key);
    return value != nullptr && value->is_array() ? value : nullptr;
}

// Entries without a text term and translation are dropped and the others keep their order: three
// entries, one lacking its translation, give two items. Repeated terms are not merged.
std::vector<GlossaryItem> read_glossary(const Json& root) {
    std::vector<GlossaryItem> items;
    const Json* list = array_member(root, "glossary");
    if (list == nullptr)
        return items;
    for (const Json& element : *list) {
        auto term = string_member(element, "term");
        auto translation = string_member(element, "translation");
        if (!term || !translation)
            continue;
        // Only a JSON true sets the flag; the string "true", the number 1 and a missing member all
        // give false.
        const Json* keep = member(element, "keep_original");
        // The values are matched to the struct's fields by position, so this order must follow the
        // declaration. Swapped texts would still compile.
        items.push_back(GlossaryItem{utils::new_uuid_v4(), std::move(*term),
                                     std::move(*translation),
                                     keep != nullptr && keep->is_boolean() && keep->get<bool>(),
                                     string_member(element, "notes")});
    }
    return items;
}

std::vector<SpeakerProfile> read_speakers(const Json& root) {
    std::vector<SpeakerProfile> speakers;
    const Json* list = array_member(root, "speakers");
    if (list == nullptr)
        return speakers;
    for (const Json& element : *list) {
        // The answer's "id" ends up in `speaker_id`. The record gets a new UUID, so two runs that
        // both report "Speaker 1" still give distinct records.
        auto label = string_member(element, "id");
        auto voice = string_member(element, "voice_description");
        if (!label || !voice)
            continue;
        speakers.push_back(SpeakerProfile{utils::new_uuid_v4(), std::move(*label),
                                          std::move(*voice), string_member(element, "role"),
                                          string_member(element, "gender"),
                                          string_member(element, "name")});
    }
    return speakers;
}

// Some("text") with the text quoted and escaped, or None.
std::string optional_debug(const std::optional<std::string>& value) {
    return utils::debug_optional(value,
                                 [](const std::string& v) { return utils::debug_quoted(v); });
}

// A summary whenever the member is there at all, even as null: its parts default one by one.
std::optional<ContentSummary> read_content_summary(const Json& root) {
    const Json* node = member(root, "content_summary");
    if (node == nullptr) {
        logger::debug(kLogTarget, "[Sub:Analyze] No content summary in response");
        return std::nullopt;
    }
    ContentSummary summary;
    summary.genre = string_member(*node, "genre");
    summary.topic = string_member(*node, "topic");
    summary.style = string_member(*node, "style");
    // A theme that is not text is passed over without losing the rest.
    if (const Json* themes = array_member(*node, "key_themes")) {
        for (const Json& theme : *themes) {
            if (theme.is_string())
                summary.key_themes.push_back(theme.get<std::string>());
        }
    }
    logger::info(kLogTarget,
                 fmt::format("[Sub:Analyze] Content summary: genre={}, topic={}, style={}, "
                             "themes={}",
                             optional_debug(summary.genre), optional_debug(summary.topic),
                             optional_debug(summary.style), summary.key_themes.size()));
    return summary;
}

}  // namespace

Result<PreAnalysisOutput> parse_pre_analysis_response(std::string_view text,
                                                      std::vector<std::uint64_t> chunk_indices) {
    // The JSON reader would pass over a byte order mark; the answer is taken as it stands.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(std::string(kAnswerNotJson));
    // With exceptions off, bad or empty text gives a discarded value instead of a throw. Words or
    // a code fence around the object make it bad text too.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded())
        return fail(std::string(kAnswerNotJson));

    PreAnalysisOutput out;
    // A missing language, or one that is not text, becomes "auto"; any other text is taken
    // unchecked.
    out.primary_language = string_member(root, "primary_language").value_or("auto");
    out.glossary = read_glossary(root);
    out.speakers = read_speakers(root);
    out.content_summary = read_content_summary(root);
    // The indices come from the caller, since the model is never asked which chunks it heard.
    out.analyzed_chunk_indices = std::move(chunk_indices);
    return out;
}

}  // namespace tarnwick::commands::pre_analysis
