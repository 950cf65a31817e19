/*
 * Places a model's translated cues on the batch they answer and decides whether they were
 * translated at all. match_answer_to_batch first sets trailing notes aside, then places the texts
 * by position when the starts fit, else by overlapping times, where merged texts are divided and
 * split ones joined, and last by position again if count and order held. Texts pass through
 * tidy_cue_text on the way, so the echo checks can compare them with a tidied source by plain
 * equality. Those checks leave out sources with too few words, and the per-line counts also spare
 * names, credits, sites and lines already in the target language.
 */
#include "commands/ai_subtitles/translation/answer_matching.h"

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "commands/ai_subtitles/translation/answer_language.h"
#include "language_utils/char_classes.h"
#include "language_utils/subtitle_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;

// Bytes of ASCII blanks only, so trimming by it cannot cut a multi-byte UTF-8 character in two;
// wider blanks such as U+00A0 stay.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Positions sorted by start, ties (and starts that are not numbers) by position.
std::vector<std::size_t> start_order(const std::vector<SubtitleSegment>& cues) {
    std::vector<std::size_t> order(cues.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto key = [&cues](std::size_t i) {
        // A NaN start would break the strict ordering that the sort needs; as infinity it goes to
        // the end, where the stable sort keeps such cues in their original order.
        return std::isnan(cues[i].start) ? std::numeric_limits<double>::infinity() : cues[i].start;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&key](std::size_t a, std::size_t b) { return key(a) < key(b); });
    return order;
}

// How far from a batch cue's start an answer's start may stray and still name it: a third of
// the gap to the nearest other start, at least kStartTolerance.
std::vector<double> start_tolerances(const std::vector<SubtitleSegment>& batch) {
    std::vector<double> out(batch.size(), kStartTolerance);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        double gap = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < batch.size(); ++j) {
            const double d = std::abs(batch[j].start - batch[i].start);
            // Cues with the same start give no gap, and a NaN difference fails this test too, so
            // neither shrinks the tolerance. Starts 0, 3 and 9 have the gaps 3, 3 and 6, hence
            // tolerances of 1, 1 and 2 where kStartTolerance is not larger.
            if (j != i && d > 0.0)
                gap = std::min(gap, d);
        }
        if (std::isfinite(gap))
            out[i] = std::max(kStartTolerance, gap / 3.0);
    }
    return out;
}

double overlap(const SubtitleSegment& a, const SubtitleSegment& b) {
    const double from = std::max(a.start, b.start);
    const double to = std::min(a.end, b.end);
    // Cues that only touch, or lie apart, share 0 and not a negative time.
    return to > from ? to - from : 0.0;
}

bool has_span(const SubtitleSegment& cue) {
    return std::isfinite(cue.start) && std::isfinite(cue.end) && cue.end > cue.start;
}

// Where the answer goes by position: the counts are equal and every answer cue starts near
// its own batch cue's start, once the whole answer's shift (a model moving every time by the
// same amount) is taken off. A merge and a split that keep the count shift some cues by a
// whole cue.
bool starts_fit(const std::vector<SubtitleSegment>& batch,
                const std::vector<SubtitleSegment>& answer) {
    if (answer.size() != batch.size() || answer.empty())
        return false;
    std::vector<double> offsets;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const double offset = answer[i].start - batch[i].start;
        if (!std::isfinite(offset))
            return false;
        offsets.push_back(offset);
    }
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    // The middle offset is taken, not the mean, so one stray cue does not move the shift: offsets
    // 2.0, 2.0, 2.1 and 5.0 give 2.1, and only the last cue is then far off, by 2.9.
    const double shift = sorted[sorted.size() / 2];
    const std::vector<double> tolerance = start_tolerances(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!(std::abs(offsets[i] - shift) <= tolerance[i]))
            return false;
    }
    return true;
}

// The batch cues one answer cue stands for, first and last.
struct Span {
    // Both are positions in the batch and both are included; first equals last when the answer cue
    // stands for a single batch cue.
    std::size_t first = 0;
    std::size_t last = 0;
};

