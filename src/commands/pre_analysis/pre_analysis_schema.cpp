/*
 * Builds the schema that tells Gemini what shape the answer should take. Three helpers make leaf,
 * object and list nodes; the glossary entry, speaker and summary are put together first and then
 * moved into the root object. What is marked as required here is a request to the model, and the
 * answer reader copes with less.
 */
#include "commands/pre_analysis/pre_analysis_schema.h"

#include <initializer_list>
#include <string_view>

namespace tarnwick::commands::pre_analysis {

namespace {

using utils::Json;

Json typed(std::string_view type) {
    return Json{{"type", type}};
}

// `required` is written out as given and is not compared with `properties`, so each name has to be
// spelled the same in both.
Json object_node(Json properties, std::initializer_list<std::string_view> required) {
    Json names = Json::array();
    for (std::string_view name : required)
        names.push_back(name);
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", names}};
}

Json array_of(Json items) {
    return Json{{"type", "array"}, {"items", std::move(items)}};
}

}  // namespace

Json build_pre_analysis_schema() {
    // The nested braces become a JSON object because each inner pair starts with a string. `notes`
    // is not required, and the reader leaves it empty when absent.
    Json glossary_item = object_node({{"term", typed("string")},
                                      {"translation", typed("string")},
                                      {"keep_original", typed("boolean")},
                                      {"notes", typed("string")}},
                                     {"term", "translation", "keep_original"});
    // This `id` is the model's label, such as "Speaker 1"; the record's own id is made by the
    // reader.
    Json speaker = object_node({{"id", typed("string")},
                                {"voice_description", typed("string")},
                                {"role", typed("string")},
                                {"gender", typed("string")},
                                {"name", typed("string")}},
                               {"id", "voice_description"});
    Json content_summary = object_node({{"genre", typed("string")},
                                        {"topic", typed("string")},
                                        {"style", typed("string")},
                                        {"key_themes", array_of(typed("string"))}},
                                       {"genre", "topic", "style", "key_themes"});
    // Built on its own because it carries a description besides its type.
    Json primary_language = typed("string");
    primary_language["description"] = "ISO 639-1 language code";

    return object_node({{"primary_language", std::move(primary_language)},
                        {"glossary", array_of(std::move(glossary_item))},
                        {"speakers", array_of(std::move(speaker))},
                        {"content_summary", std::move(content_summary)}},
                       {"primary_language", "glossary", "speakers", "content_summary"});
}

}  // namespace tarnwick::commands::pre_analysis
