/*
 * Turns timed words into subtitle lines in two separate ways. The main path first cuts the words
 * into phrases at punctuation and pauses, then has each phrase split into balanced lines, composes
 * each line's text from character rules, and at the end lengthens lines that are too short. The
 * plain path makes one pass and closes a segment on a pause, a duration or a byte count. Both need
 * the words in time order, and both return an empty list for no words.
 */
#include "segmentation/word_segmentation.h"

#include "language_utils/char_classes.h"
#include "language_utils/text_join.h"
#include "segmentation/balanced_lines.h"

namespace tarnwick::segmentation {

namespace {

using language_utils::decode_char_at;
using language_utils::decode_last_char;
using language_utils::is_no_space_script_char;
using language_utils::is_unicode_whitespace;
using language_utils::is_word_like_char;
using language_utils::trim_unicode_whitespace;

// A word ending in one of these closes its line.
bool ends_sentence(char32_t c) {
    switch (c) {
        case '.':
        case '!':
        case '?':
        case 0xFF01:  // ！
        case 0xFF1F:  // ？
        case 0x3002:  // 。
            return true;
        default:
            return false;
    }
}

// A word ending in one of these closes its line unless the line is one brief word.
bool ends_clause(char32_t c) {
    switch (c) {
        case ',':
        case ':':
        case ';':
        case 0xFF0C:  // ，
        case 0xFF1A:  // ：
        case 0xFF1B:  // ；
            return true;
        default:
            return false;
    }
}

// Tested on both sides of a join, so "don" and "'t" give "don't", and "l'" and "eau" give "l'eau",
// with either form of the apostrophe.
bool is_apostrophe(char32_t c) {
    return c == '\'' || c == 0x2019;
}

bool is_opening_bracket(char32_t c) {
    switch (c) {
        case '(':
        case '[':
        case '{':
        case 0x300A:  // 《
        case 0x300C:  // 「
        case 0x300E:  // 『
        case 0x3010:  // 【
        case 0xFF08:  // （
            return true;
        default:
            return false;
    }
}

// Punctuation that hangs on the word before it.
bool is_closing_punctuation(char32_t c) {
    switch (c) {
        case '!':
        case ')':
        case ',':
        case '-':
        case '.':
        case ':':
        case ';':
        case '?':
        case ']':
        case '}':
        case 0x2014:  // —
        case 0x3001:  // 、
        case 0x3002:  // 。
        case 0x300B:  // 》
        case 0x300D:  // 」
        case 0x300F:  // 』
        case 0x3011:  // 】
        case 0xFF01:  // ！
        case 0xFF09:  // ）
        case 0xFF0C:  // ，
        case 0xFF1A:  // ：
        case 0xFF1B:  // ；
        case 0xFF1F:  // ？
            return true;
        default:
            return false;
    }
}

// Closing punctuation after which a following word gets its space back.
bool wants_space_after(char32_t c) {
    // The hyphen, the dash and the full-width marks are closing punctuation too but are absent
    // here, so this list asks for no space after them.
    switch (c) {
        case '!':
        case ')':
        case ',':
        case '.':
        case ':':
        case ';':
        case '?':
        case ']':
        case '}':
            return true;
        default:
            return false;
    }
}

// Here p is the last character of the text so far and c the first of the next word. A true result
// overrules the space that word-like neighbours would otherwise get.
bool joins_without_space(char32_t p, char32_t c) {
    return is_unicode_whitespace(p) || is_apostrophe(p) || is_apostrophe(c) ||
           is_opening_bracket(p) || is_no_space_script_char(p) || is_no_space_script_char(c) ||
           is_closing_punctuation(c);
}

}  // namespace

std::string compose_segment_text(std::span<const WhisperWord> words) {
    std::string text;
    for (const WhisperWord& w : words) {
        const std::string_view trimmed = trim_unicode_whitespace(w.word);
        // Blank words are skipped before the neighbours are looked at, so the next word is spaced
        // against the last visible text.
        if (trimmed.empty())
            continue;
        if (!text.empty()) {
            const char32_t p = decode_last_char(text).value;
            const char32_t c = decode_char_at(trimmed, 0).value;
            // For "Hello", "," and "world", the comma joins directly because it is closing
            // punctuation. Then p is the comma, which wants a space, and c is "w", so the result
            // is "Hello, world".
            if (!joins_without_space(p, c) &&
                ((is_word_like_char(p) || wants_space_after(p)) && is_word_like_char(c))) {
                text.push_back(' ');
            }
        }
        text.append(trimmed);
    }
    return text;
}

std::vector<SubtitleSegment> pre_segment_words(std::span<const WhisperWord> words,
                                               const PreSegmentLimits& limits) {
    std::vector<SubtitleSegment> lines;
    if (words.empty())
        return lines;

    const LineLimits line_limits{limits.max_duration, limits.max_weight};
    // One run of words between punctuation and pauses, split into balanced lines.
    const auto emit_phrase = [&](std::size_t begin, std::size_t end) {
        // The breaks come back as indexes into this phrase, not into all the words, so the lines
        // below are cut from the phrase as well.
        const auto phrase = words.subspan(begin, end - begin);
        std::vector<std::size_t> breaks = balanced_breaks(phrase, line_limits);
        // The phrase's size serves as the final break, so the loop also emits the last line, or
        // the whole phrase when there are no breaks. Breaks must ascend and leave out 0, since an
        // empty line has no front or back to take times from.
        breaks.push_back(phrase.size());
        std::size_t from = 0;
        for (const std::size_t to : breaks) {
            const auto line = phrase.subspan(from, to - from);
            lines.push_back(
                SubtitleSegment{line.front().start, line.back().end, compose_segment_text(line)});
            from = to;
        }
    };

    std::size_t phrase_begin = 0;
    // Each pass decides whether a phrase ends before word i. Starting at 1 means that no emitted
    // phrase is empty, and the last phrase is emitted after the loop.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const WhisperWord& previous = words[i - 1];
        // An empty word gives 0, which matches no mark, so only a pause can end the phrase after
        // it.
        const char32_t last = previous.word.empty() ? 0 : decode_last_char(previous.word).value;
        // "Well," alone would flash by: a clause mark after a lone brief word does not end the
        // line, a sentence mark always does.
        const bool lone_brief_word =
            i - phrase_begin == 1 && previous.end - previous.start < kMinReadingSeconds;
        const bool after_punctuation =
            ends_sentence(last) || (ends_clause(last) && !lone_brief_word);
        if (after_punctuation || words[i].start - previous.end > limits.max_gap) {
            emit_phrase(phrase_begin, i);
            phrase_begin = i;
        }
    }
    emit_phrase(phrase_begin, words.size());
    // This waits until all phrases are emitted, because a line may be held up to the start of a
    // line from the next phrase.
    hold_short_lines(lines);
    return lines;
}