std::unexpected<Error> time_mismatch(std::size_t missing, std::size_t of) {
    return fail(fmt::format("TimeMismatch: {} of {} cues carry no time of the batch", missing, of),
                ErrorKind::bad_answer);
}

// Each answer cue on the batch cues it covers at least half of, or, covering none, on the one
// it lies mostly inside.
Result<std::vector<Span>> spans_by_time(const std::vector<SubtitleSegment>& batch,
                                        const std::vector<SubtitleSegment>& answer) {
    // One span for each answer cue in the answer's order; the caller indexes it by answer
    // position, which holds because a single unplaced cue fails the whole call.
    std::vector<Span> spans;
    std::size_t unplaced = 0;
    for (const SubtitleSegment& cue : answer) {
        std::optional<Span> span;
        if (has_span(cue)) {
            std::optional<std::size_t> best;
            for (std::size_t j = 0; j < batch.size(); ++j) {
                const double shared = overlap(cue, batch[j]);
                // The span test keeps out batch cues of no length: half of 0 is 0, so any answer
                // cue would count as covering them. With batch cues 0-2 and 2-4, an answer cue 0-4
                // covers both and gets the span 0 to 1.
                if (has_span(batch[j]) && shared >= 0.5 * (batch[j].end - batch[j].start)) {
                    if (!span)
                        span = Span{j, j};
                    else if (j == span->last + 1)
                        span->last = j;
                    else
                        span.reset();  // not one run of cues: nothing to divide over
                    if (!span)
                        break;
                }
                if (shared > 0.0 && (!best || shared > overlap(cue, batch[*best])))
                    best = j;
            }
            // For a cue that is a part of a split: 0-0.8 inside a batch cue 0-2 shares 0.8, under
            // the half of 1.0 needed to cover it, but that is at least half of its own 0.8, so it
            // goes there. A cue whose covered run was broken also gets this second chance.
            if (!span && best && overlap(cue, batch[*best]) >= 0.5 * (cue.end - cue.start))
                span = Span{*best, *best};
        }
        if (!span) {
            ++unplaced;
            continue;
        }
        spans.push_back(*span);
    }
    if (unplaced > 0)
        return time_mismatch(unplaced, answer.size());
    return spans;
}

// Blanks or no-space script characters on either side decide how two pieces join.
std::string_view joiner(std::string_view left, std::string_view right) {
    const auto last = language_utils::decode_last_char(left);
    const auto first = language_utils::decode_char_at(right, 0);
    if (language_utils::is_no_space_script_char(last.value) ||
        language_utils::is_no_space_script_char(first.value))
        return "";
    return " ";
}

}  // namespace

