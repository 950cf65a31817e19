#pragma once

// Whether a run the refiner wrote in place of another respells it: the same letters, a
// glossary term, or a run of about its weight that looks or sounds alike. Alike is told by the
// edit distance of the letters (Myers' bit-parallel form, a column of the table a machine word),
// by the consonants they sound as (a small phonetic key: "sequel light" and "SQLite" both
// "sklt"), and for Han characters by the syllables ICU's transliterator reads them as.

#include <cstddef>
#include <cstdint>

#include "commands/subtitle_refine/token_alignment.h"

namespace tarnwick::commands::subtitle_refine {

// Whether tokens a0..a1-1 of `a` spell what tokens b0..b1-1 of `b` do, letter for letter.
bool same_letters(TokenRun a, std::size_t a0, std::size_t a1, TokenRun b, std::size_t b0,
                  std::size_t b1);

// Whether tokens f..fi-1 of the first pass (weighing `lost`) are respelt in place by tokens
// r..ri-1 of the refined text (weighing `wrote`): a glossary term, or a run of about the same
// weight that resembles them. (A unit's symbol reads as its name does after a number.)
bool respelt(TokenRun first_pass, std::size_t f, std::size_t fi, std::uint64_t lost,
             TokenRun refined, std::size_t r, std::size_t ri, std::uint64_t wrote);

}  // namespace tarnwick::commands::subtitle_refine
