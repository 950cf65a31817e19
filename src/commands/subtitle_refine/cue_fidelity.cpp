#include "commands/subtitle_refine/cue_fidelity.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "commands/language_utils/char_classes.h"
#include "commands/segmentation/word_segmentation.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/lower_case.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::trim_unicode_whitespace;

constexpr std::uint64_t kNoCue = std::numeric_limits<std::uint64_t>::max();
// Below the limits of the long-cue split whatever the script: 5 s, and 25 characters (50
// for text without CJK, which ASCII text never is).
constexpr double kShortCueSecs = 5.0;
constexpr std::size_t kShortCueBytes = 25;
constexpr std::size_t kShortAsciiCueBytes = 50;

bool plainly_short(std::string_view text) {
    if (text.size() <= kShortCueBytes)
        return true;
    if (text.size() > kShortAsciiCueBytes)
        return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

bool is_compared(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto u = static_cast<UChar32>(c);
    return u_isalnum(u) || (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0;
}

// The compared ASCII characters, lower-cased; 0 for every other ASCII byte.
constexpr std::array<char32_t, 128> kAsciiLetters = [] {
    std::array<char32_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z')
            table[c] = c + ('a' - 'A');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            table[c] = c;
    }
    return table;
}();

// Texts' compared characters, lower-cased, in storage that is kept between texts: every
// cue's text and every word is folded, and most subtitle text is ASCII (no decoding and no
// case table for it, and no store that is not a letter's).
class LetterBuffer {
  public:
    void clear() { used_ = 0; }
    std::size_t size() const { return used_; }
    const char32_t* data() const { return data_.data(); }
    std::u32string_view view() const { return {data_.data(), used_}; }

    void append(std::string_view text) {
        // An ASCII byte gives at most one letter; a longer mapping grows the room as it goes.
        room_for(text.size());
        char32_t* at = data_.data() + used_;
        std::size_t offset = 0;
        while (offset < text.size()) {
            const auto byte = static_cast<unsigned char>(text[offset]);
            if (byte < 0x80) {
                ++offset;
                const char32_t letter = kAsciiLetters[byte];
                *at = letter;
                at += letter != 0;
                continue;
            }
            used_ = static_cast<std::size_t>(at - data_.data());
            const auto c = decode_char_at(text, offset);
            offset += c.length;
            if (is_compared(c.value)) {
                auto put = [&](char32_t l) {
                    room_for(1 + text.size() - offset);
                    data_[used_++] = l;
                };
                emit_lower(c.value, put);
            }
            at = data_.data() + used_;
        }
        used_ = static_cast<std::size_t>(at - data_.data());
    }

  private:
    void room_for(std::size_t more) {
        if (data_.size() < used_ + more)
            data_.resize(std::max(used_ + more, data_.size() * 2));
    }

    std::vector<char32_t> data_;
    std::size_t used_ = 0;
};

// A text's character pairs as keys, into `out` (its storage reused); a text of one character
// is its one "pair". No key is kEmptyKey: code points stay below 2^21.
void pairs_of(std::u32string_view s, std::vector<std::uint64_t>& out) {
    out.clear();
    if (s.size() == 1) {
        out.push_back(static_cast<std::uint64_t>(s[0]));
        return;
    }
    if (s.size() > 1)
        out.resize(s.size() - 1);
    for (std::size_t i = 1; i < s.size(); ++i)
        out[i - 1] = (static_cast<std::uint64_t>(s[i - 1]) << 32) | s[i];
}

constexpr std::uint64_t kEmptyKey = std::numeric_limits<std::uint64_t>::max();

// The size of the multiset intersection of `a` and `b`, counted in a small open-addressed table
// of a's keys (`slots`, `counts`: reused storage) rather than by sorting both.
std::uint64_t common_count(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                           std::vector<std::uint64_t>& slots, std::vector<std::uint32_t>& counts) {
    if (a.empty() || b.empty())
        return 0;
    std::size_t size = 16;
    while (size < a.size() * 2)
        size *= 2;
    slots.assign(size, kEmptyKey);
    counts.assign(size, 0);
    const std::size_t mask = size - 1;
    auto slot_of = [&](std::uint64_t key) {
        std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 40) & mask;
        while (slots[i] != kEmptyKey && slots[i] != key)
            i = (i + 1) & mask;
        return i;
    };
    for (const std::uint64_t key : a) {
        const std::size_t i = slot_of(key);
        slots[i] = key;
        ++counts[i];
    }
    std::uint64_t n = 0;
    for (const std::uint64_t key : b) {
        const std::size_t i = slot_of(key);
        if (slots[i] == key && counts[i] > 0) {
            --counts[i];
            ++n;
        }
    }
    return n;
}