// Cuts one text into as many parts as there are sources, each part's share of the characters
// following its source's length. "aa bb cc dd" over sources of 4 and 12 characters has 8
// characters, so the first cut aims at 8 * 4 / 16 = 2 and gives "aa" and "bb cc dd". Returns
// nothing when there are fewer characters than sources, so no part comes out empty.
std::optional<std::vector<std::string>> divide_text(std::string_view text,
                                                    const std::vector<std::string_view>& sources) {
    text = trim(text);
    if (sources.size() <= 1)
        return std::vector<std::string>{std::string(text)};
    // Where a cut may go: after each word, or after each character when there are too few.
    struct Piece {
        std::size_t end = 0;     // byte offset just past the piece
        std::size_t weight = 0;  // characters up to and with the piece
    };
    const auto pieces_of = [&text](bool by_words) {
        std::vector<Piece> out;
        std::size_t at = 0;
        std::size_t chars = 0;
        bool in_word = false;
        while (at < text.size()) {
            const auto c = language_utils::decode_char_at(text, at);
            const bool blank = language_utils::is_unicode_whitespace(c.value);
            if (!blank)
                ++chars;
            if (by_words) {
                // A word is recorded when the blank after it is met, with `at` still on that
                // blank, so the offset ends the word itself. The last word has no blank after it
                // and is added past the loop.
                if (blank && in_word)
                    out.push_back({at, chars});
                in_word = !blank;
            } else if (!blank) {
                out.push_back({at + c.length, chars});
            }
            at += c.length;
        }
        if (by_words && in_word)
            out.push_back({text.size(), chars});
        return out;
    };
    std::vector<Piece> pieces = pieces_of(true);
    if (pieces.size() < sources.size())
        pieces = pieces_of(false);
    if (pieces.size() < sources.size())
        return std::nullopt;

    std::vector<double> weights;
    double total = 0.0;
    for (std::string_view source : sources) {
        const std::string plain = language_utils::strip_markup_tags(source);
        // At least 1, so a source that is empty or only tags still gets a share and the total
        // cannot be 0 when it divides below.
        const double w =
            static_cast<double>(std::max<std::size_t>(1, language_utils::char_count(trim(plain))));
        weights.push_back(w);
        total += w;
    }
    const double chars = static_cast<double>(pieces.back().weight);
    std::vector<std::string> out;
    std::size_t from_piece = 0;  // first piece not yet given
    std::size_t from_byte = 0;
    double share = 0.0;
    for (std::size_t k = 0; k + 1 < sources.size(); ++k) {
        share += weights[k];
        // Measured from the start of the text, not from the last cut, so the rounding of one cut
        // to a piece's end does not add up over the later ones.
        const double target = chars * share / total;
        // Leave at least one piece for each cue still to come.
        const std::size_t last_allowed = pieces.size() - (sources.size() - k);
        std::size_t cut = from_piece;
        for (std::size_t p = from_piece; p <= last_allowed; ++p) {
            // Strictly nearer, so of two equally near cuts the earlier one stays.
            if (std::abs(static_cast<double>(pieces[p].weight) - target) <
                std::abs(static_cast<double>(pieces[cut].weight) - target))
                cut = p;
        }
        out.emplace_back(trim(text.substr(from_byte, pieces[cut].end - from_byte)));
        from_byte = pieces[cut].end;
        from_piece = cut + 1;
    }
    out.emplace_back(trim(text.substr(from_byte)));
    return out;
}

