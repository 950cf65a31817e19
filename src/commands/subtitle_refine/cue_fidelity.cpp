#include "commands/subtitle_refine/cue_fidelity.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "commands/subtitle_refine/cue_boundaries.h"
#include "commands/subtitle_refine/folded_words.h"
#include "commands/subtitle_refine/letter_compare.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/lower_case.h"
#include "commands/subtitle_refine/meaning_checks.h"
#include "commands/subtitle_refine/respelling.h"
#include "commands/subtitle_refine/short_cues.h"
#include "commands/subtitle_refine/token_alignment.h"
#include "commands/subtitle_refine/word_classes.h"
#include "commands/subtitle_refine/word_owners.h"
#include "language_utils/char_classes.h"
#include "segmentation/word_segmentation.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::trim_unicode_whitespace;

// Below the limits of the long-cue split whatever the script: 5 s, and 25 characters (50
// for text without CJK, which ASCII text never is).
constexpr double kShortCueSecs = 5.0;
constexpr std::size_t kShortCueBytes = 25;
constexpr std::size_t kShortAsciiCueBytes = 50;

// `ascii`: the text is known to be ASCII.
bool plainly_short(std::string_view text, bool ascii) {
    if (text.size() <= kShortCueBytes)
        return true;
    return text.size() <= kShortAsciiCueBytes && (ascii || language_utils::is_ascii_text(text));
}

// How far a cue may miss a threshold and still hold: one short word, respelt or added.
constexpr std::uint64_t kSlackWeight = 3;
// A threshold as the fraction whose nearest double it is.
struct Fraction {
    std::uint64_t num;
    std::uint64_t den;
    constexpr double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};
constexpr Fraction kKeptShare{7, 10};
constexpr Fraction kAddedShare{4, 10};
constexpr Fraction kAnchoredShare{1, 4};
static_assert(kKeptShare.value() == kCueKeptThreshold &&
              kAddedShare.value() == kCueAddedThreshold &&
              kAnchoredShare.value() == kCueAnchoredThreshold);
// Weights below this are weighed against a threshold in whole numbers, with no division to wait
// for, and the answer is the one the share in doubles gives: a fraction of two of them is the
// threshold's own or lies at least 1 / (den * whole) from it, far more than the threshold's
// double and the share's rounding stray from theirs. (No text weighs anywhere near it.)
constexpr std::uint64_t kExactWeights = std::uint64_t{1} << 40;

// part / whole >= t, as the share in doubles tells it; a whole not empty.
bool reaches(std::uint64_t part, std::uint64_t whole, Fraction t) {
    if (whole >= kExactWeights || part >= kExactWeights) [[unlikely]]
        return static_cast<double>(part) / static_cast<double>(whole) >= t.value();
    return part * t.den >= t.num * whole;
}
// part / whole > t, the same way.
bool exceeds(std::uint64_t part, std::uint64_t whole, Fraction t) {
    if (whole >= kExactWeights || part >= kExactWeights) [[unlikely]]
        return static_cast<double>(part) / static_cast<double>(whole) > t.value();
    return part * t.den > t.num * whole;
}

// What one cue's text keeps of its words, in weights.
struct Weighed {
    std::uint64_t first_pass = 0;  // hesitations aside
    std::uint64_t refined = 0;
    std::uint64_t kept = 0;
    std::uint64_t anchored = 0;
    std::uint64_t added = 0;
    std::uint32_t first_pass_tokens = 0;  // hesitations aside
    std::uint64_t dropped = 0;    // of first_pass - kept, runs with nothing written against them
    bool restated = false;        // starts with the words before it, or ends with those after
    bool changed_value = false;   // a number written in place of one of another value
    bool added_negation = false;  // a negation written where none was said, or one left out
    bool lost_content = false;    // a content word left out or replaced by an unlike one
    std::uint64_t droppable = 0;  // of first_pass - kept, words of closed classes left out

    CueFidelity fidelity() const {
        CueFidelity f;
        f.kept = share(kept, first_pass, 1.0);
        f.added = share(added, refined, 0.0);
        f.anchored = share(anchored, first_pass, 1.0);
        f.holds = holds();
        return f;
    }

    // Whether the cue holds, as fidelity() tells it: each share worked out only where the
    // flags and the slack leave it to tell, and weighed against its threshold as a fraction.
    bool holds() const {
        const bool blank = refined == 0 && first_pass > 0;
        return !blank && !restated && !changed_value && !added_negation && !lost_content &&
               (first_pass - kept - droppable <= kSlackWeight || first_pass == 0 ||
                reaches(kept + droppable, first_pass, kKeptShare)) &&
               (added <= kSlackWeight || refined == 0 || !exceeds(added, refined, kAddedShare)) &&
               (first_pass_tokens <= kShortCueTokens || first_pass == 0 ||
                reaches(anchored, first_pass, kAnchoredShare));
    }

  private:
    static double share(std::uint64_t part, std::uint64_t whole, double empty) {
        return whole == 0 ? empty : static_cast<double>(part) / static_cast<double>(whole);
    }
};

// The tokens a cue's text and its words share as they stand at their start and end, when they
// are left out of the runs weighed: each pairs with its like, whatever lies between.
struct SharedEnds {
    bool head = false;             // there are some at the start
    bool tail = false;             // and at the end
    std::uint64_t weight = 0;      // what they weigh, the same on either side
    std::uint64_t first_pass = 0;  // of it, the first pass's hesitations aside
    std::uint32_t first_pass_tokens = 0;
};

