/*
 * Judges whether a cue's duration still fits its first-pass segment, and clears away cues too
 * brief to read. The outlier path runs from the durations to the text: cheap numeric rules come
 * first, and only cues that break them have their match forms built and compared. Restoring pairs
 * cue and segment by index, so it belongs before any step that splits, merges or reorders cues.
 * The artefact filter instead looks at neighbours in time and walks the list once, changing the
 * last kept cue or the next input cue as it goes. The functions share no state beyond the
 * constants.
 */
#include "commands/ai_subtitles/pipeline/origin_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "language_utils/char_classes.h"
#include "language_utils/chinese_script.h"
#include "segmentation/word_segmentation.h"
#include "utils/encoding.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using language_utils::for_each_char;
using language_utils::is_no_space_script_char;
using language_utils::is_unicode_whitespace;
using language_utils::trim_unicode_whitespace;
using segmentation::SubtitleSegment;
using services::whisper::WhisperSegment;
using services::whisper::WhisperWord;

// A cue has to pass this ratio before the absolute limits in is_duration_outlier count: against a
// 2.0 s segment, anything up to 3.1 s is accepted whatever its text.
constexpr double kOutlierFactor = 1.55;
constexpr double kCollapsedBelow = 0.12;
constexpr double kCollapsedOriginAtLeast = 0.6;
constexpr double kCollapsedShare = 0.35;
constexpr double kUltraShort = 0.12;
// A gap below zero is an overlap, so neighbours may overlap by up to 20 ms and still count as
// adjacent.
constexpr double kNeighbourGapMin = -0.02;
constexpr double kNeighbourGapMax = 0.45;
constexpr std::size_t kOverlapShortest = 3;
constexpr double kOverlapSimilarity = 0.75;

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    // The full mapping can yield more than one character: U+0130 becomes "i" plus a combining dot,
    // hence the loop.
    const language_utils::LowerCaseMapping lower = language_utils::lower_case_mapping(c);
    for (std::size_t i = 0; i < lower.length; ++i)
        utils::append_utf8(out, lower.chars[i]);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u32string decode(std::string_view text) {
    std::u32string chars;
    chars.reserve(text.size());
    for_each_char(text, [&](char32_t c) { chars.push_back(c); });
    return chars;
}

// Dynamic programming over two rows, so memory grows with b alone while time grows with the
// product of both lengths. "abcd" against "abxd" gives 3: characters must keep their order but
// need not be adjacent.
std::size_t longest_common_subsequence(const std::u32string& a, const std::u32string& b) {
    std::vector<std::size_t> previous(b.size() + 1, 0);
    std::vector<std::size_t> current(b.size() + 1, 0);
    for (const char32_t ca : a) {
        current[0] = 0;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] =
                ca == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
        }
        // The finished row becomes `previous`. The old one is reused without clearing, since each
        // cell is overwritten before it is read; after the last swap the result is therefore in
        // `previous`, also when a is empty.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The duration rules alone, measured on the trimmed cue text; cheap, so tested before any
// match form is computed.
bool is_duration_outlier(double d, double o, std::string_view trimmed_text) {
    const bool collapsed =
        d < kCollapsedBelow && o >= kCollapsedOriginAtLeast && d < kCollapsedShare * o;
    if (collapsed)
        return true;
    // Stretching takes both tests, the ratio here and a length that is long for the amount of
    // text. With a 2.0 s segment, one word lasting 3.3 s is an outlier (over 3.1 and over 3.2),
    // while two words lasting 3.3 s are not, as they are allowed up to 4.4 s.
    if (!(d > kOutlierFactor * o))
        return false;
    if (infer_segment_language_profile(trimmed_text)) {
        const std::size_t w = count_whitespace_separated_words(trimmed_text);
        return (d > 3.2 && w < 2) || (d > 4.4 && w < 3);
    }
    // Without spaces a whole sentence would count as one word, so such text is measured in
    // characters, with tighter limits.
    const std::size_t v = count_visible_chars(trimmed_text);
    return (d > 2.4 && v < 2) || (d > 3.4 && v < 3);
}

bool is_close(double gap) {
    return gap >= kNeighbourGapMin && gap <= kNeighbourGapMax;
}

}  // namespace

