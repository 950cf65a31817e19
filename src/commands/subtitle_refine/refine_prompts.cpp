/*
 * Renders word lists, glossary entries and index ranges into the texts sent to the model. Words
 * reach a text through append_words, which numbers them from a given first index, so a chunk sent
 * alone still carries whole-list indices. The one-request path picks a template by language,
 * splices the words in and then inserts the glossary. A chunked run either shares one words block
 * and sends ranges over it, or sends a chunk together with its own words.
 */
#include "commands/subtitle_refine/refine_prompts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "commands/subtitle_refine/refine_prompt_templates.h"
#include "utils/json_text.h"
#include "utils/utf8.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

using utils::append_json_string;

constexpr std::string_view kWordsPlaceholder = "{words}";
constexpr std::string_view kOpenFence = "```json\n";
constexpr std::string_view kCloseFence = "\n```";

// Most words are short; this keeps a 3-hour list to a handful of reallocations at worst.
constexpr std::size_t kBytesPerWordGuess = 32;

// Digits go through a stack buffer straight into the text, so a number costs no temporary string.
template <typename Int>
void append_integer(std::string& out, Int value) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out.append(buf, end);
}

// One word "Hi" from 0.5 to 1.25 seconds with first_index 40 comes out as [[40,"Hi",50,125]].
void append_words(std::string& out, std::span<const SubtitleWord> words,
                  std::uint64_t first_index) {
    // The 2 covers the outer brackets. The rest is only an estimate: longer words make the string
    // grow further.
    out.reserve(out.size() + 2 + words.size() * kBytesPerWordGuess);
    out.push_back('[');
    std::uint64_t index = first_index;
    for (const SubtitleWord& w : words) {
        // Compared with first_index, not 0: a list starting at 40 must not open with a comma.
        if (index != first_index)
            out.push_back(',');
        out.push_back('[');
        append_integer(out, index);
        out.push_back(',');
        // A word that is already valid is written directly; only a damaged one goes through the
        // repairing call.
        if (utils::is_valid_utf8(w.word))
            append_json_string(out, w.word);
        else
            append_json_string(out, utils::to_valid_utf8(w.word));
        out.push_back(',');
        append_integer(out, prompt_centiseconds(w.start));
        out.push_back(',');
        append_integer(out, prompt_centiseconds(w.end));
        out.push_back(']');
        ++index;
    }
    out.push_back(']');
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A missing glossary and an empty one both give an empty string, which build_refinement_prompt
// takes as nothing to insert.
std::string glossary_block(const std::optional<std::vector<GlossaryItem>>& glossary) {
    if (!glossary || glossary->empty())
        return {};
    std::string block(kGlossaryBlockHeader);
    bool first = true;
    for (const GlossaryItem& item : *glossary) {
        if (!first)
            block.push_back('\n');
        first = false;
        block.append("  - ");
        block.append(item.term);
        block.append(": ");
        block.append(item.translation);
        // Written with or without the mark, so an entry without it ends in a space.
        block.push_back(' ');
        if (item.keep_original)
            block.append(kKeepOriginalMark);
    }
    // Line breaks above go only between entries; this one keeps the last entry apart from the text
    // the block is inserted before.
    block.push_back('\n');
    return block;
}

}  // namespace

bool is_english_prompt_language(std::string_view language) {
    // The primary subtag decides: "en", "EN", "en-US", "en_GB" are all English.
    const std::string_view primary = language.substr(0, language.find_first_of("-_"));
    // The length test comes first, so an empty tag is never indexed, and "eng" fails on it.
    return primary.size() == 2 && (primary[0] == 'e' || primary[0] == 'E') &&
           (primary[1] == 'n' || primary[1] == 'N');
}