// No first pass around the words.
struct NoNeighbours {
    TokenRun before() const { return {}; }
    TokenRun after() const { return {}; }
};

// The cue's tokens against its words' tokens; `around.before()` and `around.after()` give the
// first pass's tokens around the words (empty where there are none). They are asked for only
// when the cue's text runs past its words' first or last token, which few cues do. With `ends`,
// `refined` and `first_pass` are what lies between the tokens both share at their ends (the
// alignment of the whole pairing those, and these as they pair alone).
template <typename Around>
Weighed weigh(TokenRun refined, TokenRun first_pass, const Around& around, AlignScratch& scratch,
              std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
              const SharedEnds& ends = {}) {
    Weighed w;
    w.refined = weight_of(refined, 0, refined.size, false) + ends.weight;
    w.first_pass = ends.first_pass;
    w.first_pass_tokens = ends.first_pass_tokens;
    w.kept = ends.first_pass;
    w.anchored = ends.first_pass;
    bool hesitant = false;
    for (std::size_t i = 0; i < first_pass.size; ++i) {
        if (!first_pass[i].filler) {
            w.first_pass += first_pass[i].weight;
            ++w.first_pass_tokens;
        } else {
            hesitant = true;
        }
    }
    pairs.clear();
    // Most edited cues read as the very tokens of their words ("25%" as "twenty five percent"):
    // each pairs with its like, and nothing is lost, written or restated (a phrase said again
    // is paired on both sayings, so none of its pairs move). The pairs are left unwritten:
    // only a weighing that drops words has them read, to put those back.
    if (refined.size == first_pass.size &&
        std::equal(refined.tokens, refined.tokens + refined.size, first_pass.tokens,
                   [](const CueToken& x, const CueToken& y) { return x.key == y.key; })) {
        w.kept = w.first_pass;
        w.anchored = w.first_pass;
        return w;
    }
    // A month, unit or currency is a value wherever the cue names it: the reading may write a
    // sign apart from its number ("$" read after the words it waits past).
    if (names_another_value(first_pass, 0, first_pass.size, refined, 0, refined.size))
        w.changed_value = true;
    align_into(first_pass, refined, 0, 0, pairs, scratch);
    // A phrase said again is marked a hesitation: with none, there is no later saying; and
    // where none is paired, no later saying has pairs to give to the first.
    if (hesitant && std::any_of(pairs.begin(), pairs.end(),
                                [&](const auto& pair) { return first_pass[pair.first].filler; }))
        pair_first_saying(first_pass, pairs, false, [](std::size_t) { return 0; });
    pairs.emplace_back(static_cast<std::uint32_t>(first_pass.size),
                       static_cast<std::uint32_t>(refined.size));
    std::size_t f = 0;
    std::size_t r = 0;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [fi, ri] = pairs[p];
        // What lies between this pair and the last is judged: where the pair follows the last
        // on both sides, nothing was lost, written or restated.
        if (fi > f || ri > r) {
            const std::uint64_t lost = weight_of(first_pass, f, fi, true);
            const std::uint64_t wrote = weight_of(refined, r, ri, false);
            if (fi > f && ri > r && same_letters(first_pass, f, fi, refined, r, ri)) {
                // "open ai" written "OpenAI".
                w.kept += lost;
                w.anchored += lost;
            } else if (says_time_to_the_hour(first_pass, f, fi, refined, r, ri) ||
                       says_price_in_halves(first_pass, f, fi, refined, r, ri)) {
                // "ten to three" written "2:50", "forty nine ninety nine" written "$49.99".
                w.kept += lost;
            } else if (says_another_value(first_pass, f, fi, refined, r, ri)) {
                w.changed_value = true;
                w.added += wrote;
            } else if (changes_negation(first_pass, f, fi, refined, r, ri)) {
                // "approved" written "didn't approve", "not coming" written "coming", "finally"
                // written "never": the opposite of what was said.
                w.added_negation = true;
                w.added += wrote;
            } else if (respelt(first_pass, f, fi, lost, refined, r, ri, wrote)) {
                w.kept += lost;
            } else {
                w.added += wrote;
                if (ri == r)
                    w.dropped += lost;
                // A content word the first pass heard, left out or written as an unlike word
                // ("the new library" as "the library", "in Paris" as "in London"), is not what
                // was said however little it weighs; a restart, a hesitation and the words of
                // closed classes may go.
                if (leaves_out_content(first_pass, f, fi, refined, r, ri))
                    w.lost_content = true;
                else
                    w.droppable += lost;
            }
            // Words restated from either side: text of the cue's neighbours with nothing of its
            // own against it, while its own words at the other end go missing or more than one.
            // (Shared tokens at an end pair first there: the text runs past neither end.)
            if (!ends.head && p == 0 && fi == 0 && ri > 0 &&
                restates(refined, 0, ri, around.before(), true)) {
                const bool own_end_missing = !ends.tail && pairs.size() >= 2 &&
                                             pairs[pairs.size() - 2].first + 1 < first_pass.size;
                w.restated = w.restated || ri >= 2 || own_end_missing;
            }
            if (!ends.tail && p + 1 == pairs.size() && f == first_pass.size && ri > r &&
                restates(refined, r, ri, around.after(), false)) {
                const bool own_start_missing =
                    !ends.head && pairs.size() >= 2 && pairs.front().first > 0;
                w.restated = w.restated || ri - r >= 2 || own_start_missing;
            }
        }
        if (p + 1 < pairs.size() && !first_pass[fi].filler) {
            w.kept += first_pass[fi].weight;
            w.anchored += first_pass[fi].weight;
        }
        f = fi + 1;
        r = ri + 1;
    }
    return w;
}

