/*
 * Builds, serialises and checks the record that lets a batched translation pick up where it
 * stopped. A new record lays out contiguous line ranges and carries a digest of the cues and the
 * target language. Text read back is parsed field by field into the same structs, and belongs_to
 * then compares it with a freshly computed layout, the language and the digest before its batches
 * can be reused. Parsing alone proves only the shape of the record, so the two checks belong
 * together.
 */
#include "commands/ai_subtitles/store/translation_progress.h"

#include <fmt/format.h>

#include <openssl/evp.h>
#include <algorithm>
#include <array>
#include <utility>

#include "logger/log.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

// The order must follow the enumerators of BatchStatus, because batch_status_text uses the enum
// value as the index. Reading and writing share this table, so changing a text here makes records
// stored with the old text unreadable.
constexpr std::array<std::string_view, 3> kStatusTexts = {"pending", "success", "failed"};
constexpr utils::EnumNames kStatusNames{"enum BatchStatus", kStatusTexts};

// The outcome of the single reads is not looked at here; finish gives either the filled batch or
// the error.
Result<BatchResult> batch_from_json(const utils::JsonNode& node) {
    utils::RecordReader r(
        node, "struct BatchResult",
        {"batch_index", "start_line", "end_line", "translated_lines", "status", "error"});
    BatchResult b;
    r.required("batch_index", b.batch_index, utils::json_value::u64);
    r.required("start_line", b.start_line, utils::json_value::u64);
    r.required("end_line", b.end_line, utils::json_value::u64);
    r.defaulted_list("translated_lines", b.translated_lines, utils::json_value::text);
    r.required_enum("status", b.status, kStatusNames);
    r.optional("error", b.error, utils::json_value::text);
    return r.finish(std::move(b));
}

Result<TranslationProgress> progress_from_json(const utils::JsonNode& node) {
    utils::RecordReader r(
        node, "struct TranslationProgress",
        {"total_batches", "completed_batches", "last_completed_batch", "batch_results",
         "final_translations", "input_digest", "target_language"});
    TranslationProgress p;
    r.required("total_batches", p.total_batches, utils::json_value::u64);
    r.required("completed_batches", p.completed_batches, utils::json_value::u64);
    r.required("last_completed_batch", p.last_completed_batch, utils::json_value::i32);
    r.required_record_list("batch_results", p.batch_results, "struct BatchResult", batch_from_json);
    const utils::JsonNode* finals = r.get("final_translations");
    // An absent or null value leaves the optional unset, so to_json omits the key. An empty list
    // does set it and is written back as an empty list.
    if (finals != nullptr && !finals->is_null()) {
        std::vector<std::string> lines;
        r.required_list("final_translations", lines, utils::json_value::text);
        p.final_translations = std::move(lines);
    }
    r.optional("input_digest", p.input_digest, utils::json_value::text);
    r.optional("target_language", p.target_language, utils::json_value::text);
    return r.finish(std::move(p));
}

}  // namespace

std::string_view batch_status_text(BatchStatus status) {
    // The index is not checked, so the status must be one of the three enumerators.
    return kStatusTexts[static_cast<std::size_t>(status)];
}

TranslationProgress TranslationProgress::fresh(std::size_t segment_count, std::size_t chunk_size) {
    TranslationProgress p;
    // Leaves a record with no batches and avoids dividing by zero below.
    if (chunk_size == 0)
        return p;
    // Rounds up so a partial last batch counts: 60 segments in chunks of 25 give 84 / 25 = 3
    // batches, and 0 segments give none.
    p.total_batches = (segment_count + chunk_size - 1) / chunk_size;
    p.batch_results.reserve(p.total_batches);
    for (std::uint64_t i = 0; i < p.total_batches; ++i) {
        BatchResult b;
        b.batch_index = i;
        b.start_line = i * chunk_size;
        // The last batch stops at the segment count: with 60 segments and chunks of 25, batch 2
        // covers 50 up to 60, not 75.
        b.end_line = std::min<std::uint64_t>((i + 1) * chunk_size, segment_count);
        p.batch_results.push_back(std::move(b));
    }
    return p;
}

