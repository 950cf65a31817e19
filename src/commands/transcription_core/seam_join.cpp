/*
 * Merges a later chunk's timed segments and words into the lists kept so far, so that speech heard
 * by both chunks appears once. One seam time, fixed before anything is appended, decides for each
 * word and each wordless segment whether its middle comes late enough to stay. A segment that
 * straddles the seam has the dropped words cut from the front of its text, or is rewritten from
 * its surviving words when that text does not match. The kept lists grow with each join and set
 * the next seam, so chunks have to be joined in time order.
 */
#include "commands/transcription_core/seam_join.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "language_utils/char_classes.h"
#include "segmentation/word_segmentation.h"

namespace tarnwick::commands::transcription_core {

namespace {

using language_utils::decode_char_at;
using language_utils::is_word_like_char;
using language_utils::lower_case_mapping;

template <typename Item>
double middle_of(const Item& item) {
    return item.start + (item.end - item.start) / 2.0;
}

// A lower-case mapping may hold several code points, so the lengths are compared first; std::equal
// then reads the same number from both sides.
bool same_letter(char32_t a, char32_t b) {
    if (a == b)
        return true;
    const auto la = lower_case_mapping(a);
    const auto lb = lower_case_mapping(b);
    return la.length == lb.length && std::equal(la.chars, la.chars + la.length, lb.chars);
}

// Skips characters of `text` from `at` that are not word-like.
std::size_t skip_separators(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        const auto c = decode_char_at(text, at);
        if (is_word_like_char(c.value))
            break;
        at += c.length;
    }
    return at;
}

}  // namespace

// One position runs through the segment text across all dropped words, so the way the words were
// split does not matter. Dropping "Hello", "," and "world" from " hello, world. Next" leaves
// "Next".
std::optional<std::string> text_after_words(
    std::string_view segment_text, const std::vector<services::whisper::WhisperWord>& dropped) {
    std::size_t at = 0;
    for (const services::whisper::WhisperWord& word : dropped) {
        std::size_t w = 0;
        while (w < word.word.size()) {
            const auto wc = decode_char_at(word.word, w);
            w += wc.length;
            if (!is_word_like_char(wc.value))
                continue;
            at = skip_separators(segment_text, at);
            // The text ran out while a dropped word still had letters to match, so the words are
            // not its beginning.
            if (at >= segment_text.size())
                return std::nullopt;
            const auto tc = decode_char_at(segment_text, at);
            if (!same_letter(tc.value, wc.value))
                return std::nullopt;
            at += tc.length;
        }
    }
    // The rest of the last dropped word's token (a closing mark, a comma) goes with it.
    at = skip_separators(segment_text, at);
    // An empty string is a valid result here: the dropped words used up the whole text. It differs
    // from nullopt, which means a mismatch.
    return std::string(segment_text.substr(at));
}

double seam_time(const std::vector<services::whisper::WhisperSegment>& kept_segments,
                 const std::vector<services::whisper::WhisperWord>& kept_words) {
    // With nothing kept the seam stays at minus infinity, so the first chunk passes every middle
    // test and is taken whole.
    double end = -std::numeric_limits<double>::infinity();
    if (!kept_words.empty()) {
        // The maximum is taken rather than the last element's end, so the order of the list does
        // not matter. Segment ends are not consulted once a word is kept.
        for (const services::whisper::WhisperWord& w : kept_words)
            end = std::max(end, w.end);
        return end;
    }
    for (const services::whisper::WhisperSegment& s : kept_segments)
        end = std::max(end, s.end);
    return end;
}

std::size_t join_at_seam(std::vector<services::whisper::WhisperSegment>& kept_segments,
                         std::vector<services::whisper::WhisperWord>& kept_words,
                         std::vector<services::whisper::WhisperSegment> later_segments,
                         std::vector<services::whisper::WhisperWord> later_words) {
    // Taken once, before the lists grow; otherwise segments appended below could shift the seam
    // for the items after them. With a seam of 12.0, a word from 11.7 to 12.02 (middle 11.86)
    // goes, and one from 11.95 to 12.35 (middle 12.15) stays.
    const double seam = seam_time(kept_segments, kept_words);
    // Middles, not starts: two chunks time the same word a few hundredths apart, and a new
    // word may start a hair before the last kept one ends.
    const auto survives = [seam](const auto& item) { return middle_of(item) >= seam; };

    // Each word belongs to the first segment its middle lies in.
    std::vector<std::vector<const services::whisper::WhisperWord*>> words_of(later_segments.size());
    for (const services::whisper::WhisperWord& w : later_words) {
        const double mid = middle_of(w);
        for (std::size_t i = 0; i < later_segments.size(); ++i) {
            // Both ends count as inside, so a middle on a shared border goes to the earlier
            // segment. A word inside no segment still reaches the word list below.
            if (mid >= later_segments[i].start && mid <= later_segments[i].end) {
                words_of[i].push_back(&w);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < later_segments.size(); ++i) {
        services::whisper::WhisperSegment& segment = later_segments[i];
        const std::vector<const services::whisper::WhisperWord*>& own = words_of[i];
        if (own.empty()) {
            if (survives(segment))
                kept_segments.push_back(std::move(segment));
            continue;
        }
        std::vector<services::whisper::WhisperWord> dropped;
        std::vector<services::whisper::WhisperWord> kept;
        for (const services::whisper::WhisperWord* w : own)
            (survives(*w) ? kept : dropped).push_back(*w);
        if (kept.empty())
            continue;
        if (!dropped.empty()) {
            std::optional<std::string> rest = text_after_words(segment.text, dropped);
            // Words the text does not begin with: the surviving words say it instead.
            const std::string_view lead = segment.text.starts_with(' ') ? " " : "";
            segment.text =
                std::string(lead) + (rest ? *rest : segmentation::compose_segment_text(kept));
            // The start can only move later: a segment from 10.0 whose first surviving word starts
            // at 11.9 now starts at 11.9.
            segment.start = std::max(segment.start, kept.front().start);
        }
        kept_segments.push_back(std::move(segment));
    }

    std::size_t dropped_words = 0;
    // Words are moved out only now, because words_of holds pointers into later_words that the
    // segment loop reads.
    for (services::whisper::WhisperWord& w : later_words) {
        if (survives(w))
            kept_words.push_back(std::move(w));
        else
            ++dropped_words;
    }
    return dropped_words;
}

}  // namespace tarnwick::commands::transcription_core