namespace {

// The texts on the batch cues by their times, or why they do not go there (`blank`: because a
// cue's text is blank, which no other placement mends).
Result<std::vector<std::string>> texts_by_time(const std::vector<SubtitleSegment>& batch,
                                               const std::vector<SubtitleSegment>& answer,
                                               bool& regrouped, bool& reordered, bool& blank) {
    // Raises the flag along with the error: the caller then does not try placement by position,
    // which would meet the same blank text. The cue number in the message counts from 1.
    const auto blank_text = [&blank](std::size_t cue) {
        blank = true;
        return fail(fmt::format("BlankText: cue {} has no text", cue), ErrorKind::bad_answer);
    };
    auto spans = spans_by_time(batch, answer);
    if (!spans)
        return std::unexpected(std::move(spans.error()));
    // The parts each batch cue gets, in the answer's time order.
    std::vector<std::vector<std::pair<double, std::string>>> parts(batch.size());
    for (std::size_t a = 0; a < answer.size(); ++a) {
        const Span span = (*spans)[a];
        auto text = tidy_cue_text(answer[a].text);
        if (!text)
            return blank_text(span.first + 1);
        // Compares positions in the answer and in the batch, which says something about order only
        // while cues pair one to one; the caller clears the flag when anything was regrouped.
        if (span.first != a || span.last != a)
            reordered = true;
        if (span.first == span.last) {
            parts[span.first].emplace_back(answer[a].start, std::move(*text));
            continue;
        }
        regrouped = true;
        // Cuts would fall inside tags or leave them open: a merged text is divided as plain text.
        if (text->find('<') != std::string::npos) {
            // Stripping can leave nothing, as with "<i></i>", so the text is tidied and tested for
            // blank a second time.
            text = tidy_cue_text(language_utils::strip_markup_tags(*text));
            if (!text)
                return blank_text(span.first + 1);
        }
        std::vector<std::string_view> sources;
        for (std::size_t j = span.first; j <= span.last; ++j)
            sources.push_back(batch[j].text);
        auto divided = divide_text(*text, sources);
        if (!divided)
            return time_mismatch(span.last - span.first, answer.size());
        for (std::size_t j = span.first; j <= span.last; ++j)
            parts[j].emplace_back(answer[a].start, std::move((*divided)[j - span.first]));
    }
    std::vector<std::string> texts(batch.size());
    std::size_t missing = 0;
    for (std::size_t j = 0; j < batch.size(); ++j) {
        auto& mine = parts[j];
        if (mine.empty()) {
            ++missing;
            continue;
        }
        // Several parts on one batch cue mean the answer split it. They are joined by start time,
        // and the stable sort keeps the answer's order for equal starts: "Hello" and "there"
        // become "Hello there".
        regrouped = regrouped || mine.size() > 1;
        std::stable_sort(mine.begin(), mine.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& [start, piece] : mine) {
            if (!texts[j].empty())
                texts[j] += joiner(texts[j], piece);
            texts[j] += piece;
        }
    }
    // A batch cue without any part fails the whole answer, so a returned list has a non-empty text
    // for each batch cue.
    if (missing > 0)
        return time_mismatch(missing, answer.size());
    return texts;
}

// Answer cue n goes to batch cue n. It does not compare the counts itself, so callers must have
// found them equal first.
Result<std::vector<std::string>> texts_by_position(const std::vector<SubtitleSegment>& answer) {
    std::vector<std::string> texts;
    texts.reserve(answer.size());
    for (std::size_t a = 0; a < answer.size(); ++a) {
        auto text = tidy_cue_text(answer[a].text);
        if (!text)
            return fail(fmt::format("BlankText: cue {} has no text", a + 1), ErrorKind::bad_answer);
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Scripts in which blanks do not separate words, so that counting words by blanks would see a
// whole sentence as one. Hangul is left out because Korean puts blanks between words.
bool writes_without_blanks(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(c, &status)) {
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_KHMER:
        case USCRIPT_MYANMAR:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A line needs two words, or one letter of a script written without blanks, before its coming back
// unchanged says anything: "Bob" and "1984" do not count, "Hello there" does, and a Han line
// counts at its first letter.
bool has_words_to_translate(std::string_view source) {
    // Tags are no words: "<font color=...>Bob</font>" is a name.
    const std::string plain = language_utils::strip_markup_tags(source);
    const std::string_view text = plain;
    std::size_t words = 0;
    bool in_word = false;
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    while (i < size) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, size, c);
        // A malformed byte sequence decodes to a negative value and ends the word, as a blank
        // does.
        if (c < 0 || u_isUWhiteSpace(c)) {
            in_word = false;
            continue;
        }
        // Digits, apostrophes and hyphens neither start nor end a word, so "don't" counts once.
        if (!u_isalpha(c))
            continue;
        if (writes_without_blanks(c))
            return true;
        if (!in_word)
            ++words;
        in_word = true;
    }
    return words >= 2;
}

namespace {

// "www.", "://" or a word like "site.com" (letters, a dot, two to six letters at its end).
bool names_a_site(std::string_view text) {
    if (text.find("www.") != std::string_view::npos || text.find("://") != std::string_view::npos)
        return true;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = from;
        while (to < text.size() && !is_blank(text[to]))
            ++to;
        std::string_view word = text.substr(from, to - from);
        // Closing marks go first, so that "site.com." still ends in "com"; "U.S." becomes "U.S",
        // whose single letter after the dot is too short.
        while (!word.empty() &&
               std::string_view(".,;:!?)]\"'").find(word.back()) != std::string_view::npos)
            word.remove_suffix(1);
        const std::size_t dot = word.rfind('.');
        if (dot != std::string_view::npos && dot > 0 && word.size() - dot - 1 >= 2 &&
            word.size() - dot - 1 <= 6) {
            const std::string_view tld = word.substr(dot + 1);
            // Only lowercase letters count after the dot, so a missing blank between sentences, as
            // in "done.Then", is not taken for a site.
            if (std::all_of(tld.begin(), tld.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                std::isalnum(static_cast<unsigned char>(word[dot - 1])))
                return true;
        }
        from = to + 1;
    }
    return false;
}

}  // namespace

// A line that may stay as it is whatever stands around it: it names a site, or has no letter in
// any script. A blank line, a number or a music sign therefore counts as kept.
bool is_kept_line(std::string_view source) {
    const std::string plain = language_utils::strip_markup_tags(source);
    const std::string_view text = trim(plain);
    if (names_a_site(text))
        return true;
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    while (i < size) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, size, c);
        if (c >= 0 && u_isalpha(c))
            return false;
    }
    return true;
}

