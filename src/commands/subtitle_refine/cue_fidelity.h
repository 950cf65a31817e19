#pragma once

// Holding a refined cue to the words it claims. A refinement may fix punctuation, casing,
// misheard words, numbers and glossary terms, and drop hesitations, but it must say what was
// said: a cue that is blank, cut to a part, in another language or script, or restates a
// neighbour's words gets its words back from the first pass. The cue's text and its words'
// first-pass text are compared as token sequences (cue_tokens.h: numbers, contractions, width
// and case already made alike), aligned word by word: tokens the alignment pairs are kept; a
// run between two kept ones (or the cue's ends) that the refiner wrote differently is a
// respelling when it is about as long as what it replaces (a misheard run fixed, a term
// transliterated, a CJK run written in Latin letters), and otherwise a loss on one side and an
// addition on the other. What was said is judged by what the words are (word_classes.h), the
// same way on both paths: a cue fails where it drops, adds or swaps a negation, writes another
// number, unit, currency or month, or leaves out a content word or replaces it with an unlike
// one; hesitations, a phrase said again and words of closed classes may go. A failing cue is
// written whole from the first pass, a holding one whole as the model wrote it: words are never
// spliced into the model's text. A text holding JSON syntax (left by the repair of a broken
// answer) never holds its words.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/cue_tokens.h"
#include "commands/subtitle_refine/refine_types.h"

namespace tarnwick::commands::subtitle_refine {

// The thresholds, from the table of real refinements and broken answers in the hold's tests
// (weights are letters, a CJK character two, a number three; hesitations count for nothing).
// They tell another language or a restated neighbour from a refinement; what a cue may lose
// is told by its words' classes first.
//
// A cue keeps at least this share of its first pass's weight, paired or respelt in place (the
// closed-class words it left out counted as kept).
// Real refinements keep 0.85-1.0 (a clause tidied: "I am not sure that it will work" to "I'm
// not sure it'll work" keeps 0.87); a cue cut to its half keeps 0.4-0.55.
inline constexpr double kCueKeptThreshold = 0.7;
// At most this share of the cue's own weight is text with nothing of the first pass against
// it. A word or two added for sense stays under 0.25; a neighbour's sentence restated at 0.45
// and more.
inline constexpr double kCueAddedThreshold = 0.4;
// A cue pairs at least this share of its first pass exactly, unless it has few words: a short
// cue may be respelt whole ("sequel light" to "SQLite"), a sentence never ("the meeting starts
// at nine" in German pairs nothing). Real refinements of dense talks pair 0.5 and more.
inline constexpr double kCueAnchoredThreshold = 0.25;
inline constexpr std::uint32_t kShortCueTokens = 3;
// A run respelt in place is within this factor of the weight it replaces.
inline constexpr double kRespeltWeightFactor = 3.0;
// An answer pairing less than this share of all its words' weight is in another language or
// script throughout (a translation pairs 0.0-0.1, names and numbers aside), and none of its
// cues holds; real refinements pair 0.6 and more, a dense talk edited in every sentence 0.55.
inline constexpr double kAnswerAnchoredThreshold = 0.3;
// An answer whose failing cues hold more than this share of the words its cues claim is a
// failed attempt, not a refinement (dropped repeats cost nothing: their words are written).
inline constexpr double kFailedAttemptShare = 0.5;
// An answer whose failing cues replaced more than this share of the words its cues claim with
// unlike words is a failed attempt too: one sentence in four written in another language
// replaces a quarter, held up cue by cue though it is by the names and numbers it keeps. Good
// refinements replace none (a cue they fail keeps most of its words).
inline constexpr double kReplacedAnswerShare = 0.2;

// The letters, digits and marks of a text, lower-cased (full mapping, root locale).
std::u32string normalised_letters(std::string_view text);

struct CueFidelity {
    double kept = 1.0;      // share of the first pass's weight paired or respelt in place
    double added = 0.0;     // share of the refined text's weight with nothing against it
    double anchored = 1.0;  // share of the first pass's weight paired exactly
    bool holds = true;      // within every threshold above
};

CueFidelity cue_fidelity(const CueTokens& refined, const CueTokens& first_pass);
// English numbers, no glossary: for tests and tools.
CueFidelity cue_fidelity(std::string_view refined, std::string_view first_pass);

// The pairs (index in `a`, index in `b`) of a longest common subsequence of the tokens' keys,
// in order, as the hold aligns a text with its words: for tests and tools.
std::vector<std::pair<std::uint32_t, std::uint32_t>> aligned_tokens(const CueTokens& a,
                                                                    const CueTokens& b);

// What holding an answer's cues to the words came to.
struct HeldCues {
    std::vector<SubtitleSegment> cues;  // in word order
    std::uint64_t claimed_words = 0;    // words the answer's cues claimed
    std::uint64_t restored_words = 0;   // of them, written from the first pass instead
    std::uint64_t filled_words = 0;     // words no cue claimed, written from the first pass
    std::uint64_t dropped_cues = 0;     // cues that claimed no word not already written
    std::uint64_t retimed_cues = 0;     // kept cues whose times moved to their words
    // Of the restored words, those of cues whose text put other words in their place (another
    // language, a different sentence), or of an answer in another language throughout.
    std::uint64_t replaced_words = 0;