bool side_holds(std::uint64_t matched, std::uint64_t total, double threshold) {
    if (total == 0)
        return true;
    const double share = static_cast<double>(matched) / static_cast<double>(total);
    return share >= threshold || total - matched <= kCueFidelitySlackPairs;
}

// The words' normalised letters, folded once per hold: a run of words is a view into them.
class FoldedWords {
  public:
    // Words first..end-1.
    FoldedWords(const std::vector<SubtitleWord>& words, std::uint64_t first, std::uint64_t end)
        : first_(first) {
        starts_.reserve(end - first + 1);
        for (std::uint64_t k = first; k < end; ++k) {
            starts_.push_back(letters_.size());
            letters_.append(words[k].word);
        }
        starts_.push_back(letters_.size());
    }

    std::u32string_view of(std::uint64_t a, std::uint64_t b) const {
        const std::size_t from = starts_[a - first_];
        return {letters_.data() + from, starts_[b - first_ + 1] - from};
    }

  private:
    std::uint64_t first_;
    LetterBuffer letters_;
    std::vector<std::size_t> starts_;  // where each word's letters begin, and the end
};

// Buffers one hold reuses for every cue it tests.
struct FidelityScratch {
    LetterBuffer refined;
    std::vector<std::uint64_t> first_pass_pairs;
    std::vector<std::uint64_t> refined_pairs;
    std::vector<std::uint64_t> slots;
    std::vector<std::uint32_t> counts;
};

CueFidelity fidelity_with(std::u32string_view refined, std::u32string_view first_pass,
                          FidelityScratch& scratch) {
    CueFidelity out;
    // Most refined texts change only punctuation, spacing and casing: the same letters hold.
    if (refined.size() == first_pass.size() &&
        std::memcmp(refined.data(), first_pass.data(), refined.size() * sizeof(char32_t)) == 0)
        return out;
    std::vector<std::uint64_t>& a = scratch.first_pass_pairs;
    std::vector<std::uint64_t>& b = scratch.refined_pairs;
    pairs_of(first_pass, a);
    pairs_of(refined, b);
    const std::uint64_t common = common_count(a, b, scratch.slots, scratch.counts);
    if (!a.empty())
        out.recall = static_cast<double>(common) / static_cast<double>(a.size());
    if (!b.empty())
        out.precision = static_cast<double>(common) / static_cast<double>(b.size());
    // A text with nothing of its words never holds them, however few they are.
    out.holds = !(b.empty() && !a.empty()) && side_holds(common, a.size(), kCueRecallThreshold) &&
                side_holds(common, b.size(), kCuePrecisionThreshold);
    return out;
}

// The first-pass cue of words a..b, or nothing when they hold no text.
std::optional<SubtitleSegment> first_pass_cue(const std::vector<SubtitleWord>& words,
                                              std::uint64_t a, std::uint64_t b) {
    std::vector<transcription_core::WhisperWord> run;
    run.reserve(b - a + 1);
    for (std::uint64_t k = a; k <= b; ++k)
        run.push_back({words[k].start, words[k].end, words[k].word});
    std::string text = segmentation::compose_segment_text(std::span(run));
    if (text.empty())
        return std::nullopt;
    return SubtitleSegment{words[a].start, words[b].end, std::move(text)};
}

