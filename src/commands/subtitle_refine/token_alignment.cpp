#include "commands/subtitle_refine/token_alignment.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::commands::subtitle_refine {
namespace {

// The longest alignment solved in one piece (cells of its table); longer ones are cut into
// pieces of proportional length first.
constexpr std::size_t kMostAlignmentCells = std::size_t{1} << 24;

// The length of the longest common run of a row's first `c` columns: its clear bits there.
std::size_t row_length(const std::uint64_t* row, std::size_t c) {
    std::size_t set = 0;
    std::size_t w = 0;
    for (; (w + 1) * 64 <= c; ++w)
        set += static_cast<std::size_t>(std::popcount(row[w]));
    if (c % 64 != 0)
        set +=
            static_cast<std::size_t>(std::popcount(row[w] & ((std::uint64_t{1} << (c % 64)) - 1)));
    return c - set;
}

// The pairs of a longest common subsequence of the keys of `x` and `y` (both not empty), in
// order, appended to `out` offset by `x_at` and `y_at`. The table is the usual one (a pair where
// the keys are equal, else the longer of the cell above and the cell to the left, above on a
// tie), walked back from its end, but worked out a machine word of columns at a time.
void align_table(TokenRun x, TokenRun y, std::size_t x_at, std::size_t y_at,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>& out, AlignScratch& scratch) {
    const std::size_t n = x.size;
    const std::size_t m = y.size;
    const std::size_t words = (m + 63) / 64;
    // Every row but the first is written before it is read: only that one is set here.
    std::vector<std::uint64_t>& rows = scratch.rows;
    if (rows.size() < (n + 1) * words)
        rows.resize((n + 1) * words);
    std::fill(rows.begin(), rows.begin() + static_cast<long>(words), ~std::uint64_t{0});
    // Where a key lies among the columns: found by a scan of them when they fit one word (a
    // cue's few words), else from the table of their keys.
    std::uint64_t one_word_mask = 0;
    const auto mask_of = [&](std::uint64_t key) -> const std::uint64_t* {
        if (words == 1) {
            std::uint64_t mask = 0;
            for (std::size_t j = 0; j < m; ++j)
                mask |= static_cast<std::uint64_t>(y[j].key == key) << j;
            one_word_mask = mask;
            return mask == 0 ? nullptr : &one_word_mask;
        }
        const std::size_t slot_mask = scratch.slots.size() - 1;
        for (std::size_t at = (key ^ (key >> 29)) & slot_mask;; at = (at + 1) & slot_mask) {
            const std::uint32_t e = scratch.slots[at];
            if (e == 0)
                return nullptr;
            if (scratch.slot_keys[at] == key)
                return scratch.masks.data() + (e - 1) * words;
        }
    };
    if (words > 1) {
        scratch.slots.assign(std::bit_ceil(2 * m), 0);
        scratch.slot_keys.resize(scratch.slots.size());
        scratch.masks.clear();
        const std::size_t slot_mask = scratch.slots.size() - 1;
        std::uint32_t keys = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::uint64_t key = y[j].key;
            std::size_t at = (key ^ (key >> 29)) & slot_mask;
            while (scratch.slots[at] != 0 && scratch.slot_keys[at] != key)
                at = (at + 1) & slot_mask;
            if (scratch.slots[at] == 0) {
                scratch.slots[at] = ++keys;
                scratch.slot_keys[at] = key;
                scratch.masks.resize(keys * words, 0);
            }
            scratch.masks[(scratch.slots[at] - 1) * words + j / 64] |= std::uint64_t{1} << (j % 64);
        }
    }
    // A run respelt whole ("cuber nettis" as "Kubernetes") shares no key with the other: the
    // walk back then pairs nothing, and is not taken.
    bool matched = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* above = rows.data() + i * words;
        std::uint64_t* row = rows.data() + (i + 1) * words;
        const std::uint64_t* match = mask_of(x[i].key);
        if (match == nullptr) {
            std::copy(above, above + words, row);
            continue;
        }
        matched = true;
        // Each match lowest in a run of set bits clears it and sets the bits up to it again.
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t v = above[w];
            const std::uint64_t u = v & match[w];
            const std::uint64_t sum = v + u;
            const std::uint64_t with_carry = sum + carry;
            carry =
                static_cast<std::uint64_t>(sum < v) | static_cast<std::uint64_t>(with_carry < sum);
            row[w] = with_carry | (v & ~match[w]);
        }
    }
    if (!matched)
        return;
    const std::size_t from = out.size();
    for (std::size_t i = n, j = m; i > 0 && j > 0;) {
        if (x[i - 1].key == y[j - 1].key) {
            out.emplace_back(static_cast<std::uint32_t>(x_at + i - 1),
                             static_cast<std::uint32_t>(y_at + j - 1));
            --i;
            --j;
        } else if (row_length(rows.data() + (i - 1) * words, j) >=
                   row_length(rows.data() + i * words, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(out.begin() + static_cast<long>(from), out.end());
}

}  // namespace

// The pairs of an alignment of `a` and `b` (a longest common subsequence of their keys), in
// order, as indexes into each, appended to `out` offset by `a_at` and `b_at`.
void align_into(TokenRun a, TokenRun b, std::size_t a_at, std::size_t b_at,
                std::vector<std::pair<std::uint32_t, std::uint32_t>>& out, AlignScratch& scratch) {
    // Most refined text keeps long runs as they were: the same start and end cost nothing.
    std::size_t head = 0;
    while (head < a.size && head < b.size && a[head].key == b[head].key) {
        out.emplace_back(static_cast<std::uint32_t>(a_at + head),
                         static_cast<std::uint32_t>(b_at + head));
        ++head;
    }
    std::size_t tail = 0;
    while (tail < a.size - head && tail < b.size - head &&
           a[a.size - 1 - tail].key == b[b.size - 1 - tail].key)
        ++tail;
    const std::size_t n = a.size - head - tail;
    const std::size_t m = b.size - head - tail;
    if (n > 0 && m > 0) {
        const TokenRun x = a.sub(head, head + n);
        const TokenRun y = b.sub(head, head + m);
        if (n * m > kMostAlignmentCells) {
            // Halves of proportional length, aligned one after the other.
            const std::size_t xn = n / 2;
            const std::size_t ym = static_cast<std::size_t>(
                static_cast<double>(m) * static_cast<double>(xn) / static_cast<double>(n));
            align_into(x.sub(0, xn), y.sub(0, ym), a_at + head, b_at + head, out, scratch);
            align_into(x.sub(xn, n), y.sub(ym, m), a_at + head + xn, b_at + head + ym, out,
                       scratch);
        } else {
            align_table(x, y, a_at + head, b_at + head, out, scratch);
        }
    }
    for (std::size_t k = tail; k > 0; --k) {
        out.emplace_back(static_cast<std::uint32_t>(a_at + a.size - k),
                         static_cast<std::uint32_t>(b_at + b.size - k));
    }
}

std::uint64_t weight_of(TokenRun run, std::size_t from, std::size_t to, bool skip_fillers) {
    std::uint64_t w = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (!(skip_fillers && run[i].filler))
            w += run[i].weight;
    }
    return w;
}

}  // namespace tarnwick::commands::subtitle_refine
