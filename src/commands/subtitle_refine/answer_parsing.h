#pragma once

// Turning a model's text-path answer into timed cues. Answers come wrapped in Markdown fences,
// with a comma before a closing bracket, with a remark after the array, or cut off at the
// output-token limit; these operations take the JSON out, clean it, repair a cut-off array and
// map the word-indexed cues back onto the word list.
//
// "Reads as a JSON array" below means what the cue reader accepts: utils::parse_json_node
// takes the whole text as one value (JSON white space, i.e. blank, tab, LF and CR, around it;
// like every nlohmann reader it also stops at a NUL byte outside a string) and that value is
// an array. White space everywhere else is the Unicode White_Space set.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

// The text between the first and the second "```" (or after the only one), without a leading
// lower-case "json" tag, trimmed; the trimmed answer when it has no fence.
std::string extract_json_from_response(std::string_view answer);

// Drops every comma outside string literals that is followed by white space and then "]" or
// "}"; the white space and the bracket stay. One left-to-right pass.
std::string cleanup_json_trailing_commas(std::string_view text);

// A repaired form of a text that does not read as a JSON array, or nothing:
//   1. text ending in "]]" (white space allowed between): the text before the last "]";
//   2. the text up to its last "}" closed by "]", when that reads as an array;
//   3. the longest prefix ending at a "]" at byte position 10 or later that reads as an array.
std::optional<std::string> try_fix_truncated_json(std::string_view text);

// An answer that read as an empty array (AnswerFault::empty).
inline constexpr std::string_view kEmptyCueArray = "Empty segments array";
// An answer that read, but whose cues too often do not say what their words say
// (AnswerFault::unfaithful).
inline constexpr std::string_view kUnfaithfulAnswer =
    "Too many cues do not match the words they claim";
// The same where the cues wrote other words than those said, as an answer partly in another
// language does (HeldCues::replaced_answer); it starts as kUnfaithfulAnswer does.
inline constexpr std::string_view kForeignAnswer =
    "Too many cues do not match the words they claim: they say other words, or in another "
    "language";

// Reads a chunk answer into the cues whose word range lies inside first_word..last_word:
// extract, clean, read (repairing once if needed, and as a last resort taking the answer's
// first JSON value leniently, so prose around the array does no harm). An answer counted
// from 1 is shifted back: its first index is first_word + 1 and either its last is
// last_word + 1 or (with `words`, the run's word list) its first cue's text reads as the
// words one before its range (so an answer cut short is still seen). Fails
// (ErrorKind::bad_answer) with "Failed to parse and fix JSON: ...", "Failed to parse even
// after fix: ..." or "Empty segments array"; the texts never quote the answer.
Result<std::vector<WordIndexedSegment>> read_chunk_cues(
    std::string_view answer, std::uint64_t first_word, std::uint64_t last_word,
    const std::vector<SubtitleWord>* words = nullptr,
    const TokenVocabulary& vocabulary = english_vocabulary());

struct ChunkParse {
    std::vector<SubtitleSegment> segments;
    std::optional<std::uint64_t> last_word_end;  // the last word a kept cue of the answer claims
    std::uint64_t restored_words = 0;            // written from the first pass for failing cues
    std::uint64_t filled_words = 0;              // claimed by no cue, written from the first pass
};

// Reads a chunk answer (read_chunk_cues) and holds its cues to the words
// (hold_indexed_cues): every word of first_word..last_word is written once, in order. An
// answer whose cues too often fail fails with kUnfaithfulAnswer (ErrorKind::bad_answer), or
// kForeignAnswer when they wrote other words in place of those said: nothing of a refused
// answer is written. `words` is the whole word list of the run.
Result<ChunkParse> parse_chunk_response(std::string_view answer,
                                        const std::vector<SubtitleWord>& words,
                                        std::uint64_t first_word, std::uint64_t last_word,
                                        const TokenVocabulary& vocabulary = english_vocabulary());
// The same for a range that starts at the first word.
Result<ChunkParse> parse_chunk_response(std::string_view answer,
                                        const std::vector<SubtitleWord>& words,
                                        std::uint64_t expected_last_word);

}  // namespace tarnwick::commands::subtitle_refine
