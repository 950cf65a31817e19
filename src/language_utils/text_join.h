#pragma once

// The spacing rule that runs text fragments together into one line: transcripts, the model's
// answers and words joined into subtitle text all use it.

#include <string>
#include <string_view>

namespace tarnwick::language_utils {

// Appends the fragment, with one space before it unless the characters on either side of the
// join (white space skipped) are punctuation that attaches, an opening bracket or quote, or two
// characters of scripts written without spaces. The fragment goes in unchanged, and white space
// already at the end of the buffer stays.
void append_text_fragment(std::string& buffer, std::string_view fragment);

}  // namespace tarnwick::language_utils
