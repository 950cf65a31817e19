#include "commands/subtitle_refine/word_owners.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "commands/subtitle_refine/letter_compare.h"
#include "commands/subtitle_refine/lower_case.h"
#include "commands/subtitle_refine/respelling.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The runs of pairs that follow each other on both sides within one cue, each passed to
// `visit(i, j)` (pairs i..j-1).
template <typename CueOf, typename Visit>
void for_each_paired_run(const Pairs& pairs, const CueOf& cue_of, const Visit& visit) {
    for (std::size_t i = 0; i < pairs.size();) {
        const std::uint64_t c = cue_of(pairs[i].second);
        std::size_t j = i + 1;
        while (j < pairs.size() && pairs[j].first == pairs[j - 1].first + 1 &&
               pairs[j].second == pairs[j - 1].second + 1 && cue_of(pairs[j].second) == c)
            ++j;
        visit(i, j);
        i = j;
    }
}

// Whether `text` holds nothing but blanks and the stops that end a phrase (and, with `letters`,
// compared letters).
bool only_stops(std::string_view text, bool letters) {
    for (std::size_t offset = 0; offset < text.size();) {
        const auto c = decode_char_at(text, offset);
        offset += c.length;
        if (letters && is_compared(c.value))
            continue;
        if (c.value == U' ' || c.value == U'\t' || c.value == U'\n' ||
            std::u32string_view(U".,;:!?\u3002\uFF0C\u3001\uFF01\uFF1F\uFF1B\uFF1A")
                    .find(c.value) != std::u32string_view::npos)
            continue;
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> without_leading(std::string_view text, std::u32string_view restated) {
    std::size_t matched = 0;
    std::size_t offset = 0;
    bool same = true;
    while (offset < text.size() && matched < restated.size() && same) {
        // An ASCII byte is one character, its compared letter (if any) told by the table.
        if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
            ++offset;
            if (const char32_t l = kAsciiLetters[byte]; l != 0)
                same = restated[matched++] == l;
            continue;
        }
        const auto c = decode_char_at(text, offset);
        offset += c.length;
        if (!is_compared(c.value))
            continue;
        auto compare = [&](char32_t l) {
            if (matched >= restated.size() || restated[matched] != l)
                same = false;
            ++matched;
        };
        emit_lower(c.value, compare);
    }
    if (!same || matched < restated.size())
        return std::nullopt;
    // The punctuation and space that followed the restated words go with them.
    while (offset < text.size()) {
        if (const auto byte = static_cast<unsigned char>(text[offset]); byte < 0x80) {
            if (kAsciiLetters[byte] != 0)
                break;
            ++offset;
            continue;
        }
        const auto c = decode_char_at(text, offset);
        if (is_compared(c.value))
            break;
        offset += c.length;
    }
    return std::string(text.substr(offset));
}

namespace {

// Where the token starting at byte `at` of `text` is written from: a sign read apart from its
// number ("$" of "$40") stands before it.
std::size_t written_from(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    while (at > 0) {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::string_view c = text.substr(start, at - start);
        if (is_compared(decode_char_at(c, 0).value) || only_stops(c, false))
            break;
        at = start;
    }
    return at;
}

// The text from the token starting at byte `at` on.
std::string text_from(std::string_view text, std::size_t at) {
    return std::string(text.substr(written_from(text, at)));
}

// The text before the token starting at byte `at`, without the blanks and stops before it.
std::string text_before(std::string_view text, std::size_t at) {
    std::string_view kept = text.substr(0, written_from(text, at));
    while (!kept.empty()) {
        std::size_t start = kept.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80)
            --start;
        if (!only_stops(kept.substr(start), false))
            break;
        kept = kept.substr(0, start);
    }
    return std::string(kept);
}

}  // namespace

bool holds_json_mark(std::string_view text) {
    for (const std::string_view mark : {"{\"", "\"}", "\"word_start\"", "\"word_end\"", "\"text\"",
                                        "\"start\"", "\"end\"", "\"speaker\""}) {
        if (text.find(mark) != std::string_view::npos)
            return true;
    }
    return false;
}

