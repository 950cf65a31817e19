#pragma once

// Repair of almost-JSON as language models write it: prose or a fence around the value, a
// cut-off end, missing commas, single quotes, unquoted keys, raw control characters and bad
// escapes in strings, unescaped inner quotes, Python and JavaScript literals (True, None,
// NaN, undefined), loose numbers (+1, .5, 05), comments, extra closing brackets. The result
// is strict JSON text of the same value, never restructured; one pass, bounded nesting.
//
// The rules, where a model's text is ambiguous:
// - The value is the first "[" or "{" of the text up to where it closes; anything before or
//   after it is ignored. A text without either has no value (a bare scalar is not looked for).
// - A cut: the outermost container keeps the items that were whole before the text ended and
//   is closed. Everything still open inside it is dropped, with its key and comma: a cut cue
//   is dropped whole, and so is a cut member of a top-level object ({"a":1,"b":[1,2 gives
//   {"a":1}), since half a value would pass for a whole one. A number or word that runs to the
//   end of the text counts as cut (12 may be the start of 123).
// - Commas are written where items meet: missing ones are added, trailing and doubled ones
//   vanish.
// - A quote ends its string only when followed, after white space, by the end of the text, one
//   of , } ] a quote or a comment, or ':' after a key; any other quote is part of the text.
// - Bare keys are letters, digits, '_', '$' and non-ASCII text. Bare values must be literals:
//   true/True, false/False, and null/None/NaN/Infinity/undefined as null (NaN and Infinity
//   may carry a sign).
// - A bad escape such as \q keeps its backslash as text (\\q); \' is a quote.
// - Numbers valid in JSON are written as given; loose ones are normalised (+1 -> 1, .5 -> 0.5,
//   05 -> 5, 1. -> 1.0); one beyond a double's range becomes null.
// - A closer closes the nearest open container of its kind and those inside it ([{"a":1]
//   gives [{"a":1}]); one that matches nothing open is skipped.
// - Output is compact; strings are re-escaped by JSON's rules, non-ASCII kept as UTF-8,
//   invalid UTF-8 replaced by U+FFFD, lone surrogate escapes too.
// Everything else fails: an unknown bare value, a key without ':' or value, a malformed
// number, a stray character, nesting deeper than kMaxJsonDepth (128) levels.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::utils {

// The repaired JSON text, or a description of why nothing could be repaired ("no JSON value
// found", "nesting deeper than 128 levels", "unexpected '@' at byte 3", ...). Linear in the
// text's length. Never throws.
Result<std::string> repair_lenient_json(std::string_view text);

}  // namespace tarnwick::utils
