#include "commands/ai_subtitles/translation/answer_matching.h"

#include <fmt/format.h>

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;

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
            if (j != i && d > 0.0)
                gap = std::min(gap, d);
        }
        if (std::isfinite(gap))
            out[i] = std::max(kStartTolerance, gap / 3.0);
    }
    return out;
}

// Each answer cue on the unused batch cue with the nearest start within its tolerance (the
// nearer end, then the batch's order, among equal starts); nothing when some cue finds none.
Result<std::vector<std::size_t>> placement_by_time(const std::vector<SubtitleSegment>& batch,
                                                   const std::vector<SubtitleSegment>& answer) {
    const std::vector<double> tolerance = start_tolerances(batch);
    std::vector<bool> used(batch.size(), false);
    std::vector<std::size_t> places;
    std::size_t unmatched = 0;
    for (const SubtitleSegment& cue : answer) {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const double off = std::abs(cue.start - batch[i].start);
            if (used[i] || !(off <= tolerance[i]))
                continue;
            const auto nearer = [&](std::size_t a, std::size_t b) {
                const double oa = std::abs(cue.start - batch[a].start);
                const double ob = std::abs(cue.start - batch[b].start);
                if (oa != ob)
                    return oa < ob;
                return std::abs(cue.end - batch[a].end) < std::abs(cue.end - batch[b].end);
            };
            if (!best || nearer(i, *best))
                best = i;
        }
        if (!best) {
            ++unmatched;
            continue;
        }
        used[*best] = true;
        places.push_back(*best);
    }
    if (unmatched > 0)
        return fail(fmt::format("TimeMismatch: {} of {} cues carry no time of the batch", unmatched,
                                answer.size()),
                    ErrorKind::bad_answer);
    return places;
}

// Where each answer cue goes: by position when the answer keeps the batch's order, else by
// its times.
Result<std::vector<std::size_t>> placement(const std::vector<SubtitleSegment>& batch,
                                           const std::vector<SubtitleSegment>& answer) {
    if (answer.size() != batch.size())
        return fail(fmt::format("CountMismatch: expected {}, got {}", batch.size(), answer.size()),
                    ErrorKind::bad_answer);
    if (start_order(answer) == start_order(batch)) {
        std::vector<std::size_t> places(answer.size());
        std::iota(places.begin(), places.end(), std::size_t{0});
        return places;
    }
    return placement_by_time(batch, answer);
}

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

// A cue a translation would change: words in a script without blanks, or two words.
bool has_words_to_translate(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    std::int32_t i = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    while (i < size) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, size, c);
        if (c < 0 || u_isUWhiteSpace(c)) {
            in_word = false;
            continue;
        }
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

}  // namespace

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

Result<MatchedAnswer> match_answer_to_batch(const std::vector<SubtitleSegment>& batch,
                                            const std::vector<SubtitleSegment>& answer) {
    auto places = placement(batch, answer);
    if (!places)
        return std::unexpected(std::move(places.error()));
    MatchedAnswer matched;
    matched.texts.resize(batch.size());
    for (std::size_t a = 0; a < answer.size(); ++a) {
        const std::size_t at = (*places)[a];
        matched.reordered = matched.reordered || at != a;
        auto text = tidy_cue_text(answer[a].text);
        if (!text)
            return fail(fmt::format("BlankText: cue {} has no text", at + 1),
                        ErrorKind::bad_answer);
        matched.texts[at] = std::move(*text);
    }
    if (repeats_source(batch, matched.texts))
        return fail(std::string(kNotTranslated), ErrorKind::bad_answer);
    return matched;
}

}  // namespace tarnwick::commands::ai_subtitles