// Buffers one hold reuses for every cue it tests.
struct FidelityScratch {
    CueTokens refined;
    AlignScratch align;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    TokenStore head;  // the shared words' tokens at the start, in order
    TokenStore tail;  // and at the end, from the last
    CueTokens whole;  // room for the tokens of a whole text made from its pieces
};

// One set of them a thread, kept from one hold to the next: a run holds many short answers,
// and their buffers need not be made and freed again for each. (A hold calls out to nothing
// that could start another on its thread while it runs.)
FidelityScratch& fidelity_scratch() {
    thread_local FidelityScratch scratch;
    return scratch;
}

// Marks `y` (after `x`) as the reading of one text marks it: a word said twice, or a pair of
// hesitation words.
void mark_hesitations(CueToken& x, CueToken& y) {
    if (x.key == y.key)
        y.filler = true;
    if ((x.key == kYouKey && y.key == kKnowKey) || (x.key == kIKey && y.key == kMeanKey)) {
        x.filler = true;
        y.filler = true;
    }
}

// The first-pass cue of words a..b, or nothing when they hold no text.
std::optional<SubtitleSegment> first_pass_cue(const std::vector<SubtitleWord>& words,
                                              std::uint64_t a, std::uint64_t b) {
    std::vector<services::whisper::WhisperWord> run;
    run.reserve(b - a + 1);
    for (std::uint64_t k = a; k <= b; ++k)
        run.push_back({words[k].start, words[k].end, words[k].word});
    std::string text = segmentation::compose_segment_text(std::span(run));
    if (text.empty())
        return std::nullopt;
    return SubtitleSegment{words[a].start, words[b].end, std::move(text)};
}

// Tokens of the first pass on either side of a cue that a restated neighbour is looked for in.
constexpr std::size_t kNeighbourTokens = 8;

// The first pass around words a..b, read when asked for.
struct Neighbours {
    FoldedWords& folded;
    std::uint64_t a = 0;
    std::uint64_t b = 0;

    TokenRun before() const { return folded.before(a, kNeighbourTokens); }
    TokenRun after() const { return folded.after(b, kNeighbourTokens); }
};

// Whether a failing cue wrote other words in place of its own: most of its words neither
// paired nor respelt and most of its text unlike them (another language held up by names and
// numbers), or the whole respelt with next to nothing paired (another script). A cue cut
// short adds and respells nothing, a restated neighbour is told apart, and a misread number
// or term leaves most words paired.
bool replaced_by_unlike_words(const Weighed& w) {
    const CueFidelity f = w.fidelity();
    if (w.restated)
        return false;
    return (f.kept < kCueKeptThreshold && f.added > kCueAddedThreshold) ||
           (f.kept >= kCueKeptThreshold && f.anchored < kCueAnchoredThreshold);
}