namespace {

// A line as a credit is written: a few words, each capitalised but for the particles of names
// and credits, and no sentence's closing mark.
bool reads_as_credit(std::string_view source) {
    static constexpr std::string_view kParticles[] = {
        "de", "da",  "di",  "du", "des", "del",  "della", "van", "von", "der", "den", "le", "la",
        "of", "the", "and", "by", "as",  "with", "y",     "e",   "et",  "und", "&",   "-",  "/"};
    const std::string plain = language_utils::strip_markup_tags(source);
    const std::string_view text = trim(plain);
    if (text.empty())
        return false;
    // The Unicode property covers commas and colons as well as full stops, so a line that runs on
    // into the next cue is no credit either; the ellipsis is tested by its own code point.
    const auto last = language_utils::decode_last_char(text).value;
    if (u_hasBinaryProperty(last, UCHAR_TERMINAL_PUNCTUATION) || last == 0x2026)
        return false;
    std::size_t words = 0;
    std::size_t capitalised = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = from;
        while (to < text.size() && !is_blank(text[to]))
            ++to;
        const std::string_view word = text.substr(from, to - from);
        from = to + 1;
        if (word.empty())
            continue;
        ++words;
        const auto first = language_utils::decode_char_at(word, 0).value;
        // A word that starts with a digit or a sign counts as capitalised. Letters of scripts
        // without case are neither upper nor title case, so a line in such a script falls through
        // to the particle test and is refused.
        if (u_isupper(first) || u_istitle(first) || !u_isalpha(first)) {
            ++capitalised;
            continue;
        }
        // One ordinary lowercase word settles it: "Directed by" passes, as "by" is a particle,
        // while "He went home" fails at "went".
        if (std::find(std::begin(kParticles), std::end(kParticles), word) == std::end(kParticles))
            return false;
    }
    return words <= 6 && capitalised > 0;
}

}  // namespace

// Judges each line alone and then by its neighbours, so the result depends on the span given: the
// same credit may be kept within a full list and not in a shorter cut of it.
std::vector<bool> kept_lines(std::span<const SubtitleSegment> sources) {
    // Three in a row, or two that are the whole list (a batch of the roll).
    const std::size_t run = std::max<std::size_t>(2, std::min<std::size_t>(3, sources.size()));
    std::vector<bool> kept(sources.size(), false);
    std::vector<bool> credit(sources.size(), false);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        kept[i] = is_kept_line(sources[i].text);
        // Sites and lines without letters help to fill a run, so a number between two names does
        // not break it.
        credit[i] = kept[i] || reads_as_credit(sources[i].text);
    }
    // Credits come in runs (a roll, a cast list); one such line among dialogue is dialogue.
    for (std::size_t i = 0; i < sources.size();) {
        std::size_t j = i;
        while (j < sources.size() && credit[j])
            ++j;
        if (j - i >= run)
            for (std::size_t k = i; k < j; ++k)
                kept[k] = true;
        // Moves on by at least one line; without that a line that is no credit would hold the loop
        // in place.
        i = j == i ? i + 1 : j;
    }
    return kept;
}

// `text` must already be tidied, as only the source is tidied here. A source with fewer than two
// words is never reported, since a name rightly comes back the same.
bool came_back_unchanged(std::string_view source, std::string_view text) {
    source = trim(source);
    return has_words_to_translate(source) && tidy_cue_text(source) == text;
}