bool is_ignorable_match_char(char32_t c) {
    // 19 ASCII marks, curly quotes, CJK brackets and marks, fullwidth marks.
    static constexpr std::u32string_view kMarks =
        U"!\"'(),-./:;<>?[]_{}\u2018\u2019\u201C\u201D\u3001\u3002\u3008\u3009\u300A\u300B"
        U"\uFF01\uFF0C\uFF1A\uFF1B\uFF1F";
    // Letters, digits and ideographs, the bulk of any text, are never in the set.
    const char32_t folded = c | 0x20;
    // Setting bit 0x20 folds A to Z onto a to z and brings nothing else into that range: "[" turns
    // into "{", which lies just past "z".
    if ((folded >= 'a' && folded <= 'z') || (c >= '0' && c <= '9') || (c >= 0x4E00 && c <= 0x9FFF))
        return false;
    return is_unicode_whitespace(c) || kMarks.find(c) != std::u32string_view::npos;
}

std::string normalize_for_match(std::string_view text) {
    // The converter only rewrites Chinese characters, so ASCII text skips it.
    const std::string converted = is_ascii(text)
                                      ? std::string(text)
                                      : language_utils::convert_traditional_to_simplified(text);
    std::string out;
    out.reserve(converted.size());
    // Dropping white space also removes the word borders: "Hello, World!" becomes "helloworld".
    // Code that needs whole words has to split first and normalize each word, as match_words does.
    for_each_char(converted, [&](char32_t c) {
        if (!is_ignorable_match_char(c))
            append_lower(out, c);
    });
    return out;
}

bool has_strong_text_overlap(std::string_view a, std::string_view b) {
    // Needed before the containment test, because find reports an empty text as present in every
    // other one.
    if (a.empty() || b.empty())
        return false;
    // Containment has no minimum length, so a form of one character overlaps any text that holds
    // it; kOverlapShortest limits only the subsequence test.
    if (a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos)
        return true;
    // Lengths are compared in code points, not bytes; otherwise a CJK character of three bytes
    // would weigh three times as much as a Latin letter.
    const std::u32string ca = decode(a);
    const std::u32string cb = decode(b);
    const std::size_t m = std::min(ca.size(), cb.size());
    if (m < kOverlapShortest)
        return false;
    // With 4 characters in the shorter form, 3 in common are enough (0.75); with 3 characters all
    // of them must match, since 2 of 3 is only 0.67.
    const std::size_t l = longest_common_subsequence(ca, cb);
    return static_cast<double>(l) / static_cast<double>(m) >= kOverlapSimilarity;
}

bool infer_segment_language_profile(std::string_view text) {
    std::size_t visible = 0;
    std::size_t unspaced = 0;
    bool whitespace = false;
    for_each_char(text, [&](char32_t c) {
        if (is_unicode_whitespace(c)) {
            whitespace = true;
            return;
        }
        ++visible;
        if (is_no_space_script_char(c))
            ++unspaced;
    });
    // One white space character decides for word-spaced text whatever the script, so callers pass
    // trimmed text to keep padding from tipping the result. Exactly half is not enough: 2 unspaced
    // characters out of 4 give false.
    return whitespace || visible == 0 || 2 * unspaced < visible;
}

std::size_t count_visible_chars(std::string_view text) {
    std::size_t n = 0;
    for_each_char(text, [&](char32_t c) { n += is_unicode_whitespace(c) ? 0 : 1; });
    return n;
}

std::size_t count_whitespace_separated_words(std::string_view text) {
    std::size_t n = 0;
    bool in_word = false;
    for_each_char(text, [&](char32_t c) {
        const bool space = is_unicode_whitespace(c);
        if (!space && !in_word)
            ++n;
        in_word = !space;
    });
    return n;
}

bool should_restore_origin_timing_for_duration_outlier(const SubtitleSegment& cue,
                                                       const WhisperSegment& origin) {
    const double d = clamped_duration(cue.start, cue.end);
    const double o = clamped_duration(origin.start, origin.end);
    // Negative and NaN durations arrive here as 0, so a cue or segment without a positive length
    // is never judged an outlier.
    if (!(d > 0.0) || !(o > 0.0))
        return false;
    const std::string_view cue_text = trim_unicode_whitespace(cue.text);
    if (!is_duration_outlier(d, o, cue_text))
        return false;
    const std::string cue_form = normalize_for_match(cue_text);
    const std::string origin_form = normalize_for_match(trim_unicode_whitespace(origin.text));
    // A text made only of ignorable marks has an empty form and proves nothing about a match, so
    // such a cue keeps its own timing.
    return !cue_form.empty() && !origin_form.empty() &&
           has_strong_text_overlap(cue_form, origin_form);
}