// The cues of one answer, judged first and written once the whole answer is known: an answer
// in another language throughout holds none of its cues.
class Writer {
  public:
    Writer(const std::vector<SubtitleWord>& words, FoldedWords& folded,
           const TokenVocabulary& vocabulary, HeldCues& out)
        : words_(words), folded_(folded), vocabulary_(vocabulary), out_(out) {
        // The room for the cues is kept from one hold to the next on the thread, as its
        // scratch is: taken here (emptied of what a hold cut short left) and given back.
        pending_.swap(pending_room());
        pending_.clear();
    }
    ~Writer() { pending_.swap(pending_room()); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Room for `cues` cues and the fills between them.
    void reserve(std::size_t cues) { pending_.reserve(2 * cues + 1); }

    void fill(std::uint64_t a, std::uint64_t b) {
        if (a <= b)
            pending_.push_back({a, b, nullptr, 0.0, 0.0, false});
    }

    // A cue holding words a..b with the model's text and times, or their first pass. The
    // text is taken from where it lies when the answer is written (`finish`): it must stay
    // there till then, and may be rewritten in place.
    void cue(std::uint64_t a, std::uint64_t b, std::string& text, double start, double end,
             bool look_at_neighbours) {
        cue(a, b, text, start, end, look_at_neighbours, a, b);
    }
    // The same, judged against words judged_a..judged_b (around a..b): what it claims besides
    // the words it is written for.
    void cue(std::uint64_t a, std::uint64_t b, std::string& text, double start, double end,
             bool look_at_neighbours, std::uint64_t judged_a, std::uint64_t judged_b) {
        Pending& p = pending_.emplace_back(a, b, &text, start, end, true);
        // Most refined texts change only punctuation, spacing and casing: the same letters
        // hold their words, and need no reading into tokens.
        if (const std::size_t own = letters_as_words(text, words_, judged_a, judged_b, p.ascii);
            own > 0) {
            p.holds = true;
            answer_.anchored += own;
            answer_.first_pass += own;
            answer_.tokens += judged_b - judged_a + 1;
        } else if (!holds_json_syntax(text)) {
            std::optional<bool> holds;
            Weighed w = weighed(judged_a, judged_b, text, look_at_neighbours, holds);
            // A line is written as the model wrote it or as the first pass did, whole: words
            // are never spliced into the model's text.
            p.holds = holds ? *holds : w.holds();
            answer_.anchored += w.anchored;
            answer_.first_pass += w.first_pass;
            answer_.tokens += w.first_pass_tokens;
            p.replaced = !p.holds && replaced_by_unlike_words(w);
        }
    }

    void finish() {
        const bool foreign = answer_.tokens > kShortCueTokens &&
                             static_cast<double>(answer_.anchored) <
                                 kAnswerAnchoredThreshold * static_cast<double>(answer_.first_pass);
        answer_ = {};
        for (Pending& p : pending_) {
            const std::uint64_t n = p.b - p.a + 1;
            if (!p.from_model) {
                out_.filled_words += n;
                add_first_pass(p.a, p.b);
                continue;
            }
            out_.claimed_words += n;
            if (p.holds && !foreign) {
                push(p.a, p.b, p.start, p.end, std::move(*p.text), p.ascii);
                continue;
            }
            out_.restored_words += n;
            // In an answer in another language, a cue its names and numbers held is one too.
            if (p.replaced || (foreign && p.holds))
                out_.replaced_words += n;
            add_first_pass(p.a, p.b);
        }
        pending_.clear();
    }

  private:
    // What the last reading read: the text's bytes from..to-1, written for words k..end-1
    // (the rest are the shared words at either end).
    struct Middle {
        std::size_t from = 0;
        std::size_t to = 0;
        std::uint64_t k = 0;
        std::uint64_t end = 0;
    };

    // `holds` is set where whether the cue holds was told on the way.
    // Kept out of the cue's own code: two cues in three never come here, and the code of a cue
    // written as heard then stays a few lines the cache keeps.
    [[gnu::noinline]] Weighed weighed(std::uint64_t a, std::uint64_t b, std::string_view text,
                                      bool look_at_neighbours, std::optional<bool>& holds) {
        if (folded_.lazy()) {
            // Words dropped or rewritten where a shared word is said again are told by the
            // reading of the whole (a phrase begun again across the shared words is a restart,
            // not a loss: "their going to their going to" as "they're going to").
            bool restarted = false;
            if (const auto w =
                    weighed_within_shared_ends(a, b, text, look_at_neighbours, restarted)) {
                if (!restarted) {
                    if (w->dropped == 0) {
                        holds = w->holds();
                        if (*holds)
                            return *w;
                    }
                    if (!said_twice_across_ends())
                        return *w;
                }
                holds.reset();
                // The reading of the whole, made from what was read where it is plain words.
                const Middle m = middle_;
                middle_ = {0, text.size(), a, b + 1};
                if (!refined_as_plain_run(text, m))
                    read_whole(text);
                const TokenRun own =
                    folded_.read_as_plain_run(a, b, scratch_.head, scratch_.tail, scratch_.whole)
                        ? run_of(folded_.last_read())
                        : folded_.of(a, b);
                return weigh_whole(a, b, own, look_at_neighbours);
            }
        }
        middle_ = {0, text.size(), a, b + 1};
        read_whole(text);
        return weigh_whole(a, b, folded_.of(a, b), look_at_neighbours);
    }

    void read_whole(std::string_view text) {
        scratch_.refined.clear();
        vocabulary_.tokenize(text, scratch_.refined);
    }

    // The whole text's tokens, when the last reading (`m`, of the text between its shared
    // words) read nothing but blanks and punctuation between them: then the text is plain words
    // apart (each standing alone, read as itself) and ASCII, read as its words' tokens marked
    // as a run. False, with nothing read, otherwise.
    bool refined_as_plain_run(std::string_view text, const Middle& m) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = m.from; i < m.to; ++i) {
            if (!is_blank_after_letters(bytes[i]))
                return false;
        }
        CueTokens& whole = scratch_.whole;
        whole.clear();
        // Each shared word's token has its place in the text as its source, and whether it is a
        // hesitation as plain_token tells it (the first pass's marks across its ends are not the
        // text's): only a word that may be one is asked again.
        const auto put = [&](const CueToken& t, std::uint64_t k) {
            const std::string& word = words_[k].word;
            const bool filler =
                may_be_ascii_hesitation(word.size(), static_cast<unsigned char>(word[0]) | 0x20U) &&
                vocabulary_.plain_token(word, text.data() + t.source)->filler;
            append_plain_word(whole, t, filler, word, t.source);
        };
        for (std::size_t i = 0; i < scratch_.head.size(); ++i)
            put(scratch_.head[i], m.k - scratch_.head.size() + i);
        for (std::size_t i = scratch_.tail.size(); i > 0; --i)
            put(scratch_.tail[i - 1], m.end + scratch_.tail.size() - i);
        vocabulary_.mark_run(whole, 0);
        std::swap(scratch_.refined, whole);
        return true;
    }

    Weighed weigh_whole(std::uint64_t a, std::uint64_t b, TokenRun own, bool look_at_neighbours) {
        if (!look_at_neighbours)
            return weigh(run_of(scratch_.refined), own, NoNeighbours{}, scratch_.align,
                         scratch_.pairs);
        return weigh(run_of(scratch_.refined), own, Neighbours{folded_, a, b}, scratch_.align,
                     scratch_.pairs);
    }

    // The same, with the words the text shares with words a..b as they stand at either end
    // (plain words, written as pieces of their own with nothing read between them) left out
    // of the reading: their tokens are the same on both sides. Nothing when there are none, or
    // where reading without them could change what is read or paired: a sign that waits for
    // its number may be said after the words at the end, and a run that one side adds or
    // drops may pair with the words after it in the alignment of the whole.
    // `restarted` is set, with nothing weighed, where the text has no token between its shared
    // ends, its words have one that is no hesitation, and a shared word is said again across
    // them: weighed alone, those words would all be dropped, and the reading of the whole is
    // what tells a phrase begun again ("they were going to they were going to cancel it").
    // `text` is the whole of a cue's string: its closing NUL follows it.
    std::optional<Weighed> weighed_within_shared_ends(std::uint64_t a, std::uint64_t b,
                                                      std::string_view text,
                                                      bool look_at_neighbours, bool& restarted) {
        TokenStore& head = scratch_.head;
        TokenStore& tail = scratch_.tail;
        head.clear();
        tail.clear();
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        const SubtitleWord* const words = words_.data();
        std::size_t from = 0;  // the text after the head
        std::uint64_t k = a;   // the first word after it
        // Where the look for the next word starts: past the blank a word taken was seen to
        // have after it (or before it, at the tail), which is not looked at again.
        std::size_t seek = 0;
        for (; k <= b; ++k) {
            std::size_t at = seek;
            while (at < size && is_blank_after_letters(bytes[at]))
                ++at;
            const std::string& word = words[k].word;
            // The byte after the text is its closing NUL, which reads as a blank.
            if (at + word.size() > size || !is_blank_after_letters(bytes[at + word.size()]) ||
                is_dot_before_word(bytes, at + word.size(), size) ||
                (at > 0 && is_dot_before_word(bytes, at - 1, size)))
                break;
            const auto token = vocabulary_.plain_token(word, text.data() + at);
            if (!token)
                break;
            // Kept with its place in the text (a shared word has no letters).
            keep_token(head, *token, static_cast<std::uint32_t>(at), token->filler);
            from = at + word.size();
            seek = from + (from < size);
        }
        std::size_t to = size;      // the text before the tail
        std::uint64_t end = b + 1;  // the tail's first word
        seek = size;
        while (end > k) {
            std::size_t at = seek;
            while (at > from && is_blank_after_letters(bytes[at - 1]))
                --at;
            const std::string& word = words[end - 1].word;
            if (at < from + word.size())
                break;
            const std::size_t start = at - word.size();
            if (start > 0 &&
                (!is_blank_after_letters(bytes[start - 1]) ||
                 is_dot_before_word(bytes, start - 1, size) || is_dot_before_word(bytes, at, size)))
                break;
            const auto token = vocabulary_.plain_token(word, text.data() + start);
            if (!token)
                break;
            // Kept with its place in the text (a shared word has no letters).
            keep_token(tail, *token, static_cast<std::uint32_t>(start), token->filler);
            to = start;
            seek = start - (start > from);
            --end;
        }
        if (head.empty() && tail.empty())
            return std::nullopt;

        middle_ = {from, to, k, end};
        scratch_.refined.clear();
        bool sign_waits = false;
        vocabulary_.tokenize(text.substr(from, to - from), scratch_.refined, &sign_waits);
        bool own_sign_waits = false;
        CueTokens* own_read = &folded_.own_tokens(k, end, &own_sign_waits, &scratch_.refined);
        if (!tail.empty() && (sign_waits || own_sign_waits)) {
            // A sign no number came for is written after the words after it: the tail's too.
            tail.clear();
            if (head.empty())
                return std::nullopt;
            to = size;
            end = b + 1;
            middle_ = {from, to, k, end};
            scratch_.refined.clear();
            vocabulary_.tokenize(text.substr(from, to - from), scratch_.refined);
            own_read = &folded_.own_tokens(k, end);
        }
        CueTokens& own = *own_read;
        const TokenRun refined = run_of(scratch_.refined);
        const TokenRun first_pass = run_of(own);
        if (!tail.empty()) {
            // Where one side's run is the other's start, the whole's alignment goes on past
            // it: it pairs the rest with the tail when that starts alike.
            std::size_t same = 0;
            while (same < refined.size && same < first_pass.size &&
                   refined[same].key == first_pass[same].key)
                ++same;
            const std::uint64_t tail_key = tail.back().key;
            if ((same == refined.size && same < first_pass.size &&
                 first_pass[same].key == tail_key) ||
                (same == first_pass.size && same < refined.size && refined[same].key == tail_key))
                return std::nullopt;
        }

        // The first pass's hesitations as the reading of its words as one text marks them:
        // across each end, and within the ends (each mark sets what a pair of keys tells, so
        // they may be made in any order).
        if (!head.empty()) {
            if (!own.tokens.empty())
                mark_hesitations(head.back(), own.tokens[0]);
            else if (!tail.empty())
                mark_hesitations(head.back(), tail.back());
        }
        if (!tail.empty() && !own.tokens.empty())
            mark_hesitations(own.tokens[own.tokens.size() - 1], tail.back());
        // Within each end, summed as they are marked: a word is summed once the marks of the
        // pair it starts are made (summed with no branch a token: the hesitations among them
        // are taken from the whole).
        SharedEnds ends;
        std::uint64_t hesitant = 0;
        std::uint32_t hesitations = 0;
        const auto add = [&](const CueToken& t) {
            ends.weight += t.weight;
            hesitant += t.filler ? t.weight : 0;
            hesitations += t.filler ? 1 : 0;
        };
        if (!head.empty()) {
            for (std::size_t i = 1; i < head.size(); ++i) {
                mark_hesitations(head[i - 1], head[i]);
                add(head[i - 1]);
            }
            add(head.back());
        }
        // The tail is kept from its last word: its words in order go down from its top.
        if (!tail.empty()) {
            for (std::size_t i = tail.size(); i > 1; --i) {
                mark_hesitations(tail[i - 1], tail[i - 2]);
                add(tail[i - 1]);
            }
            add(tail[0]);
        }
        if (refined.size == 0 &&
            std::any_of(own.tokens.begin(), own.tokens.end(),
                        [](const CueToken& t) { return !t.filler && t.weight > 0; }) &&
            said_twice_across_ends()) {
            restarted = true;
            return Weighed{};
        }
        ends.head = !head.empty();
        ends.tail = !tail.empty();
        ends.first_pass = ends.weight - hesitant;
        ends.first_pass_tokens =
            static_cast<std::uint32_t>(head.size() + tail.size()) - hesitations;
        if (!look_at_neighbours)
            return weigh(refined, first_pass, NoNeighbours{}, scratch_.align, scratch_.pairs, ends);
        return weigh(refined, first_pass, Neighbours{folded_, a, b}, scratch_.align, scratch_.pairs,
                     ends);
    }

    // Whether a token of the shared ends is said again on either side of the last reading
    // within them: a phrase begun again across the ends, which the reading of the whole
    // marks, and words dropped there are told by it.
    bool said_twice_across_ends() const {
        const auto said_in = [&](const CueTokens& middle) {
            for (const TokenStore* side : {&scratch_.head, &scratch_.tail}) {
                for (const CueToken& t : *side) {
                    for (const CueToken& m : middle.tokens)
                        if (m.key == t.key)
                            return true;
                }
            }
            return false;
        };
        // Or twice among the shared words themselves, each pair of them looked at once (the
        // readings first: a phrase begun again is most often told by them).
        const auto said_twice_in = [](const TokenStore& side) {
            for (std::size_t i = 0; i < side.size(); ++i) {
                for (std::size_t j = i + 1; j < side.size(); ++j) {
                    if (side[i].key == side[j].key)
                        return true;
                }
            }
            return false;
        };
        const auto among_ends = [&] {
            const TokenStore& head = scratch_.head;
            const TokenStore& tail = scratch_.tail;
            if (said_twice_in(head) || said_twice_in(tail))
                return true;
            for (const CueToken& h : head) {
                for (const CueToken& t : tail) {
                    if (h.key == t.key)
                        return true;
                }
            }
            return false;
        };
        return said_in(scratch_.refined) || said_in(folded_.last_read()) || among_ends();
    }

    struct Pending {
        // Spelt out: clang 14 makes no aggregate from parentheses.
        Pending(std::uint64_t from, std::uint64_t to, std::string* cue_text, double cue_start,
                double cue_end, bool model)
            : a(from), b(to), text(cue_text), start(cue_start), end(cue_end), from_model(model) {}

        std::uint64_t a = 0;
        std::uint64_t b = 0;
        // The model's text and times, written as they are when it holds.
        std::string* text = nullptr;
        double start = 0.0;
        double end = 0.0;
        bool from_model = false;
        bool holds = false;
        bool ascii = false;     // its text is known to be ASCII
        bool replaced = false;  // fails, its words replaced by unlike ones
    };

    static std::vector<Pending>& pending_room() {
        thread_local std::vector<Pending> room;
        return room;
    }

    void add_first_pass(std::uint64_t a, std::uint64_t b) {
        if (auto cue = first_pass_cue(words_, a, b))
            push(a, b, cue->start, cue->end, std::move(cue->text));
    }

    // Too long a cue (the model joined lines, or a long run came from the first pass) is
    // split at its words' gaps.
    // `ascii`: the cue's text is known to be ASCII.
    [[gnu::always_inline]] void push(std::uint64_t a, std::uint64_t b, double start, double end,
                                     std::string&& text, bool ascii = false) {
        // Most cues are plainly short (no more bytes than the tighter character limit has
        // characters): nothing to split, and the text is moved but once, into its place.
        if (end - start <= kShortCueSecs && plainly_short(text, ascii)) {
#if defined(__cpp_aggregate_paren_init)
            out_.cues.emplace_back(start, end, std::move(text));
#else  // clang 14 makes no aggregate from parentheses
            SubtitleSegment& cue = out_.cues.emplace_back();
            cue.start = start;
            cue.end = end;
            cue.text = std::move(text);
#endif
            return;
        }
        split(a, b, start, end, std::move(text));
    }
    [[gnu::noinline]] void split(std::uint64_t a, std::uint64_t b, double start, double end,
                                 std::string&& text) {
        split_long_segment_at_words(SubtitleSegment{start, end, std::move(text)},
                                    std::span(words_).subspan(a, b - a + 1), out_.cues);
    }

    const std::vector<SubtitleWord>& words_;
    FoldedWords& folded_;
    const TokenVocabulary& vocabulary_;
    HeldCues& out_;
    FidelityScratch& scratch_ = fidelity_scratch();
    Middle middle_;
    std::vector<Pending> pending_;
    // What the cues judged so far anchor of their first pass's weight, hesitations aside.
    struct Anchored {
        std::uint64_t anchored = 0;
        std::uint64_t first_pass = 0;
        std::uint64_t tokens = 0;
    } answer_;
};

