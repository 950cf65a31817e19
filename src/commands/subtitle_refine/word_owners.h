#pragma once

// Which cue of an answer each of a chunk's first-pass words belongs to, the same way on both
// paths. The cues' texts, in order, are aligned with the words' first-pass text over the whole
// chunk, so each word goes to exactly one cue, the one whose text says it, whatever the cue
// claims: a word the model moved across a boundary goes with the text that says it. Where the
// cues claim their words (a range of word indices on the text path, times heard by ear on the
// audio path) only places what the alignment leaves open: which of two saying texts takes a
// phrase said twice, and the words no text says between two cues. Where two texts say at their
// boundary what was said once there (the same words, or a term one respells), the text that
// pairs them keeps them and the other loses them at its edge.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/folded_words.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint64_t kNoCue = std::numeric_limits<std::uint64_t>::max();

// Where each cue claims its words.
struct CuePlaces {
    // How far word k lies outside cue c's claim, 0 inside it (words on the text path, seconds
    // on the audio path).
    std::function<double(std::uint64_t c, std::uint64_t k)> distance;
    // How far outside its claim a word no text says may lie and still go to a cue.
    double slack = 0.0;
};

struct WordOwners {
    std::vector<std::uint64_t> owner;  // each word's cue, or kNoCue
    std::vector<bool> paired;          // the word is said by its cue's text
    // Whether each cue's text has tokens before its first paired one, and after its last
    // (words at that edge may be what the text writes there).
    std::vector<bool> loose_head;
    std::vector<bool> loose_tail;
    std::vector<bool> seen;  // the cue's text pairs some word
};

// `texts`: the cues' texts in order (a text that restates its neighbour's edge is cut here);
// `folded`: a whole fold of `words`.
WordOwners assign_words(const std::vector<std::string*>& texts,
                        const std::vector<SubtitleWord>& words, const FoldedWords& folded,
                        const TokenVocabulary& vocabulary, const CuePlaces& places);

// The text without the words it restates at its start (`restated`, normalised), or nothing
// when it does not start with them.
std::optional<std::string> without_leading(std::string_view text, std::u32string_view restated);

// A repair of a broken answer (a closing quote missing) can leave the JSON that followed
// inside a text: keys of the cue shapes and object braces are never speech. Asked only of a
// text with a quote.
bool holds_json_mark(std::string_view text);

// Every mark holds a quote, and most texts have none: that is looked for where the text is
// judged, and the marks only in a text that has one.
[[gnu::always_inline]] inline bool holds_json_syntax(std::string_view text) {
    return std::memchr(text.data(), '"', text.size()) != nullptr && holds_json_mark(text);
}

}  // namespace tarnwick::commands::subtitle_refine
