#include "segmentation/balanced_lines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "language_utils/char_classes.h"

namespace tarnwick::segmentation {

namespace {

using language_utils::decode_char_at;
using language_utils::is_word_like_char;
using language_utils::text_weight;
using services::whisper::WhisperWord;

// Penalties in units of a whole line's weight squared: a line ending on a function word or
// shown too briefly costs as much as lines a full line apart in weight.
constexpr double kFunctionWordEnd = 1.0;
constexpr double kOneWordLine = 2.0;
constexpr double kBriefLine = 1.0;
// Beyond this many words the split is the greedy one (the search is quadratic).
constexpr std::size_t kMostWordsBalanced = 400;

constexpr std::array<std::string_view, 80> kFunctionWords = {
    // English
    "a",
    "an",
    "the",
    "of",
    "to",
    "in",
    "on",
    "at",
    "by",
    "for",
    "from",
    "with",
    "into",
    "onto",
    "about",
    "as",
    "and",
    "or",
    "but",
    "nor",
    "than",
    "my",
    "your",
    "our",
    "their",
    // German
    "der",
    "die",
    "das",
    "den",
    "dem",
    "des",
    "ein",
    "eine",
    "einen",
    "einem",
    "einer",
    "zu",
    "von",
    "mit",
    "und",
    "im",
    "am",
    // French
    "le",
    "la",
    "les",
    "un",
    "une",
    "du",
    "de",
    "au",
    "aux",
    "et",
    "en",
    "dans",
    "sur",
    "pour",
    "avec",
    // Spanish, Italian, Portuguese
    "el",
    "los",
    "las",
    "una",
    "unos",
    "unas",
    "del",
    "y",
    "con",
    "por",
    "para",
    "il",
    "lo",
    "gli",
    "uno",
    "di",
    "da",
    "che",
    "o",
    "os",
    "uma",
    "em",
    "e",
};

// The word without surrounding marks, ASCII letters lower-cased; empty when it holds a
// character other than a letter.
std::string bare_lower(std::string_view word) {
    std::size_t from = 0;
    while (from < word.size() && !is_word_like_char(decode_char_at(word, from).value))
        from += decode_char_at(word, from).length;
    std::size_t to = from;
    std::string out;
    while (to < word.size()) {
        const auto c = decode_char_at(word, to);
        if (!is_word_like_char(c.value))
            break;
        if (c.value >= 'A' && c.value <= 'Z')
            out.push_back(static_cast<char>(c.value - 'A' + 'a'));
        else
            out.append(word.substr(to, c.length));
        to += c.length;
    }
    return out;
}

struct Run {
    std::span<const WhisperWord> words;
    std::vector<double> weight_before;  // prefix sums of the words' weights
    LineLimits limits;

    double weight(std::size_t a, std::size_t b) const {
        return weight_before[b] - weight_before[a];
    }
    double duration(std::size_t a, std::size_t b) const {
        return words[b - 1].end - words[a].start;
    }
    bool fits(std::size_t a, std::size_t b) const {
        return b - a == 1 ||
               (weight(a, b) <= limits.max_weight && duration(a, b) <= limits.max_duration);
    }
};

std::vector<std::size_t> greedy_breaks(const Run& run) {
    std::vector<std::size_t> breaks;
    std::size_t begin = 0;
    for (std::size_t i = 1; i < run.words.size(); ++i) {
        if (!run.fits(begin, i + 1)) {
            breaks.push_back(i);
            begin = i;
        }
    }
    return breaks;
}

}  // namespace

bool is_function_word(std::string_view word) {
    const std::string bare = bare_lower(word);
    return !bare.empty() &&
           std::find(kFunctionWords.begin(), kFunctionWords.end(), bare) != kFunctionWords.end();
}

std::vector<std::size_t> balanced_breaks(std::span<const WhisperWord> words,
                                         const LineLimits& limits) {
    const std::size_t n = words.size();
    Run run{words, std::vector<double>(n + 1, 0.0), limits};
    for (std::size_t i = 0; i < n; ++i)
        run.weight_before[i + 1] = run.weight_before[i] + text_weight(words[i].word);
    std::vector<std::size_t> greedy = greedy_breaks(run);
    if (greedy.empty() || n > kMostWordsBalanced)
        return greedy;

    // The greedy split has the fewest lines; search the splits into that many lines.
    const std::size_t lines = greedy.size() + 1;
    const double ideal = run.weight(0, n) / static_cast<double>(lines);
    const double unit = std::max(static_cast<double>(limits.max_weight), 1.0);
    const auto line_cost = [&](std::size_t a, std::size_t b) {
        const double off = (run.weight(a, b) - ideal) / unit;
        double cost = off * off;
        if (b < n && is_function_word(words[b - 1].word))
            cost += kFunctionWordEnd;
        if (b - a == 1)
            cost += kOneWordLine;
        if (run.duration(a, b) < kMinReadingSeconds)
            cost += kBriefLine;
        return cost;
    };
    constexpr double kNone = std::numeric_limits<double>::infinity();
    // best[m][j]: the cheapest split of the first j words into m lines; from[m][j] its last
    // line's first word.
    std::vector<std::vector<double>> best(lines + 1, std::vector<double>(n + 1, kNone));
    std::vector<std::vector<std::size_t>> from(lines + 1, std::vector<std::size_t>(n + 1, 0));
    best[0][0] = 0.0;
    for (std::size_t m = 1; m <= lines; ++m) {
        for (std::size_t j = m; j <= n; ++j) {
            for (std::size_t a = j; a-- > m - 1;) {
                if (!run.fits(a, j))
                    break;  // a longer line fits no better
                if (best[m - 1][a] == kNone)
                    continue;
                const double cost = best[m - 1][a] + line_cost(a, j);
                if (cost < best[m][j]) {
                    best[m][j] = cost;
                    from[m][j] = a;
                }
            }
        }
    }
    if (best[lines][n] == kNone)
        return greedy;
    std::vector<std::size_t> breaks;
    for (std::size_t m = lines, j = n; m > 1; --m) {
        j = from[m][j];
        breaks.push_back(j);
    }
    std::reverse(breaks.begin(), breaks.end());
    return breaks;
}

void hold_short_lines(std::vector<SubtitleSegment>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SubtitleSegment& line = lines[i];
        if (!(line.end - line.start < kMinReadingSeconds))
            continue;
        const double held = std::min(line.start + kMinReadingSeconds, lines[i + 1].start);
        if (held > line.end)
            line.end = held;
    }
}

}  // namespace tarnwick::segmentation
