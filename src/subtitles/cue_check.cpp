/*
 * Rebuilds a text line by line, taking out CR before the blank test, so a line holding just a CR
 * is dropped while kept lines retain their spaces.
 */
#include "subtitles/cue_check.h"

#include "language_utils/char_classes.h"

namespace tarnwick::subtitles {

std::string clean_cue_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find('\n', from);
        if (to == std::string_view::npos)
            to = text.size();
        std::string line;
        for (const char c : text.substr(from, to - from)) {
            if (c != '\r')
                line.push_back(c);
        }
        if (!language_utils::trim_unicode_whitespace(line).empty()) {
            // Line feeds go only between kept lines: "\nA\r\n\nB\n" becomes "A\nB".
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        from = to + 1;
    }
    return out;
}

}  // namespace tarnwick::subtitles