std::vector<WhisperSegment> generate_segments_from_words(std::span<const WhisperWord> words) {
    std::vector<WhisperSegment> segments;
    if (words.empty())
        return segments;

    std::string text;
    bool has_words = false;
    double line_start = words.front().start;
    double previous_end = words.front().start;
    for (const WhisperWord& w : words) {
        // Without has_words, a first word longer than 8 s would push a segment with no text. The
        // duration test counts the new word, so a line begun at 0 closes before a word ending at
        // 8.3. The size test sees only the text so far: at 78 bytes the line still takes the word,
        // and closes before the following one.
        if (has_words &&
            (w.start - previous_end > 0.5 || w.end - line_start > 8.0 || text.size() > 80)) {
            segments.push_back(WhisperSegment{line_start, previous_end, std::move(text)});
            // A moved-from string has unspecified contents, so it is cleared before the next line
            // is built in it.
            text.clear();
            line_start = w.start;
        }
        // Services that send words without segments send them bare ("Hello", "world"):
        // they are joined by the transcripts' spacing rule, not glued.
        language_utils::append_text_fragment(text,
                                               language_utils::trim_unicode_whitespace(w.word));
        has_words = true;
        previous_end = w.end;
    }
    // The loop closes a segment only when another word follows, so the last one is always still
    // open here.
    segments.push_back(WhisperSegment{line_start, words.back().end, std::move(text)});
    return segments;
}

}  // namespace tarnwick::segmentation
