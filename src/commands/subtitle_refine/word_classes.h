#pragma once

// What a token's letters are, as the hold needs to know it to tell a refinement from a change
// of meaning: a negation, a word of a closed class (articles, pronouns, prepositions,
// conjunctions, auxiliaries: words a tidied sentence may lose), or a word that names a value
// of its own (a month, a unit, a currency). Letters are a token's normalised letters (lower
// case, contractions written out); lists cover the languages the interface offers and that
// write words with spaces, and the Chinese characters of the same classes.

#include <string_view>

namespace tarnwick::commands::subtitle_refine {

// "not", "never", "nicht", "kein", "nunca", 不, 没 ... (a word holding 不 or 没 is one).
bool is_negation(std::u32string_view letters);

// A word a refinement may leave out without losing what was said: closed-class words and
// discourse words ("so", "well", "also"). Every other word, a number among them, is content.
bool is_function_word(std::u32string_view letters);

// A month, a unit or a currency, as its own value: 0 for none, else an id that is equal for
// two spellings of the same one ("july", "juli", "julio" and "jul" are one month).
int value_word(std::u32string_view letters);

enum class ValueKind { none, month, unit, currency };
ValueKind value_kind(int value);

// Whether a word written as `written` (a value_word id) names what one said as `said` does:
// the same one, or a scale written for degrees said without one ("minus three degrees" as
// "-3°C").
bool names_the_same_value(int said, int written);

// Whether `written` is a short form of `said`: its letters, in order, starting with the same
// one ("Dr" for "doctor", "km" for "kilometers"); one letter only where `after_number` ("3.7 V").
bool abbreviates(std::u32string_view said, std::u32string_view written, bool after_number);

}  // namespace tarnwick::commands::subtitle_refine