TranslationProgress TranslationProgress::fresh_for(
    const std::vector<segmentation::SubtitleSegment>& cues, std::string_view target_language,
    std::size_t chunk_size) {
    TranslationProgress p = fresh(cues.size(), chunk_size);
    p.input_digest = cues_digest(cues);
    p.target_language = std::string(target_language);
    return p;
}

utils::OrderedJson TranslationProgress::to_json() const {
    // Created as an array up front, so a record without batches still writes the list that
    // progress_from_json requires.
    utils::OrderedJson batches = utils::OrderedJson::array();
    for (const BatchResult& b : batch_results) {
        utils::OrderedJson entry = utils::OrderedJson::object();
        entry["batch_index"] = b.batch_index;
        entry["start_line"] = b.start_line;
        entry["end_line"] = b.end_line;
        entry["translated_lines"] = b.translated_lines;
        entry["status"] = batch_status_text(b.status);
        if (b.error)
            entry["error"] = *b.error;
        batches.push_back(std::move(entry));
    }
    utils::OrderedJson out = utils::OrderedJson::object();
    out["total_batches"] = total_batches;
    out["completed_batches"] = completed_batches;
    out["last_completed_batch"] = last_completed_batch;
    out["batch_results"] = std::move(batches);
    if (final_translations)
        out["final_translations"] = *final_translations;
    if (input_digest)
        out["input_digest"] = *input_digest;
    if (target_language)
        out["target_language"] = *target_language;
    return out;
}

std::string TranslationProgress::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<TranslationProgress> TranslationProgress::from_json_text(std::string_view text) {
    return utils::read_json_text(text, progress_from_json);
}

// Recomputes the layout and compares entry by entry. The counters completed_batches and
// last_completed_batch are not compared.
bool TranslationProgress::fits(std::size_t segment_count, std::size_t chunk_size) const {
    const TranslationProgress expected = fresh(segment_count, chunk_size);
    // The sizes must agree before the loop, which indexes both lists with the same i.
    if (total_batches != expected.total_batches ||
        batch_results.size() != expected.batch_results.size())
        return false;
    for (std::size_t i = 0; i < batch_results.size(); ++i) {
        const BatchResult& b = batch_results[i];
        const BatchResult& e = expected.batch_results[i];
        if (b.batch_index != e.batch_index || b.start_line != e.start_line ||
            b.end_line != e.end_line)
            return false;
        // Of 60 segments in chunks of 25, a successful last batch must hold 10 lines. Pending and
        // failed entries may hold any number.
        if (b.status == BatchStatus::Success &&
            b.translated_lines.size() != e.end_line - e.start_line)
            return false;
    }
    return true;
}

bool TranslationProgress::belongs_to(const std::vector<segmentation::SubtitleSegment>& cues,
                                     std::string_view target, std::size_t chunk_size) const {
    // The digest comes last, so the cues are hashed only when language and layout already match.
    // An unset optional equals no value, which rejects a record lacking either field.
    return target_language == target && fits(cues.size(), chunk_size) &&
           input_digest == cues_digest(cues);
}

std::string cues_digest(const std::vector<segmentation::SubtitleSegment>& cues) {
    // Each text carries its length, so no text can pass for the next cue's times.
    std::string bytes;
    // A cue with start 0, end 1500 and text Hi adds "0 1500 2:Hi" and a newline. Changing this
    // format changes the digests, so progress already stored would no longer match its input.
    for (const segmentation::SubtitleSegment& cue : cues)
        bytes += fmt::format("{} {} {}:{}\n", cue.start, cue.end, cue.text.size(), cue.text);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &length, EVP_sha256(), nullptr) != 1)
        return {};
    std::string hex;
    // Two digits per byte keep leading zeros, so byte 10 becomes 0a and the 32 bytes of SHA-256
    // give 64 characters.
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

bool is_translation_progress_record(std::string_view text) {
    return TranslationProgress::from_json_text(text).has_value();
}

}  // namespace tarnwick::commands::ai_subtitles