WordOwners assign_words(const std::vector<std::string*>& texts,
                        const std::vector<SubtitleWord>& words, const FoldedWords& folded,
                        const TokenVocabulary& vocabulary, const CuePlaces& places) {
    const std::size_t cues = texts.size();
    WordOwners out;
    out.owner.assign(words.size(), kNoCue);
    out.paired.assign(words.size(), false);
    out.loose_head.assign(cues, true);
    out.loose_tail.assign(cues, true);
    out.seen.assign(cues, false);
    std::vector<std::uint64_t>& owner = out.owner;
    std::vector<bool>& paired = out.paired;
    std::vector<bool>& loose_head = out.loose_head;
    std::vector<bool>& loose_tail = out.loose_tail;
    std::vector<bool>& seen = out.seen;

    // Every cue's tokens in one run, each cue's from its start on.
    CueTokens refined;
    std::vector<std::size_t> cue_starts;
    cue_starts.reserve(cues + 1);
    for (const std::string* text : texts) {
        cue_starts.push_back(refined.tokens.size());
        if (!holds_json_syntax(*text))
            vocabulary.tokenize(*text, refined);
    }
    cue_starts.push_back(refined.tokens.size());
    const auto cue_of_token = [&](std::size_t t) {
        return static_cast<std::uint64_t>(
            std::upper_bound(cue_starts.begin(), cue_starts.end() - 1, t) - cue_starts.begin() - 1);
    };

    AlignScratch scratch;
    Pairs pairs;
    align_into(folded.all(), run_of(refined), 0, 0, pairs, scratch);

    const TokenRun heard = folded.all();
    const TokenRun said = run_of(refined);
    const auto off = [&](std::uint64_t c, std::size_t token) {
        return places.distance(c, folded.word_of(token));
    };
    // A phrase said twice ("for nearly an hour") may pair with either place: a cue's run of
    // paired tokens that lies away from its claim moves to the same words nearer it, when no
    // other pairing holds those.
    for_each_paired_run(pairs, cue_of_token, [&](std::size_t i, std::size_t j) {
        const std::uint64_t c = cue_of_token(pairs[i].second);
        const std::size_t n = j - i;
        const std::size_t at = pairs[i].first;
        const auto run_off = [&](std::size_t s) { return off(c, s) + off(c, s + n - 1); };
        if (off(c, at) <= places.slack && off(c, at + n - 1) <= places.slack)
            return;
        const std::size_t lo = i > 0 ? pairs[i - 1].first + 1 : 0;
        const std::size_t hi = j < pairs.size() ? pairs[j].first : heard.size;
        std::size_t best = at;
        double best_off = run_off(at);
        for (std::size_t s = lo; s + n <= hi; ++s) {
            if (s == at)
                continue;
            std::size_t m = 0;
            while (m < n && heard[s + m].key == heard[at + m].key)
                ++m;
            if (m == n && run_off(s) < best_off) {
                best = s;
                best_off = run_off(s);
            }
        }
        for (std::size_t m = 0; m < n; ++m)
            pairs[i + m].first = static_cast<std::uint32_t>(best + m);
    });
    // Two texts saying the words that were said once ("so we started the" in a cue and again
    // in the next): the alignment pairs them with the later text; they go to the text whose
    // claim holds them, when its tokens there pair with nothing else.
    for_each_paired_run(pairs, cue_of_token, [&](std::size_t i, std::size_t j) {
        const std::uint64_t c = cue_of_token(pairs[i].second);
        const std::size_t n = j - i;
        const std::size_t at = pairs[i].first;
        const std::size_t from = pairs[i].second;
        const auto run_off = [&](std::uint64_t cue) { return off(cue, at) + off(cue, at + n - 1); };
        if (off(c, at) <= places.slack && off(c, at + n - 1) <= places.slack)
            return;
        const std::size_t lo = i > 0 ? pairs[i - 1].second + 1 : 0;
        const std::size_t hi = j < pairs.size() ? pairs[j].second : said.size;
        std::size_t best = from;
        double best_off = run_off(c);
        for (std::size_t s = lo; s + n <= hi; ++s) {
            // Not the run's own tokens, and within one other cue.
            if (s + n > from && s < from + n)
                continue;
            const std::uint64_t other = cue_of_token(s);
            if (other == c || cue_of_token(s + n - 1) != other)
                continue;
            std::size_t m = 0;
            while (m < n && said[s + m].key == said[from + m].key)
                ++m;
            if (m == n && off(other, at) <= places.slack &&
                off(other, at + n - 1) <= places.slack && run_off(other) < best_off) {
                best = s;
                best_off = run_off(other);
            }
        }
        for (std::size_t m = 0; m < n; ++m)
            pairs[i + m].second = static_cast<std::uint32_t>(best + m);
    });
    pair_first_saying(heard, pairs, true, cue_of_token);
    // Whether cue tokens r0..r1-1 respell the words of tokens f0..f1-1 ("PyTorch" for "pie
    // torch").
    const auto respells = [&](std::size_t r0, std::size_t r1, std::size_t f0, std::size_t f1) {
        return r1 > r0 && f1 > f0 &&
               respelt(heard, f0, f1, weight_of(heard, f0, f1, true), said, r0, r1,
                       weight_of(said, r0, r1, true));
    };

    // Words the alignment pairs belong to their token's cue (the first pairing of the word).
    // Each cue's first and last paired token, and the words they pair with.
    std::vector<std::size_t> first_r(cues, 0);
    std::vector<std::size_t> last_r(cues, 0);
    std::vector<std::uint64_t> first_w(cues, 0);
    std::vector<std::uint64_t> last_w(cues, 0);
    std::vector<std::size_t> paired_tokens(cues, 0);
    for (const auto& [f, r] : pairs) {
        const std::uint64_t c = cue_of_token(r);
        const std::uint64_t last = folded.last_word_of(f);
        for (std::uint64_t k = folded.word_of(f); k <= last; ++k) {
            if (owner[k] == kNoCue)
                owner[k] = c;
            paired[k] = true;
        }
        // A phrase begun again pairs twice with the same tokens: they count once.
        if (!seen[c] || r > last_r[c]) {
            loose_tail[c] = r + 1 < cue_starts[c + 1];
            last_r[c] = r;
            ++paired_tokens[c];
        }
        if (!seen[c]) {
            loose_head[c] = r > cue_starts[c];
            first_r[c] = r;
            first_w[c] = folded.word_of(f);
        }
        seen[c] = true;
        last_w[c] = last;
    }
    // A cue that starts with the words its neighbour's edge respells, within the neighbour's
    // claim, writes those words twice: they stay with the respelling, and the cue keeps the
    // rest of its text (a cue that says nothing else is dropped).
    LetterBuffer restated;
    for (std::uint64_t c = 0; c + 1 < cues; ++c) {
        const std::uint64_t h = c + 1;
        if (!seen[c] || !seen[h] || !loose_tail[c] || loose_head[h] ||
            first_w[h] != last_w[c] + 1 || owner[first_w[h]] != h ||
            places.distance(c, first_w[h]) > 0.0)
            continue;
        std::uint64_t to = first_w[h];  // the last of the words said twice
        while (to < last_w[h] && owner[to + 1] == h && paired[to + 1] &&
               places.distance(c, to + 1) <= 0.0)
            ++to;
        if (!respells(last_r[c] + 1, cue_starts[c + 1], folded.token_of(first_w[h]),
                      folded.token_of(to + 1)))
            continue;
        if (to == last_w[h] && paired_tokens[h] == cue_starts[h + 1] - cue_starts[h]) {
            seen[h] = false;
        } else {
            restated.clear();
            for (std::uint64_t k = first_w[h]; k <= to; ++k)
                restated.append(words[k].word);
            auto rest = without_leading(*texts[h], restated.view());
            if (!rest)
                continue;
            *texts[h] = std::move(*rest);
            first_w[h] = to + 1;
        }
        for (std::uint64_t k = last_w[c] + 1; k <= to; ++k)
            owner[k] = c;
    }
    // Two texts saying at their boundary the words that were said once there ("report" | "report
    // the numbers"): the text that pairs them keeps them, and the other loses them at its edge.
    std::vector<std::uint64_t> heard_of(said.size, kNoCue);  // the heard token each pairs with
    for (const auto& [f, r] : pairs) {
        if (heard_of[r] == kNoCue)
            heard_of[r] = f;
    }
    // Whether text tokens r0..r0+n-1 say what the paired p0..p0+n-1 say, those pairing with
    // heard tokens one after another.
    const auto restated_by = [&](std::size_t r0, std::size_t p0, std::size_t n) {
        for (std::size_t m = 0; m < n; ++m) {
            if (said[r0 + m].key != said[p0 + m].key || heard_of[p0 + m] == kNoCue ||
                (m > 0 && heard_of[p0 + m] != heard_of[p0 + m - 1] + 1))
                return false;
        }
        return n > 0;
    };
    for (std::uint64_t c = 0; c + 1 < cues; ++c) {
        const std::uint64_t h = c + 1;
        if (!seen[c] || !seen[h])
            continue;
        const std::size_t end_c = cue_starts[h];
        if (loose_head[h] && !loose_tail[c]) {
            const std::size_t n = first_r[h] - cue_starts[h];
            if (n <= end_c - cue_starts[c] && restated_by(cue_starts[h], end_c - n, n)) {
                *texts[h] = text_from(*texts[h], said[first_r[h]].source);
                loose_head[h] = false;
            }
        } else if (loose_tail[c] && !loose_head[h]) {
            const std::size_t n = end_c - (last_r[c] + 1);
            if (n <= cue_starts[h + 1] - cue_starts[h] && restated_by(last_r[c] + 1, end_c, n)) {
                *texts[c] = text_before(*texts[c], said[last_r[c] + 1].source);
                loose_tail[c] = false;
            }
        }
    }
    // The rest go, in order, to the nearest cue by its claim among those the alignment leaves
    // possible (between the cues of the paired words around them), when one is near enough.
    std::uint64_t low = 0;
    for (std::size_t k = 0; k < words.size();) {
        if (owner[k] != kNoCue) {
            low = owner[k];
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < words.size() && owner[end] == kNoCue)
            ++end;
        const std::uint64_t high = end < words.size() ? owner[end] : cues - 1;
        // Words between two cues that one of them respells at its edge belong to that text,
        // whatever its claim says (a model's texts one cue late).
        if (k > 0 && end < words.size() && low != high) {
            const std::size_t f0 = folded.token_of(k);
            const std::size_t f1 = folded.token_of(end);
            std::uint64_t to = kNoCue;
            if (loose_tail[low] && respells(last_r[low] + 1, cue_starts[low + 1], f0, f1))
                to = low;
            else if (loose_head[high] && respells(cue_starts[high], first_r[high], f0, f1))
                to = high;
            if (to != kNoCue) {
                std::fill(owner.begin() + static_cast<long>(k),
                          owner.begin() + static_cast<long>(end), to);
                k = end;
                continue;
            }
        }
        std::uint64_t floor = low;
        for (std::size_t j = k; j < end && cues > 0; ++j) {
            std::uint64_t best = kNoCue;
            for (std::uint64_t c = floor; c <= high && c < cues; ++c) {
                if (best == kNoCue || places.distance(c, j) < places.distance(best, j))
                    best = c;
            }
            if (best != kNoCue && places.distance(best, j) <= places.slack) {
                owner[j] = best;
                floor = best;
            }
        }
        k = end;
    }
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