std::int64_t prompt_centiseconds(double seconds) {
    // Compared as doubles: casting an out-of-range value to int64 is undefined.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const double rounded = std::round(seconds * 100.0);
    // NaN has to leave here: it fails both range comparisons below and would reach the cast.
    // Infinities are caught by those comparisons.
    if (std::isnan(rounded))
        return 0;
    // The bound is 2^63 because the largest int64 has no exact double; with >=, 2^63 itself is
    // clamped too.
    if (rounded >= kTwoTo63)
        return std::numeric_limits<std::int64_t>::max();
    if (rounded <= -kTwoTo63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::string encode_words_for_prompt(std::span<const SubtitleWord> words,
                                    std::uint64_t first_index) {
    std::string out;
    append_words(out, words, first_index);
    return out;
}

std::string build_refinement_prompt(const std::vector<SubtitleWord>& words,
                                    const RefinementOptions& options) {
    const std::string_view tmpl = is_english_prompt_language(options.language)
                                      ? kEnglishRefineTemplate
                                      : kChineseRefineTemplate;
    // Each template holds the placeholder once; the words go in unsearched, so a word
    // "{words}" stays as it is.
    const std::size_t at = tmpl.find(kWordsPlaceholder);

    std::string text;
    text.reserve(kLanguageBlockHead.size() + options.language.size() + kLanguageBlockTail.size() +
                 tmpl.size() + words.size() * kBytesPerWordGuess);
    text.append(kLanguageBlockHead);
    text.append(options.language);
    text.append(kLanguageBlockTail);
    // The case needs its own branch: npos plus the placeholder's 7 characters wraps to 6, so the
    // code below would append the template twice, the second time without its first 6 characters.
    if (at == std::string_view::npos) {
        text.append(tmpl);
    } else {
        text.append(tmpl.substr(0, at));
        append_words(text, words, 0);
        text.append(tmpl.substr(at + kWordsPlaceholder.size()));
    }

    const std::string glossary = glossary_block(options.glossary);
    if (glossary.empty())
        return text;
    // The marker appears in no template, only possibly in the language text or a word.
    const std::size_t marker = text.find(kGlossaryMarker);
    // Without the marker the glossary goes to position 0, ahead of the language block.
    text.insert(marker == std::string::npos ? 0 : marker, glossary);
    return text;
}

std::string refine_system_instruction(std::string_view language) {
    return std::string(is_english_prompt_language(language) ? kEnglishRefineSystemInstruction
                                                            : kChineseRefineSystemInstruction);
}

// Ranges from build_chunk_range_prompt point into this list, so its numbering has to start at 0.
std::string build_words_block(const std::vector<SubtitleWord>& words) {
    std::string out = "Below is the full word-level transcription data (";
    append_integer(out, words.size());
    out.append(" words total):\n\n");
    out.append(kOpenFence);
    append_words(out, words, 0);
    out.append(kCloseFence);
    return out;
}

// The first pass inserts only digits, so the second cannot match anything the first one wrote.
std::string build_chunk_range_prompt(std::uint64_t start, std::uint64_t end) {
    std::string out(kChunkRangePromptTemplate);
    replace_all(out, "{start}", std::to_string(start));
    replace_all(out, "{end}", std::to_string(end));
    return out;
}

std::string build_standalone_chunk_prompt(std::uint64_t chunk_number, std::uint64_t start,
                                          std::uint64_t end,
                                          const std::vector<SubtitleWord>& words) {
    std::span<const SubtitleWord> chunk;
    // A start past the list or an end before start leaves the span empty, giving "[]" and a count
    // of 0. Passing this test also means the list is not empty, so size() - 1 cannot wrap.
    if (start < words.size() && end >= start) {
        // With 250 words, start 200 and end 299, last is 249 and 50 words are encoded, while the
        // text still says 200 to 299.
        const std::uint64_t last = std::min<std::uint64_t>(end, words.size() - 1);
        chunk = std::span<const SubtitleWord>(words).subspan(start, last - start + 1);
    }
    std::string out = "This is part ";
    append_integer(out, chunk_number);
    out.append(" of the word-level transcription data (index ");
    append_integer(out, start);
    out.append(" to ");
    append_integer(out, end);
    out.append(", ");
    append_integer(out, chunk.size());
    out.append(" words total):\n\n");
    out.append(kOpenFence);
    append_words(out, chunk, start);
    out.append(kCloseFence);
    out.append("\n\nProcess these words and return a JSON array.");
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
