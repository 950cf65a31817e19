#include "commands/subtitle_refine/long_cue_split.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "language_utils/char_classes.h"
#include "segmentation/balanced_lines.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::decode_last_char;
using language_utils::is_unicode_whitespace;
using language_utils::trim_unicode_whitespace;

constexpr double kLongestCue = 5.0;  // seconds; also the seconds per piece
constexpr std::uint64_t kCharLimit = 50;
constexpr std::uint64_t kCjkCharLimit = 25;
constexpr std::uint64_t kFewestPieces = 2;

constexpr int kSentenceEnd = 100;
constexpr int kClauseBreak = 80;
constexpr int kSpace = 60;

bool is_cjk(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// 0 for a character after which no cut is preferred.
int break_priority(char32_t c) {
    switch (c) {
        case U'.':
        case U'!':
        case U'?':
        case U'\u3002':
        case U'\uFF01':
        case U'\uFF1F':
            return kSentenceEnd;
        case U',':
        case U';':
        case U':':
        case U'\uFF0C':
        case U'\uFF1B':
        case U'\uFF1A':
        case U'\u3001':
            return kClauseBreak;
        case U' ':  // U+0020 only: a cut at a tab or an ideographic space is not wanted
            return kSpace;
        default:
            return 0;
    }
}

// A ceiling or floor taken in floating point, as a count: negative and NaN give 0, anything
// at or past 2^64 saturates (a plain cast would be undefined there).
std::uint64_t saturating_count(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The characters of a text with the byte offset of each, plus the end offset, so that cut
// positions counted in characters can slice the original bytes.
struct Chars {
    std::vector<char32_t> values;
    std::vector<std::size_t> offsets;  // values.size() + 1 entries
};

// Refills `chars`, whose buffers are reused from cue to cue.
void decode(std::string_view text, Chars& chars) {
    chars.values.clear();
    chars.offsets.clear();
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto c = decode_char_at(text, offset);
        chars.values.push_back(c.value);
        chars.offsets.push_back(offset);
        offset += c.length;
    }
    chars.offsets.push_back(offset);
}

std::uint64_t char_limit(const std::vector<char32_t>& chars) {
    std::uint64_t cjk = 0;
    std::uint64_t visible = 0;
    for (const char32_t c : chars) {
        if (is_unicode_whitespace(c))
            continue;
        ++visible;
        if (is_cjk(c))
            ++cjk;
    }
    // cjk / visible > 0.5, without the division.
    return visible != 0 && 2 * cjk > visible ? kCjkCharLimit : kCharLimit;
}

struct Candidate {
    std::size_t position = 0;
    int priority = 0;
    double distance = 0.0;  // from the middle between two multiples of the ideal length
};

// Orders NaN after every number, so that a sort over such keys stays a strict weak order.
bool number_before(double a, double b) {
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

// Cut positions (in characters, ascending) for a text of `length` characters in `pieces`
// pieces.
std::vector<std::size_t> choose_cuts(const std::vector<char32_t>& chars, std::uint64_t pieces) {
    const std::size_t length = chars.size();
    const double ideal = static_cast<double>(length) / static_cast<double>(pieces);

    // A point, comma or colon between digits is inside a number ("2.3", "300,000", "9:30").
    const auto is_digit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    std::vector<Candidate> candidates;
    for (std::size_t i = 1; i + 1 < length; ++i) {
        if (is_digit(chars[i - 1]) && is_digit(chars[i + 1]))
            continue;
        if (const int priority = break_priority(chars[i]); priority != 0) {
            const double position = static_cast<double>(i + 1);
            candidates.push_back(
                {i + 1, priority, std::abs(std::fmod(position, ideal) - ideal / 2.0)});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         if (a.priority != b.priority)
                             return a.priority > b.priority;
                         return number_before(a.distance, b.distance);
                     });

    // More pieces than characters cannot be cut; capping here keeps n + 1 from wrapping when a
    // huge duration saturated the count. Every result is the same as uncapped: the gap is 0
    // either way, and no text has more than length - 1 cut positions.
    const std::uint64_t capped = std::min<std::uint64_t>(pieces, length);
    const std::uint64_t wanted = capped - 1;
    const std::uint64_t gap = length / (capped + 1);

    // Kept sorted, so that the nearest accepted cuts on either side decide the gap test.
    std::vector<std::size_t> cuts;
    for (const Candidate& c : candidates) {
        if (cuts.size() >= wanted)
            break;
        const auto next = std::lower_bound(cuts.begin(), cuts.end(), c.position);
        const bool far_after = next == cuts.begin() || c.position - *(next - 1) >= gap;
        const bool far_before = next == cuts.end() || *next - c.position >= gap;
        if (far_after && far_before)
            cuts.insert(next, c.position);
    }

    // Too few good breaks: cut at multiples of the ideal length, up to the first one taken.
    while (cuts.size() < wanted) {
        const std::size_t position = static_cast<std::size_t>(
            saturating_count(std::floor(static_cast<double>(cuts.size() + 1) * ideal)));
        if (position == 0 || position >= length)
            break;
        const auto at = std::lower_bound(cuts.begin(), cuts.end(), position);
        if (at != cuts.end() && *at == position)
            break;
        cuts.insert(at, position);
    }
    return cuts;
}

// Appends the pieces of one long cue; false when every piece was blank.
bool append_pieces(const SubtitleSegment& cue, const Chars& chars, std::uint64_t pieces,
                   std::vector<SubtitleSegment>& out) {
    const std::string_view text = cue.text;
    const double length = static_cast<double>(chars.values.size());
    const double duration = cue.end - cue.start;
    const std::size_t emitted = out.size();

    std::size_t previous = 0;
    double previous_time = cue.start;
    const auto piece = [&](std::size_t from, std::size_t to) {
        return trim_unicode_whitespace(
            text.substr(chars.offsets[from], chars.offsets[to] - chars.offsets[from]));
    };
    for (const std::size_t cut : choose_cuts(chars.values, pieces)) {
        const std::string_view part = piece(previous, cut);
        const double cut_time = cue.start + (static_cast<double>(cut) / length) * duration;
        // A blank piece's span stays uncovered: the next piece starts at its cut.
        if (!part.empty())
            out.push_back({previous_time, cut_time, std::string(part)});
        previous_time = cut_time;
        previous = cut;
    }
    const std::string_view last = piece(previous, chars.values.size());
    if (!last.empty())
        out.push_back({previous_time, cue.end, std::string(last)});
    return out.size() != emitted;
}

}  // namespace

std::vector<SubtitleSegment> split_long_segments(std::vector<SubtitleSegment> segments) {
    std::vector<SubtitleSegment> out;
    out.reserve(segments.size());
    Chars chars;
    for (SubtitleSegment& cue : segments) {
        decode(cue.text, chars);
        const std::uint64_t limit = char_limit(chars.values);
        const double duration = cue.end - cue.start;
        const std::uint64_t length = chars.values.size();
        if (!(duration > kLongestCue || length > limit) || length < 2) {
            out.push_back(std::move(cue));
            continue;
        }
        const std::uint64_t pieces = std::max(
            {saturating_count(std::ceil(duration / kLongestCue)),
             saturating_count(std::ceil(static_cast<double>(length) / static_cast<double>(limit))),
             kFewestPieces});
        if (!append_pieces(cue, chars, pieces, out))
            out.push_back(std::move(cue));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SubtitleSegment& a, const SubtitleSegment& b) {
                         return number_before(a.start, b.start);
                     });
    return out;
}