// Counts plain echoes, with no allowance for credits, sites or the target language, which
// count_untranslated_lines makes. Both lists are paired by position and the longer one's tail is
// ignored.
UnchangedLines count_unchanged_lines(const std::vector<SubtitleSegment>& sources,
                                     const std::vector<SubtitleSegment>& translated) {
    UnchangedLines out;
    for (std::size_t i = 0; i < sources.size() && i < translated.size(); ++i) {
        if (!has_words_to_translate(trim(sources[i].text)))
            continue;
        ++out.translatable;
        if (came_back_unchanged(sources[i].text, translated[i].text)) {
            ++out.unchanged;
            out.lines.push_back(translated[i].text);
        }
    }
    return out;
}

namespace {

// Calls `counted(i, untranslated)` for each cue with words to translate.
template <typename Counted>
void each_translatable(std::span<const SubtitleSegment> sources, std::span<const std::string> texts,
                       std::string_view target_language, Counted&& counted) {
    const std::vector<bool> kept = kept_lines(sources);
    for (std::size_t i = 0; i < sources.size() && i < texts.size(); ++i) {
        if (!has_words_to_translate(trim(sources[i].text)))
            continue;
        // The language identifier comes last, so it runs only for lines that came back unchanged
        // and are not kept. Without a target language that excuse is dropped and such a line
        // counts as untranslated.
        counted(
            i, came_back_unchanged(sources[i].text, texts[i]) && !kept[i] &&
                   !(!target_language.empty() && is_in_language(sources[i].text, target_language)));
    }
}

}  // namespace

UntranslatedLines count_untranslated_lines(std::span<const SubtitleSegment> sources,
                                           std::span<const std::string> texts,
                                           std::string_view target_language) {
    UntranslatedLines out;
    each_translatable(sources, texts, target_language, [&out](std::size_t, bool untranslated) {
        ++out.translatable;
        if (untranslated)
            ++out.untranslated;
    });
    return out;
}

std::vector<std::size_t> untranslated_cue_positions(std::span<const SubtitleSegment> sources,
                                                    std::span<const std::string> texts,
                                                    std::string_view target_language) {
    std::vector<std::size_t> out;
    each_translatable(sources, texts, target_language, [&out](std::size_t i, bool untranslated) {
        if (untranslated)
            out.push_back(i);
    });
    return out;
}

// Puts the first 8 lines in curly quotes on one line, each line break turned into a blank, and
// adds an ellipsis when there are more: 9 lines give 8 quotes and the ellipsis.
std::string quoted_lines(const std::vector<std::string>& lines) {
    constexpr std::size_t kNamed = 8;
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < kNamed; ++i) {
        std::string line = lines[i];
        std::replace(line.begin(), line.end(), '\n', ' ');
        if (!out.empty())
            out += ", ";
        out += "\u201C" + line + "\u201D";
    }
    if (lines.size() > kNamed)
        out += ", \u2026";
    return out;
}

