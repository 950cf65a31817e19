/*
 * Lowers and trims ASCII by comparing bytes. The trimmers return views into the caller's text,
 * which must outlive them.
 */
#include "utils/ascii_text.h"

namespace tarnwick::utils {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

namespace {

std::string_view trim_of(std::string_view text, std::string_view blanks) {
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos)
        return {};
    // A character to keep exists here, so the backward search finds one too: " ab " gives 1 and 2,
    // length 2.
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

std::string_view trim_ascii_blanks(std::string_view text) {
    return trim_of(text, " \t");
}

std::string_view trim_ascii_space(std::string_view text) {
    return trim_of(text, " \t\r\n");
}

}  // namespace tarnwick::utils