// The text without the words it restates at its start (`restated`, normalised), or nothing
// when it does not start with them.
std::optional<std::string> without_leading(std::string_view text, std::u32string_view restated) {
    std::size_t matched = 0;
    std::size_t offset = 0;
    bool same = true;
    while (offset < text.size() && matched < restated.size() && same) {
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
        const auto c = decode_char_at(text, offset);
        if (is_compared(c.value))
            break;
        offset += c.length;
    }
    return std::string(text.substr(offset));
}

// A repair of a broken answer (a closing quote missing) can leave the JSON that followed
// inside a text: keys of the cue shapes and object braces are never speech.
bool holds_json_syntax(std::string_view text) {
    // Every mark holds a quote; most texts have none.
    if (text.find('"') == std::string_view::npos)
        return false;
    for (const std::string_view mark : {"{\"", "\"}", "\"word_start\"", "\"word_end\"", "\"text\"",
                                        "\"start\"", "\"end\"", "\"speaker\""}) {
        if (text.find(mark) != std::string_view::npos)
            return true;
    }
    return false;
}

class Writer {
  public:
    Writer(const std::vector<SubtitleWord>& words, const FoldedWords& folded, HeldCues& out)
        : words_(words), folded_(folded), out_(out) {}

    void fill(std::uint64_t a, std::uint64_t b) {
        if (a > b)
            return;
        out_.filled_words += b - a + 1;
        add_first_pass(a, b);
    }

    // A cue holding words a..b with the model's text and times, or their first pass.
    void cue(std::uint64_t a, std::uint64_t b, std::string text, double start, double end) {
        out_.claimed_words += b - a + 1;
        if (!holds_json_syntax(text) && holds_words(text, a, b)) {
            push(a, b, {start, end, std::move(text)});
            return;
        }
        out_.restored_words += b - a + 1;
        add_first_pass(a, b);
    }

  private:
    bool holds_words(std::string_view text, std::uint64_t a, std::uint64_t b) {
        scratch_.refined.clear();
        scratch_.refined.append(text);
        return fidelity_with(scratch_.refined.view(), folded_.of(a, b), scratch_).holds;
    }

    void add_first_pass(std::uint64_t a, std::uint64_t b) {
        if (auto cue = first_pass_cue(words_, a, b))
            push(a, b, std::move(*cue));
    }

    // Too long a cue (the model joined lines, or a long run came from the first pass) is
    // split at its words' gaps.
    void push(std::uint64_t a, std::uint64_t b, SubtitleSegment cue) {
        // Most cues are plainly short (no more bytes than the tighter character limit has
        // characters): nothing to split.
        if (cue.end - cue.start <= kShortCueSecs && plainly_short(cue.text)) {
            out_.cues.push_back(std::move(cue));
            return;
        }
        split_long_segment_at_words(std::move(cue), std::span(words_).subspan(a, b - a + 1),
                                    out_.cues);
    }

    const std::vector<SubtitleWord>& words_;
    const FoldedWords& folded_;
    HeldCues& out_;
    FidelityScratch scratch_;
};

// Most texts need no trimming: they keep their storage.
std::string trimmed(std::string text) {
    const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
    if (!text.empty() && printable(text.front()) && printable(text.back()))
        return text;
    const std::string_view kept = trim_unicode_whitespace(text);
    if (kept.size() == text.size())
        return text;
    return std::string(kept);
}

double middle(const SubtitleWord& w) {
    return w.start + (w.end - w.start) / 2.0;
}

}  // namespace

std::u32string normalised_letters(std::string_view text) {
    LetterBuffer letters;
    letters.append(text);
    return std::u32string(letters.view());
}

CueFidelity cue_fidelity(std::u32string_view refined, std::u32string_view first_pass) {
    FidelityScratch scratch;
    return fidelity_with(refined, first_pass, scratch);
}

bool HeldCues::failed_attempt() const {
    if (claimed_words == 0)
        return true;
    return static_cast<double>(restored_words) >
           kFailedAttemptShare * static_cast<double>(claimed_words);
}