// Trims both ends, drops blank lines and the blanks that end a line, but keeps those that begin an
// inner line: "a \n\n b" becomes "a\n b". Tidying a result again changes nothing, which the
// comparisons with tidied sources rely on. Nothing is returned when no text is left.
std::optional<std::string> tidy_cue_text(std::string_view text) {
    std::string out;
    text = trim(text);
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        std::string_view kept = line;
        while (!kept.empty() && is_blank(kept.back()))
            kept.remove_suffix(1);
        if (!trim(kept).empty()) {
            if (!out.empty())
                out += '\n';
            out += kept;
        }
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// True only when each cue with words to translate came back as its source; one changed cue is
// enough for false. Cues with too few words are passed over, and a batch made up of those alone
// gives false, as it proves nothing.
bool repeats_source(const std::vector<SubtitleSegment>& batch,
                    const std::vector<std::string>& texts) {
    bool any = false;
    for (std::size_t i = 0; i < batch.size() && i < texts.size(); ++i) {
        const std::string_view source = trim(batch[i].text);
        if (!has_words_to_translate(source))
            continue;
        const auto tidied = tidy_cue_text(source);
        if (!tidied || *tidied != texts[i])
            return false;
        any = true;
    }
    return any;
}

namespace {

// The scripts a language is written in, by the language part of its code; empty when unknown.
std::vector<UScriptCode> scripts_of_language(std::string_view code) {
    // "zh-TW" and "zh_TW" both become "zh". The comparison is by exact lowercase letters, so "ZH"
    // is an unknown language and no script test is made for it.
    const std::string_view lang = code.substr(0, code.find_first_of("-_"));
    if (lang == "zh")
        return {USCRIPT_HAN};
    if (lang == "ja")
        return {USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA};
    if (lang == "ko")
        return {USCRIPT_HANGUL, USCRIPT_HAN};
    if (lang == "ru" || lang == "uk" || lang == "bg" || lang == "sr")
        return {USCRIPT_CYRILLIC};
    if (lang == "ar" || lang == "fa" || lang == "ur")
        return {USCRIPT_ARABIC};
    if (lang == "he" || lang == "yi")
        return {USCRIPT_HEBREW};
    if (lang == "el")
        return {USCRIPT_GREEK};
    if (lang == "th")
        return {USCRIPT_THAI};
    if (lang == "hi")
        return {USCRIPT_DEVANAGARI};
    static constexpr std::string_view kLatin[] = {
        "en", "fr", "de", "es", "pt", "it", "nl", "pl", "tr", "vi", "id", "ms", "sv", "da",
        "no", "nb", "fi", "cs", "sk", "ro", "hu", "hr", "sl", "ca", "et", "lv", "lt", "tl"};
    for (std::string_view latin : kLatin) {
        if (lang == latin)
            return {USCRIPT_LATIN};
    }
    return {};
}

}  // namespace

// False when the target's scripts are unknown or the text has no letters to judge by, so it
// answers true only on evidence.
bool script_differs_from_target(std::string_view text, std::string_view target_language) {
    const std::vector<UScriptCode> wanted = scripts_of_language(target_language);
    if (wanted.empty())
        return false;
    std::size_t in_target = 0;
    std::size_t letters = 0;
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    while (i < size) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, size, c);
        if (c < 0 || !u_isalpha(c))
            continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(c, &status);
        // Letters shared between scripts speak for no language and would thin out the count on
        // either side.
        if (U_FAILURE(status) || script == USCRIPT_COMMON || script == USCRIPT_INHERITED)
            continue;
        ++letters;
        if (std::find(wanted.begin(), wanted.end(), script) != wanted.end())
            ++in_target;
    }
    // Fewer than half must be in the target's scripts: 4 of 10 gives 8 < 10 and differs, 5 of 10
    // does not.
    return letters > 0 && in_target * 2 < letters;
}

namespace {

// Cues a model adds after an answer of one cue per batch cue, such as a translator's note: the
// answer's first cues fit the batch by position, its last covers the last batch cue to its end,
// and each added cue lies inside that cue's time. A merge or split would move a start, and a
// last cue split in two would end early.
std::size_t trailing_notes(const std::vector<SubtitleSegment>& batch,
                           const std::vector<SubtitleSegment>& answer) {
    const std::size_t n = batch.size();
    // Added cues can exist only when the answer is longer than the batch; this also keeps n - 1
    // and the head's range valid below.
    if (n == 0 || answer.size() <= n)
        return 0;
    const std::vector<SubtitleSegment> head(answer.begin(),
                                            answer.begin() + static_cast<std::ptrdiff_t>(n));
    if (!starts_fit(batch, head))
        return 0;
    const SubtitleSegment& last = batch[n - 1];
    // Taken from the last cue itself, so the end and the added cues are compared after the same
    // move of times that starts_fit allows.
    const double shift = head[n - 1].start - last.start;
    const double tolerance = start_tolerances(batch)[n - 1];
    if (!(std::abs(head[n - 1].end - shift - last.end) <= tolerance))
        return 0;
    for (std::size_t i = n; i < answer.size(); ++i) {
        const double start = answer[i].start - shift;
        const double end = answer[i].end - shift;
        // Written as a negated test so that a time that is NaN refuses the note. With a last batch
        // cue of 10-12, an added cue 11-12 passes, while 15-16 is refused unless the tolerance is
        // wide enough to reach it.
        if (!(start >= last.start - tolerance && end <= last.end + tolerance && start <= end))
            return 0;
    }
    return answer.size() - n;
}

}  // namespace

