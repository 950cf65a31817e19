#pragma once

// Runs of a hold's tokens and their alignment: the pairs of a longest common subsequence of two
// runs' keys, found with the bit-parallel table (one machine word of columns a step, the
// columns of each key found through an open-addressed hash table of the keys), long runs cut
// into pieces of proportional length first.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/cue_tokens.h"

namespace tarnwick::commands::subtitle_refine {

// A run of tokens with the letters they point into.
struct TokenRun {
    const CueToken* tokens = nullptr;
    std::size_t size = 0;
    const CueTokens* owner = nullptr;

    const CueToken& operator[](std::size_t i) const { return tokens[i]; }
    TokenRun sub(std::size_t from, std::size_t to) const {
        return {tokens + from, to - from, owner};
    }
    std::u32string_view letters(std::size_t i) const { return owner->letters_of(tokens[i]); }
};

inline TokenRun run_of(const CueTokens& t) {
    return {t.tokens.data(), t.tokens.size(), &t};
}

// Reused between the cues of one hold.
struct AlignScratch {
    // The alignment's table a row at a time as bits, one per column: clear where the row's
    // length of the longest common run grows by one at that column (every row kept, for the
    // walk back).
    std::vector<std::uint64_t> rows;
    // The columns each key of the second run lies at, one bit each, found by an open-addressed
    // table of the keys (the mask's number + 1; 0 is free).
    std::vector<std::uint64_t> masks;
    std::vector<std::uint32_t> slots;
    std::vector<std::uint64_t> slot_keys;
};

// The pairs of an alignment of `a` and `b` (a longest common subsequence of their keys), in
// order, as indexes into each, appended to `out` offset by `a_at` and `b_at`.
void align_into(TokenRun a, TokenRun b, std::size_t a_at, std::size_t b_at,
                std::vector<std::pair<std::uint32_t, std::uint32_t>>& out, AlignScratch& scratch);

// What tokens from..to-1 of `run` weigh, hesitations left out when `skip_fillers`.
std::uint64_t weight_of(TokenRun run, std::size_t from, std::size_t to, bool skip_fillers);

// The last `k` keys of `run` are `keys` (the first `k` when `at_end` is false).
inline bool restates(TokenRun refined, std::size_t from, std::size_t to, TokenRun neighbour,
                     bool neighbour_before) {
    const std::size_t k = to - from;
    if (k == 0 || neighbour.size < k)
        return false;
    const std::size_t n0 = neighbour_before ? neighbour.size - k : 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (refined[from + i].key != neighbour[n0 + i].key)
            return false;
    }
    return true;
}

// A phrase said again as one begins again ("they were going to they were going to", "the the")
// is read with its later saying a hesitation, the text being taken to say the first; but an
// alignment walked back from its end pairs a text that says the phrase once with the later one,
// and the first then counts as lost. Where the later saying is paired and the first not at all,
// its pairs go to the first (`both`: are given to both, either way round, so that the words of
// both go with the one text that says them).
// `pairs` (index in `heard`, index in the text) in order; `cue_of(r)` names the cue of text
// token r, and a saying paired across two cues is left as it is.
template <typename CueOf>
void pair_first_saying(TokenRun heard, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                       bool both, const CueOf& cue_of) {
    // As long as the longest restart the reading marks.
    constexpr std::size_t kLongestSaying = 6;
    for (std::size_t i = 0; i + 1 < heard.size; ++i) {
        for (std::size_t n = 1; n <= kLongestSaying && i + 2 * n <= heard.size; ++n) {
            std::size_t m = 0;
            while (m < n && heard[i + n + m].filler && heard[i + n + m].key == heard[i + m].key)
                ++m;
            if (m < n)
                continue;
            const auto at = static_cast<std::size_t>(
                std::lower_bound(pairs.begin(), pairs.end(), i,
                                 [](const auto& pair, std::size_t f) { return pair.first < f; }) -
                pairs.begin());
            std::size_t mid = at;  // the later saying's pairs: mid..end-1
            while (mid < pairs.size() && pairs[mid].first < i + n)
                ++mid;
            std::size_t end = mid;
            while (end < pairs.size() && pairs[end].first < i + 2 * n)
                ++end;
            std::size_t from = 0;  // the pairs of one saying, given to the other
            std::size_t count = 0;
            if (mid == at && end > mid) {
                from = mid;
                count = end - mid;
            } else if (both && end == mid && mid > at) {
                from = at;
                count = mid - at;
            }
            if (count == 0 || cue_of(pairs[from].second) != cue_of(pairs[from + count - 1].second))
                break;
            // Later to first: the tokens n before; first to later (kept where they are): n after.
            const bool to_first = from == mid;
            if (both) {
                std::array<std::pair<std::uint32_t, std::uint32_t>, kLongestSaying> saying{};
                const auto first = pairs.begin() + static_cast<long>(from);
                std::copy(first, first + static_cast<long>(count), saying.begin());
                pairs.insert(to_first ? first : first + static_cast<long>(count), saying.begin(),
                             saying.begin() + static_cast<long>(count));
                if (!to_first)
                    from += count;
            }
            for (std::size_t k = from; k < from + count; ++k) {
                pairs[k].first =
                    static_cast<std::uint32_t>(to_first ? pairs[k].first - n : pairs[k].first + n);
            }
            i += 2 * n - 1;
            break;
        }
    }
}

}  // namespace tarnwick::commands::subtitle_refine