std::vector<SubtitleSegment> restore_origin_timing_for_duration_outliers(
    std::vector<SubtitleSegment> cues, const std::vector<WhisperSegment>& origin) {
    // When the lists differ in length, cues beyond the last segment are returned untouched.
    const std::size_t n = std::min(cues.size(), origin.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!should_restore_origin_timing_for_duration_outlier(cues[i], origin[i]))
            continue;
        cues[i].start = origin[i].start;
        // The segment can itself be shorter than the minimum: one from 4.00 to 4.01 gives the cue
        // an end of 4.02.
        cues[i].end = std::fmax(origin[i].end, origin[i].start + kMinimumCueLength);
    }
    return cues;
}

namespace {

// The match forms of a text's words; a text of an unspaced script is one word per character.
std::vector<std::string> match_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // A word made only of marks normalizes to nothing and is left out, so "well - yes" gives two
    // words, not three.
    const auto flush = [&] {
        std::string form = normalize_for_match(word);
        if (!form.empty())
            words.push_back(std::move(form));
        word.clear();
    };
    for_each_char(text, [&](char32_t c) {
        if (is_unicode_whitespace(c) || is_no_space_script_char(c)) {
            // Ends a pending spaced word first, so that Latin letters directly followed by a
            // Chinese character do not fuse with it.
            flush();
            if (!is_unicode_whitespace(c)) {
                utils::append_utf8(word, c);
                flush();
            }
            return;
        }
        utils::append_utf8(word, c);
    });
    // The last word has no separator after it to trigger the flush.
    flush();
    return words;
}

// Whether `cue`'s words are the last (`at_end`) or first words of `neighbour`: a repeat left
// by an overlap. Only whole words count: "noon" does not repeat "afternoon".
bool repeats_edge_of(const SubtitleSegment& cue, const SubtitleSegment& neighbour, bool at_end) {
    const std::vector<std::string> words = match_words(cue.text);
    const std::vector<std::string> other = match_words(neighbour.text);
    // The size test also protects std::equal, which gets no end for `other` and would read past
    // it. A cue of marks alone has no words and so is not a repeat; next to a close neighbour it
    // is joined instead of dropped.
    if (words.empty() || words.size() > other.size())
        return false;
    return at_end ? std::equal(words.rbegin(), words.rend(), other.rbegin())
                  : std::equal(words.begin(), words.end(), other.begin());
}

// `first` then `second`, by the spacing rule that composes line texts.
std::string joined_text(std::string_view first, std::string_view second) {
    const WhisperWord pair[] = {{0.0, 0.0, std::string(first)}, {0.0, 0.0, std::string(second)}};
    return segmentation::compose_segment_text(pair);
}

}  // namespace

// One pass in input order that expects cues sorted by time, since closeness is measured only
// against the last kept cue and the one that follows.
std::vector<SubtitleSegment> drop_ultra_short_overlap_artifacts(std::vector<SubtitleSegment> cues) {
    if (cues.empty())
        return cues;
    std::vector<SubtitleSegment> kept;
    kept.reserve(cues.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        SubtitleSegment& cue = cues[i];  // read again only as a neighbour before this point
        const double d = clamped_duration(cue.start, cue.end);
        if (d > kUltraShort) {
            kept.push_back(std::move(cue));
            continue;
        }
        SubtitleSegment* previous = kept.empty() ? nullptr : &kept.back();
        SubtitleSegment* next = i + 1 < cues.size() ? &cues[i + 1] : nullptr;
        const bool previous_close = previous != nullptr && is_close(cue.start - previous->end);
        const bool next_close = next != nullptr && is_close(next->start - cue.end);
        // An isolated short cue stays, as there is no adjacent line to carry its text.
        if (!previous_close && !next_close) {
            kept.push_back(std::move(cue));
            continue;
        }
        // A repeat of the neighbour's edge words holds nothing the neighbour lacks; anything
        // else is a word of its own, too short to read alone: it joins the neighbour.
        if (trim_unicode_whitespace(cue.text).empty() ||
            (previous_close && repeats_edge_of(cue, *previous, true)) ||
            (next_close && repeats_edge_of(cue, *next, false))) {
            continue;
        }
        if (previous_close) {
            previous->text = joined_text(previous->text, cue.text);
            // The cue may lie inside the slight overlap and end before its neighbour does, so the
            // later end wins. A cue from 5.30 to 5.38 after one ending at 5.00 extends that one to
            // 5.38.
            previous->end = std::fmax(previous->end, cue.end);
        } else {
            // The next cue is changed in the input list before the loop reaches it, so its turn
            // uses the joined text and new start. A cue from 1.00 to 1.05 followed by one from
            // 1.10 to 1.15 makes a cue of 0.15 s, which is then long enough to be kept.
            next->text = joined_text(cue.text, next->text);
            next->start = std::fmin(next->start, cue.start);
        }
    }
    return kept;
}

}  // namespace tarnwick::commands::ai_subtitles