// Gives one tidied text for each batch cue, or a bad_answer error. The order of the tries matters:
// notes go first because they would spoil the equal count that placement by position needs, and
// times are tried before falling back on count and order alone.
Result<MatchedAnswer> match_answer_to_batch(const std::vector<SubtitleSegment>& batch,
                                            const std::vector<SubtitleSegment>& full_answer,
                                            const AnswerChecks& checks) {
    MatchedAnswer matched;
    matched.notes_dropped = trailing_notes(batch, full_answer);
    const std::vector<SubtitleSegment> answer(
        full_answer.begin(),
        full_answer.end() - static_cast<std::ptrdiff_t>(matched.notes_dropped));
    Result<std::vector<std::string>> texts = std::vector<std::string>{};
    if (starts_fit(batch, answer)) {
        texts = texts_by_position(answer);
    } else {
        bool blank = false;
        texts = texts_by_time(batch, answer, matched.regrouped, matched.reordered, blank);
        // Times that name no batch cue are no key: with the count and the order kept, the
        // answer is the batch's.
        if (!texts && !blank && answer.size() == batch.size() &&
            start_order(answer) == start_order(batch)) {
            // The failed try by time may have set these before it gave up, and they would describe
            // a placement that is not used.
            matched.regrouped = matched.reordered = false;
            texts = texts_by_position(answer);
        }
        // With differing counts the two numbers replace the time error; a blank text keeps its own
        // message.
        if (!texts && answer.size() != batch.size() && !blank)
            return fail(
                fmt::format("CountMismatch: expected {}, got {}", batch.size(), answer.size()),
                ErrorKind::bad_answer);
    }
    if (!texts)
        return std::unexpected(std::move(texts.error()));
    matched.texts = std::move(*texts);
    // After a merge or split the positions differ anyway, so they no longer show that the model
    // changed the order.
    if (matched.regrouped)
        matched.reordered = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (came_back_unchanged(batch[i].text, matched.texts[i]))
            ++matched.unchanged;
    }
    if (repeats_source(batch, matched.texts)) {
        std::string sources;
        for (const SubtitleSegment& cue : batch)
            sources += cue.text + "\n";
        // Once the run has translated, names, credits and sites are kept in any script; other
        // lines in a script the target does not use were not translated.
        bool all_kept = true;
        const std::vector<bool> kept = kept_lines(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // Cues with too few words have no say here, just as in repeats_source.
            if (has_words_to_translate(trim(batch[i].text)) && !kept[i])
                all_kept = false;
        }
        // A full echo is refused outright while it may not be right. Otherwise it is refused only
        // if some line is not of the kept kind and the batch's letters are mostly outside the
        // target's scripts: an echoed English batch passes for a French target and fails for a
        // Russian one.
        if (!checks.echo_may_be_right ||
            (!all_kept && script_differs_from_target(sources, checks.target_language)))
            return std::unexpected(not_translated_error());
    }
    return matched;
}

Error not_translated_error() {
    Error error(std::string(kNotTranslated), ErrorKind::bad_answer);
    // The reason tells this failure from the other bad_answer errors, such as TimeMismatch;
    // is_not_translated needs both the kind and the reason to match.
    error.service.reason = std::string(kNotTranslatedReason);
    return error;
}

bool is_not_translated(const Error& error) {
    return error.is(ErrorKind::bad_answer) && error.service.reason == kNotTranslatedReason;
}

}  // namespace tarnwick::commands::ai_subtitles