    // Too much of the answer had to be replaced for it to count as a refinement.
    bool failed_attempt() const;
    // The answer wrote too many words other than those said: failed, and why.
    bool replaced_answer() const;
};

// Text path. `cues` name word ranges inside first..last of `words`. Each index is claimed
// once: ranges are taken in order of their first word; a cue whose range starts inside one
// already claimed loses those words (and their text when it starts with them), a cue wholly
// inside is dropped. The cues' texts, in order, are then aligned with the chunk's words as a
// whole (word_owners.h): a word goes to the cue whose text says it, across a boundary too, and
// the ranges place the words no text says. Each cue is timed from the words it was given; a
// failing one, and every run of words no cue was given, is written from the first pass.
HeldCues hold_indexed_cues(std::vector<WordIndexedSegment> cues,
                           const std::vector<SubtitleWord>& words, std::uint64_t first,
                           std::uint64_t last,
                           const TokenVocabulary& vocabulary = english_vocabulary());

// Audio path. `cues` are timed by ear over `words` (the chunk's own first-pass words, in time
// order). Nothing before `kept_from` belongs to this chunk (the previous one wrote it): cues ending
// there are dropped, cues crossing it start there. The cues' texts, in time order, are aligned with
// the words' first-pass text, so each word goes to exactly one cue whatever the cues' times say
// (they place only the words the alignment leaves between two cues, and not those that one of the
// two respells at its edge: they are its; word_owners.h, as on the text path). A phrase said twice
// pairs where the cue's times hold it; a phrase begun again ("they were going to they were going
// to cancel it") that a text says once goes whole, both sayings, to that text's cue; a cue that
// starts by restating the words its neighbour respells or says at its edge keeps only the rest of
// its text, and one that ends so loses them. A word of a closed class a cue leaves out at its
// edge, within its own times, goes with it. Each cue is then held to the words it was
// given, and to the words its own times hold that no text says (a text cut to a part claims more
// than it says; those words are written from the first pass even when the cue holds). A number said
// over several words is one token: the words it spans go with it. A cue given no word is dropped; a
// failing cue's words, and words no cue was given, come from the first pass. A kept cue keeps its
// times as far as they hold its words and leave its neighbours' alone.
HeldCues hold_timed_cues(std::vector<SubtitleSegment> cues, const std::vector<SubtitleWord>& words,
                         double kept_from,
                         const TokenVocabulary& vocabulary = english_vocabulary());

// Whether an answer whose first cue names `first_word + 1` counts words from 1: its first
// cue's text reads more like the words one before its range than like its range.
bool reads_one_word_early(std::string_view first_cue_text, const std::vector<SubtitleWord>& words,
                          std::uint64_t start, std::uint64_t end,
                          const TokenVocabulary& vocabulary = english_vocabulary());

}  // namespace tarnwick::commands::subtitle_refine