namespace {

// A text whose blank-separated tokens are the words one for one (what a model that fixes
// casing, punctuation and spelling writes): pieces of whole words, broken where the first
// pass breaks its lines (balanced_lines.h: the fewest pieces within the limits, of like length,
// none ending on an article or a preposition, none of one word or shown briefly where that can
// be helped), timed by the words themselves.
bool split_by_tokens(const SubtitleSegment& cue, std::span<const SubtitleWord> words,
                     std::vector<SubtitleSegment>& out) {
    std::vector<std::string_view> tokens;
    const std::string_view text = cue.text;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t blank = std::min(text.find(' ', at), text.size());
        if (blank > at)
            tokens.push_back(text.substr(at, blank - at));
        at = blank + 1;
    }
    if (tokens.size() != words.size() || tokens.size() < 2)
        return false;
    // A line's weight counts its characters (half a unit each, a CJK one a whole) with the
    // blank after each word, so that a line within the weight is within the character limit.
    std::vector<services::whisper::WhisperWord> line_words;
    line_words.reserve(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k)
        line_words.push_back({words[k].start, words[k].end, std::string(tokens[k]) + " "});
    const segmentation::LineLimits limits{kLongestCue, static_cast<float>(kCjkCharLimit)};
    std::vector<std::size_t> breaks = segmentation::balanced_breaks(line_words, limits);
    breaks.push_back(tokens.size());
    std::vector<SubtitleSegment> pieces;
    std::size_t from = 0;
    for (const std::size_t to : breaks) {
        std::string piece(tokens[from]);
        for (std::size_t k = from + 1; k < to; ++k)
            piece.append(" ").append(tokens[k]);
        pieces.push_back({words[from].start, words[to - 1].end, std::move(piece)});
        from = to;
    }
    segmentation::hold_short_lines(pieces);
    std::move(pieces.begin(), pieces.end(), std::back_inserter(out));
    return true;
}

}  // namespace