HeldCues hold_indexed_cues(std::vector<WordIndexedSegment> cues,
                           const std::vector<SubtitleWord>& words, std::uint64_t first,
                           std::uint64_t last) {
    HeldCues out;
    if (words.empty() || first > last || first >= words.size())
        return out;
    last = std::min<std::uint64_t>(last, words.size() - 1);
    const auto by_first_word = [](const WordIndexedSegment& a, const WordIndexedSegment& b) {
        return a.word_start < b.word_start;
    };
    // Answers come in order: no sort (and no buffer for it) is needed then.
    if (!std::is_sorted(cues.begin(), cues.end(), by_first_word))
        std::stable_sort(cues.begin(), cues.end(), by_first_word);
    out.cues.reserve(cues.size());
    const FoldedWords folded(words, first, last + 1);
    Writer writer(words, folded, out);
    std::uint64_t next = first;  // the first word not yet written
    for (WordIndexedSegment& cue : cues) {
        if (cue.word_start < first || cue.word_end > last || cue.word_start > cue.word_end)
            continue;
        if (cue.word_end < next) {
            ++out.dropped_cues;
            continue;
        }
        std::string text = trimmed(std::move(cue.text));
        std::uint64_t start = cue.word_start;
        if (start < next) {
            if (auto rest = without_leading(text, folded.of(start, next - 1)))
                text = std::move(*rest);
            start = next;
        }
        if (start > next)
            writer.fill(next, start - 1);
        writer.cue(start, cue.word_end, std::move(text), words[start].start,
                   words[cue.word_end].end);
        next = cue.word_end + 1;
    }
    writer.fill(next, last);
    return out;
}

HeldCues hold_timed_cues(std::vector<SubtitleSegment> cues, const std::vector<SubtitleWord>& words,
                         double kept_from) {
    HeldCues out;
    std::vector<SubtitleSegment> kept;
    kept.reserve(cues.size());
    for (SubtitleSegment& cue : cues) {
        if (!(cue.end > kept_from) || std::isnan(cue.start)) {
            ++out.dropped_cues;
            continue;
        }
        cue.start = std::max(cue.start, kept_from);
        cue.text = trimmed(std::move(cue.text));
        kept.push_back(std::move(cue));
    }
    std::stable_sort(
        kept.begin(), kept.end(),
        [](const SubtitleSegment& a, const SubtitleSegment& b) { return a.start < b.start; });

    std::vector<double> middles;
    middles.reserve(words.size());
    for (const SubtitleWord& w : words)
        middles.push_back(middle(w));
    // Words in time order have rising middles; a list out of order is searched in full.
    const bool ordered = std::is_sorted(middles.begin(), middles.end());

    std::vector<std::uint64_t> owner(words.size(), kNoCue);
    for (std::uint64_t i = 0; i < kept.size(); ++i) {
        const SubtitleSegment& cue = kept[i];
        std::size_t k =
            ordered
                ? static_cast<std::size_t>(
                      std::lower_bound(middles.begin(), middles.end(), cue.start) - middles.begin())
                : 0;
        for (; k < words.size(); ++k) {
            if (ordered && middles[k] > cue.end)
                break;
            if (owner[k] == kNoCue && middles[k] >= cue.start && middles[k] <= cue.end)
                owner[k] = i;
        }
    }

    const FoldedWords folded(words, 0, words.size());
    Writer writer(words, folded, out);
    std::vector<bool> written(kept.size(), false);
    std::size_t k = 0;
    while (k < words.size()) {
        std::size_t run_end = k;
        while (run_end + 1 < words.size() && owner[run_end + 1] == owner[k])
            ++run_end;
        // A cue's words are one run when the words are in time order; a second run of the
        // same cue (words out of order) is written from the first pass.
        if (owner[k] == kNoCue || written[owner[k]]) {
            writer.fill(k, run_end);
        } else {
            SubtitleSegment& cue = kept[owner[k]];
            written[owner[k]] = true;
            writer.cue(k, run_end, std::move(cue.text), cue.start, cue.end);
        }
        k = run_end + 1;
    }
    out.dropped_cues +=
        static_cast<std::uint64_t>(std::count(written.begin(), written.end(), false));
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