// Trimmed where it lies: most texts need no trimming, told where it is called.
[[gnu::noinline]] void trim_ends(std::string& text) {
    const std::string_view kept = trim_unicode_whitespace(text);
    if (kept.size() != text.size())
        text = std::string(kept);
}
[[gnu::always_inline]] inline void trim(std::string& text) {
    const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
    if (text.empty() || !printable(text.front()) || !printable(text.back()))
        trim_ends(text);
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

CueFidelity cue_fidelity(const CueTokens& refined, const CueTokens& first_pass) {
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    return weigh(run_of(refined), run_of(first_pass), NoNeighbours{}, scratch, pairs).fidelity();
}

CueFidelity cue_fidelity(std::string_view refined, std::string_view first_pass) {
    return cue_fidelity(cue_tokens(refined), cue_tokens(first_pass));
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> aligned_tokens(const CueTokens& a,
                                                                    const CueTokens& b) {
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    align_into(run_of(a), run_of(b), 0, 0, pairs, scratch);
    return pairs;
}

bool HeldCues::replaced_answer() const {
    return claimed_words > 0 && static_cast<double>(replaced_words) >
                                    kReplacedAnswerShare * static_cast<double>(claimed_words);
}

bool HeldCues::failed_attempt() const {
    if (claimed_words == 0 || replaced_answer())
        return true;
    return static_cast<double>(restored_words) >
           kFailedAttemptShare * static_cast<double>(claimed_words);
}

bool reads_one_word_early(std::string_view first_cue_text, const std::vector<SubtitleWord>& words,
                          std::uint64_t start, std::uint64_t end,
                          const TokenVocabulary& vocabulary) {
    if (start == 0 || start > end || end >= words.size())
        return false;
    FoldedWords folded(words, start - 1, end + 1, vocabulary);
    CueTokens text;
    vocabulary.tokenize(first_cue_text, text);
    AlignScratch scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    const auto kept = [&](std::uint64_t a, std::uint64_t b) {
        return weigh(run_of(text), folded.of(a, b), NoNeighbours{}, scratch, pairs).anchored;
    };
    return kept(start - 1, end - 1) > kept(start, end);
}

HeldCues hold_indexed_cues(std::vector<WordIndexedSegment> cues,
                           const std::vector<SubtitleWord>& words, std::uint64_t first,
                           std::uint64_t last, const TokenVocabulary& vocabulary) {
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
    keep_terms_whole(cues, words);
    // Each index claimed once: ranges in order of their first word, a cue whose range starts
    // inside one already claimed loses those words (and their text when it starts with them),
    // a cue wholly inside is dropped.
    std::vector<WordIndexedSegment*> claims;
    claims.reserve(cues.size());
    LetterBuffer restated;
    std::uint64_t next = first;  // the first word not yet claimed
    for (WordIndexedSegment& cue : cues) {
        if (cue.word_start < first || cue.word_end > last || cue.word_start > cue.word_end)
            continue;
        if (cue.word_end < next) {
            ++out.dropped_cues;
            continue;
        }
        trim(cue.text);
        if (cue.word_start < next) {
            restated.clear();
            for (std::uint64_t k = cue.word_start; k < next; ++k)
                restated.append(words[k].word);
            if (auto rest = without_leading(cue.text, restated.view()))
                cue.text = std::move(*rest);
            cue.word_start = next;
        }
        claims.push_back(&cue);
        next = cue.word_end + 1;
    }
    // The texts aligned with the chunk's words as a whole: each word goes to the cue whose text
    // says it, and the claims place the rest.
    std::vector<std::uint64_t> owner;
    {
        const std::vector<SubtitleWord> chunk(words.begin() + static_cast<long>(first),
                                              words.begin() + static_cast<long>(last) + 1);
        std::vector<std::string*> texts;
        std::vector<std::uint64_t> pieces;
        texts.reserve(claims.size());
        for (WordIndexedSegment* cue : claims) {
            texts.push_back(&cue->text);
            pieces.push_back(cue->word_start - first);
            pieces.push_back(cue->word_end + 1 - first);
        }
        const FoldedWords whole(chunk, 0, chunk.size(), vocabulary, false, pieces);
        const CuePlaces places{[&](std::uint64_t c, std::uint64_t k) {
                                   const std::uint64_t a = claims[c]->word_start - first;
                                   const std::uint64_t b = claims[c]->word_end - first;
                                   return k < a   ? static_cast<double>(a - k)
                                          : k > b ? static_cast<double>(k - b)
                                                  : 0.0;
                               },
                               0.0};
        owner = assign_words(texts, chunk, whole, vocabulary, places).owner;
    }
    out.cues.reserve(claims.size());
    FoldedWords folded(words, first, last + 1, vocabulary, true);
    Writer writer(words, folded, vocabulary, out);
    writer.reserve(claims.size());
    std::vector<bool> written(claims.size(), false);
    for (std::uint64_t k = 0; k < owner.size();) {
        std::uint64_t run_end = k;
        while (run_end + 1 < owner.size() && owner[run_end + 1] == owner[k])
            ++run_end;
        const std::uint64_t a = first + k;
        const std::uint64_t b = first + run_end;
        if (owner[k] == kNoCue || written[owner[k]]) {
            writer.fill(a, b);
        } else {
            written[owner[k]] = true;
            writer.cue(a, b, claims[owner[k]]->text, words[a].start, words[b].end, true);
        }
        k = run_end + 1;
    }
    writer.finish();
    out.dropped_cues +=
        static_cast<std::uint64_t>(std::count(written.begin(), written.end(), false));
    const double free_until =
        last + 1 < words.size() ? words[last + 1].start : std::numeric_limits<double>::infinity();
    lengthen_short_cues(out.cues, free_until);
    return out;
}

namespace {

// How far outside a cue's times a word the alignment left between two cues may lie and still
// be given to it: a listening model's times are off by a little under a second.
constexpr double kTimeSlackSecs = 1.0;
// A kept cue whose times moved by more than this to hold its words was re-timed.
constexpr double kRetimedSecs = 0.5;

double distance_to(const SubtitleSegment& cue, double t) {
    if (t < cue.start)
        return cue.start - t;
    if (t > cue.end)
        return t - cue.end;
    return 0.0;
}

}  // namespace

HeldCues hold_timed_cues(std::vector<SubtitleSegment> cues, const std::vector<SubtitleWord>& words,
                         double kept_from, const TokenVocabulary& vocabulary) {
    HeldCues out;
    std::vector<SubtitleSegment> kept;
    kept.reserve(cues.size());
    for (SubtitleSegment& cue : cues) {
        if (!(cue.end > kept_from) || std::isnan(cue.start)) {
            ++out.dropped_cues;
            continue;
        }
        cue.start = std::max(cue.start, kept_from);
        trim(cue.text);
        kept.push_back(std::move(cue));
    }
    std::stable_sort(
        kept.begin(), kept.end(),
        [](const SubtitleSegment& a, const SubtitleSegment& b) { return a.start < b.start; });
    keep_terms_whole(kept, words);
    if (words.empty()) {
        out.dropped_cues += kept.size();
        return out;
    }

    FoldedWords folded(words, 0, words.size(), vocabulary);
    std::vector<std::string*> texts;
    texts.reserve(kept.size());
    for (SubtitleSegment& cue : kept)
        texts.push_back(&cue.text);
    const CuePlaces places{
        [&](std::uint64_t c, std::uint64_t k) { return distance_to(kept[c], middle(words[k])); },
        kTimeSlackSecs};
    const WordOwners owners = assign_words(texts, words, folded, vocabulary, places);
    const std::vector<std::uint64_t>& owner = owners.owner;
    const std::vector<bool>& paired = owners.paired;
    const std::vector<bool>& loose_head = owners.loose_head;
    const std::vector<bool>& loose_tail = owners.loose_tail;
    const std::vector<bool>& seen = owners.seen;

    Writer writer(words, folded, vocabulary, out);
    std::vector<bool> written(kept.size(), false);
    double written_until = -std::numeric_limits<double>::infinity();
    std::size_t k = 0;
    while (k < words.size()) {
        std::size_t run_end = k;
        while (run_end + 1 < words.size() && owner[run_end + 1] == owner[k])
            ++run_end;
        if (owner[k] == kNoCue || written[owner[k]]) {
            writer.fill(k, run_end);
        } else {
            SubtitleSegment& cue = kept[owner[k]];
            written[owner[k]] = true;
            // The cue's times where they hold its words and leave the neighbours' alone.
            double start = std::max(std::min(cue.start, words[k].start), written_until);
            double end = std::max(cue.end, words[run_end].end);
            if (run_end + 1 < words.size())
                end = std::min(end, words[run_end + 1].start);
            end = std::max(end, start);
            if (std::abs(start - cue.start) > kRetimedSecs ||
                std::abs(end - cue.end) > kRetimedSecs)
                ++out.retimed_cues;
            // Words placed by time at the run's edges (those of a cue the model left out) are
            // written from the first pass unless the text has something of its own there. Words
            // of closed classes its own times hold, between it and a neighbour whose text says
            // the words beyond them, are its own, as a range's are on the text path: left out
            // there ("the", "and"), they go with it.
            const std::uint64_t c = owner[k];
            std::size_t a = k;
            std::size_t b = run_end;
            if (seen[c]) {
                const TokenRun heard = folded.all();
                const auto held_at = [&](std::size_t from, std::size_t to, bool beyond) {
                    for (std::size_t j = from; j <= to; ++j) {
                        if (distance_to(cue, middle(words[j])) > 0.0)
                            return false;
                    }
                    for (std::size_t t = folded.token_of(from); t < folded.token_of(to + 1); ++t) {
                        const std::u32string_view l = heard.letters(t);
                        if (!heard[t].filler && (!is_function_word(l) || is_negation(l)))
                            return false;
                    }
                    return beyond;
                };
                std::size_t first_paired = a;
                while (first_paired < b && !paired[first_paired])
                    ++first_paired;
                if (!loose_head[c] && first_paired > a &&
                    !held_at(a, first_paired - 1, k == 0 || paired[k - 1]))
                    a = first_paired;
                std::size_t last_paired = b;
                while (last_paired > a && !paired[last_paired])
                    --last_paired;
                if (!loose_tail[c] && last_paired < b &&
                    !held_at(last_paired + 1, b,
                             run_end + 1 == words.size() || paired[run_end + 1]))
                    b = last_paired;
            }
            // The cue is judged with those of them its own times hold: a text cut to a part
            // says too little of the span it claims.
            std::size_t judged_a = a;
            std::size_t judged_b = b;
            while (judged_a > k && middle(words[judged_a - 1]) >= cue.start)
                --judged_a;
            while (judged_b < run_end && middle(words[judged_b + 1]) <= cue.end)
                ++judged_b;
            // Hesitations no text says go (a listening model leaves out the "um" it hears).
            const auto hesitations_only = [&](std::size_t x, std::size_t y) {
                const TokenRun heard = folded.all();
                for (std::size_t t = folded.token_of(x); t < folded.token_of(y + 1); ++t) {
                    if (!heard[t].filler)
                        return false;
                }
                return true;
            };
            if (a > k && !hesitations_only(k, a - 1))
                writer.fill(k, a - 1);
            writer.cue(a, b, cue.text, a == k ? start : words[a].start,
                       b == run_end ? end : words[b].end, false, judged_a, judged_b);
            if (b == run_end)
                written_until = end;
            if (b < run_end && !hesitations_only(b + 1, run_end))
                writer.fill(b + 1, run_end);
        }
        written_until = std::max(written_until, words[run_end].end);
        k = run_end + 1;
    }
    writer.finish();
    out.dropped_cues +=
        static_cast<std::uint64_t>(std::count(written.begin(), written.end(), false));
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