std::vector<SubtitleSegment> split_first_pass(std::vector<SubtitleSegment> lines,
                                              std::span<const SubtitleWord> words) {
    std::vector<SubtitleSegment> out;
    out.reserve(lines.size());
    const auto middle = [&](std::size_t k) { return (words[k].start + words[k].end) / 2.0; };
    std::size_t k = 0;
    for (SubtitleSegment& line : lines) {
        std::size_t a = k;
        while (a < words.size() && middle(a) < line.start)
            ++a;
        std::size_t b = a;
        while (b < words.size() && middle(b) <= line.end)
            ++b;
        if (b == a) {
            std::vector<SubtitleSegment> one;
            one.push_back(std::move(line));
            for (SubtitleSegment& piece : split_long_segments(std::move(one)))
                out.push_back(std::move(piece));
            continue;
        }
        split_long_segment_at_words(std::move(line), words.subspan(a, b - a), out);
        k = b;
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SubtitleSegment& x, const SubtitleSegment& y) {
                         return number_before(x.start, y.start);
                     });
    return out;
}

void split_long_segment_at_words(SubtitleSegment cue, std::span<const SubtitleWord> words,
                                 std::vector<SubtitleSegment>& out) {
    std::vector<SubtitleSegment> one;
    one.push_back(cue);
    std::vector<SubtitleSegment> pieces = split_long_segments(std::move(one));
    if (pieces.size() >= 2 && split_by_tokens(cue, words, out))
        return;
    // Nothing to split, or fewer words than pieces: the shares of time stay.
    if (pieces.size() < 2 || words.size() < pieces.size()) {
        std::move(pieces.begin(), pieces.end(), std::back_inserter(out));
        return;
    }
    // Each cut goes to the gap after the word nearest its time, leaving a word for every
    // piece still to come; a piece that is still too long (its cut fell far from the middle)
    // is split again over its own words, so every piece keeps to the limits.
    std::size_t lowest = 0;
    for (std::size_t j = 0; j < pieces.size(); ++j) {
        std::size_t last = words.size() - 1;
        if (j + 1 < pieces.size()) {
            const std::size_t highest = words.size() - (pieces.size() - j);
            last = lowest;
            for (std::size_t k = lowest; k <= highest; ++k) {
                if (std::abs(words[k].end - pieces[j].end) <
                    std::abs(words[last].end - pieces[j].end))
                    last = k;
            }
            pieces[j].end = words[last].end;
            pieces[j + 1].start = words[last + 1].start;
        }
        split_long_segment_at_words(std::move(pieces[j]), words.subspan(lowest, last - lowest + 1),
                                    out);
        lowest = last + 1;
    }
}

}  // namespace tarnwick::commands::subtitle_refine
