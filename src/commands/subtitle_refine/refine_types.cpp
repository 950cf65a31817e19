/*
 * Turns the model's JSON answer into word-indexed cues and builds the vocabulary from a run's
 * language and glossary. The array parser hands from_json to the record reader as the way to read
 * one element.
 */
#include "commands/subtitle_refine/refine_types.h"

#include <utility>

namespace tarnwick::commands::subtitle_refine {

Result<WordIndexedSegment> WordIndexedSegment::from_json(const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct WordIndexedSegment", {"word_start", "word_end", "text"});
    WordIndexedSegment s;
    // These calls return nothing that is checked here; the outcome is taken from finish, which
    // receives the filled record.
    r.required("word_start", s.word_start, utils::json_value::u64);
    r.required("word_end", s.word_end, utils::json_value::u64);
    r.required("text", s.text, utils::json_value::text);
    return r.finish(std::move(s));
}

Result<std::vector<WordIndexedSegment>> parse_word_indexed_segments(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& node) {
        return utils::read_record_array<WordIndexedSegment>(node, "struct WordIndexedSegment",
                                                            WordIndexedSegment::from_json);
    });
}

std::shared_ptr<const TokenVocabulary> vocabulary_for(std::string_view language,
                                                      const std::vector<GlossaryItem>& glossary) {
    std::vector<std::string> terms;
    // Two strings per entry: 3 entries reserve 6. An empty glossary still yields a vocabulary,
    // built from the language alone.
    terms.reserve(glossary.size() * 2);
    for (const GlossaryItem& item : glossary) {
        terms.push_back(item.term);
        terms.push_back(item.translation);
    }
    return std::make_shared<const TokenVocabulary>(language, terms);
}

}  // namespace tarnwick::commands::subtitle_refine
