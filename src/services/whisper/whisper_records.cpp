/*
 * Turns the JSON body of a transcription answer into typed records, and turns segment and word
 * lists back into JSON arrays. Reading goes top down: read_whisper_verbose_json gives the body to
 * utils::read_json_text with read_response, which passes read_segment and read_word on for the
 * items of its two lists. Each reader first rejects repeated keys on its own node and then lets a
 * RecordReader fill the fields, so one bad item fails the whole answer. The helpers keep no state
 * between calls.
 */
#include "services/whisper/whisper_records.h"

#include <algorithm>
#include <cmath>

#include "utils/strict_json.h"

namespace tarnwick::services::whisper {

namespace {

using utils::JsonNode;
using utils::RecordReader;
namespace json_value = utils::json_value;

// The record reader only notices repeats of the keys it knows; the services' answers must
// not repeat any key at all.
Result<void> reject_repeated_keys(const JsonNode& node, std::string_view record) {
    // A node that is not an object passes here and is left to the record reader, which gets it
    // next.
    if (!node.is_object())
        return {};
    const JsonNode::Object& members = node.as_object();
    if (members.size() < 2)
        return {};
    // The views point into the node's own keys, so sorting moves no key text and leaves the
    // members in place. Only this node's direct members are compared; the listed segments and
    // words are checked by their own readers.
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const auto& member : members)
        names.emplace_back(member.first);
    std::sort(names.begin(), names.end());
    // Sorting puts equal keys side by side. Keys b, a, b become a, b, b and b is reported; with
    // several repeats the first in sorted order is named.
    const auto repeated = std::adjacent_find(names.begin(), names.end());
    if (repeated != names.end())
        return fail("duplicate field `" + std::string(*repeated) + "` in " + std::string(record));
    return {};
}

// These names appear in the error texts, as in "duplicate field `end` in struct WhisperSegment".
constexpr std::string_view kSegmentRecord = "struct WhisperSegment";
constexpr std::string_view kWordRecord = "struct WhisperWord";
constexpr std::string_view kResponseRecord = "struct WhisperVerboseJson";

Result<WhisperSegment> read_segment(const JsonNode& node) {
    if (auto ok = reject_repeated_keys(node, kSegmentRecord); !ok)
        return std::unexpected(ok.error());
    RecordReader reader(node, kSegmentRecord, {"start", "end", "text"});
    WhisperSegment segment;
    reader.required("start", segment.start, json_value::f64);
    reader.required("end", segment.end, json_value::f64);
    reader.required("text", segment.text, json_value::text);
    // The reads above are not checked one by one; finish gives either the filled record or the
    // error.
    return reader.finish(std::move(segment));
}

Result<WhisperWord> read_word(const JsonNode& node) {
    if (auto ok = reject_repeated_keys(node, kWordRecord); !ok)
        return std::unexpected(ok.error());
    RecordReader reader(node, kWordRecord, {"start", "end", "word", "text"});
    // "word" and "text" are two names for one field. They differ as keys, so the repeated-key
    // check lets the pair through and it has to be refused here.
    if (reader.ok() && reader.get("word") != nullptr && reader.get("text") != nullptr)
        reader.fail("duplicate field `word` in " + std::string(kWordRecord));
    WhisperWord word;
    reader.required("start", word.start, json_value::f64);
    reader.required("end", word.end, json_value::f64);
    // With neither key present the field is asked for as "word". Whichever name was used, the text
    // ends up in word.word.
    reader.required(reader.get("text") != nullptr ? "text" : "word", word.word, json_value::text);
    return reader.finish(std::move(word));
}

Result<WhisperVerboseJson> read_response(const JsonNode& node) {
    if (auto ok = reject_repeated_keys(node, kResponseRecord); !ok)
        return std::unexpected(ok.error());
    RecordReader reader(node, kResponseRecord, {"text", "segments", "words", "language"});
    WhisperVerboseJson response;
    reader.optional("text", response.text, json_value::text);
    reader.optional_record_list("segments", response.segments, kSegmentRecord, read_segment);
    reader.optional_record_list("words", response.words, kWordRecord, read_word);
    reader.optional("language", response.language, json_value::text);
    return reader.finish(std::move(response));
}

utils::Json time_value(double seconds) {
    // JSON has no notation for NaN or infinity, so such a time becomes null while 1.5 stays 1.5.
    if (!std::isfinite(seconds))
        return nullptr;
    return seconds;
}

}  // namespace

Result<WhisperVerboseJson> read_whisper_verbose_json(std::string_view body) {
    return utils::read_json_text(body, read_response);
}

utils::Json segments_to_json(const std::vector<WhisperSegment>& segments) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    utils::Json out = utils::Json::array();
    out.get_ref<utils::Json::array_t&>().reserve(segments.size());
    for (const WhisperSegment& s : segments) {
        out.push_back(utils::Json{
            {"end", time_value(s.end)}, {"start", time_value(s.start)}, {"text", s.text}});
    }
    return out;
}

utils::Json words_to_json(const std::vector<WhisperWord>& words) {
    utils::Json out = utils::Json::array();
    out.get_ref<utils::Json::array_t&>().reserve(words.size());
    for (const WhisperWord& w : words) {
        // The text goes out under "word" even when the service had sent it as "text".
        out.push_back(utils::Json{
            {"end", time_value(w.end)}, {"start", time_value(w.start)}, {"word", w.word}});
    }
    return out;
}

}  // namespace tarnwick::services::whisper
