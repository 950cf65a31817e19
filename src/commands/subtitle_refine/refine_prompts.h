#pragma once

// The texts of word-indexed refinement and the compact form in which words travel in them.
// A word at index i becomes [i,"text",start,end] with times in hundredths of a second; every
// index is the word's position in the run's whole list, so the model answers in whole-list
// indices whichever text carried the words. No builder fails or keeps state.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// A language whose primary subtag is "en" in any letter case ("en", "EN", "en-US") selects the
// English texts; anything else (auto, "", zh, eng) the Chinese ones.
bool is_english_prompt_language(std::string_view language);

// Seconds to the hundredths written in the prompts: the product is rounded half away from
// zero, clamped to the int64 range; NaN gives 0.
std::int64_t prompt_centiseconds(double seconds);

// Compact JSON array of word arrays, the k-th word getting index first_index + k. Invalid
// UTF-8 in a word becomes U+FFFD. An empty run gives "[]".
std::string encode_words_for_prompt(std::span<const SubtitleWord> words, std::uint64_t first_index);

// The one-request prompt: glossary block (when there are entries), language constraint
// block, then the template for the language with all words from index 0.
std::string build_refinement_prompt(const std::vector<SubtitleWord>& words,
                                    const RefinementOptions& options);

// Instructions of a chunked run, English or Chinese by the language rule.
std::string refine_system_instruction(std::string_view language);

// All words of the run from index 0, fenced, under a line giving their count.
std::string build_words_block(const std::vector<SubtitleWord>& words);

// Asks for the inclusive index range start..end of the words already sent.
std::string build_chunk_range_prompt(std::uint64_t start, std::uint64_t end);

// A chunk that carries its own words: start..min(end, last index) are encoded, while the text
// states start and end as given and counts the words actually encoded. chunk_number counts
// from 1.
std::string build_standalone_chunk_prompt(std::uint64_t chunk_number, std::uint64_t start,
                                          std::uint64_t end,
                                          const std::vector<SubtitleWord>& words);

}  // namespace tarnwick::commands::subtitle_refine
