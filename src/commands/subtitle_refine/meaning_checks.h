#pragma once

// What a run the refiner wrote in place of another does to what was said, told by what its
// words are (word_classes.h): a negation dropped, added or swapped, another number, unit,
// currency or month, or a content word left out or replaced by an unlike one.

#include <cstddef>

#include "commands/subtitle_refine/token_alignment.h"

namespace tarnwick::commands::subtitle_refine {

// Whether tokens f..fi-1 of the first pass may say a negation in any spelling the recogniser
// writes ("cant", "nobody", "neither", 没有): taken widely, since a negation found here only
// lets the refined text say one.
bool may_say_negation(TokenRun first_pass, std::size_t f, std::size_t fi);

// Whether tokens r..ri-1 of the refined text, written in place of f..fi-1 of the first pass,
// say as many numbers as these do but not the same ones ("9:15" for "half past nine", "3°C"
// for "minus three degrees"): a value the speaker did not say, however alike it looks.
bool says_another_value(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                        std::size_t r, std::size_t ri);

// Whether tokens f..fi-1 of the first pass say minutes to an hour ("ten to three") that
// r..ri-1 of the refined text write as that clock time ("2:50"): the written time tells a
// time from a range ("ten to fifteen minutes").
bool says_time_to_the_hour(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                           std::size_t r, std::size_t ri);

// Whether tokens f..fi-1 of the first pass say one number in two halves ("forty nine ninety
// nine") that r..ri-1 of the refined text write as a price ("$49.99", "49.99").
bool says_price_in_halves(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                          std::size_t r, std::size_t ri);

// Whether the negations of tokens f..fi-1 of the first pass and of r..ri-1 of the refined
// text, written in their place, differ: one written where none was said (unless the first
// pass may say one in a spelling of its own, "cant", "nobody"), or one said and not written.
bool changes_negation(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                      std::size_t r, std::size_t ri);

// Whether tokens r..ri-1 of the refined text name a month, unit or currency that tokens f..fi-1
// of the first pass, in their place, do not ("July" as "June", "kilograms" as "pounds", "euros"
// as "$"), or a number of the same value with another unit or currency glued to it.
bool names_another_value(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                         std::size_t r, std::size_t ri);

// Whether tokens f..fi-1 of the first pass, written as nothing alike, hold a content word: no
// hesitation (a phrase said again is one), and no word of a closed class.
bool leaves_out_content(TokenRun first_pass, std::size_t f, std::size_t fi, TokenRun refined,
                        std::size_t r, std::size_t ri);

}  // namespace tarnwick::commands::subtitle_refine
