#pragma once

// A chunk's first-pass words read as tokens for the hold: once for the whole chunk (so a
// number said over several words is one token, and each token knows its word), or lazily, a
// few words at a time, for the runs a hold asks about.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/cue_tokens.h"
#include "commands/subtitle_refine/refine_types.h"
#include "commands/subtitle_refine/token_alignment.h"

namespace tarnwick::commands::subtitle_refine {

// A copy of `t` kept at the end of `store`, with `at` its offset in the text it stands in and
// `filler` whether it is a hesitation; its letters are the caller's to set. Made where it is
// kept, field by field: one made first and copied whole would be read back in wider pieces
// than it was written in, and wait for the writes to land.
inline CueToken& keep_token(TokenStore& store, const CueToken& t, std::uint32_t at, bool filler) {
    CueToken& kept = store.emplace_back();
    kept.key = t.key;
    kept.weight = t.weight;
    kept.source = at;
    kept.filler = filler;
    kept.term = t.term;
    kept.halves = t.halves;
    return kept;
}

// Appends the token of a plain word of ASCII letters (`t`, its letters not kept) with its letters,
// lower-cased, `at` its offset in the text it stands in and `filler` whether it is a hesitation:
// as reading that text makes it, but for the marks of a run.
inline void append_plain_word(CueTokens& out, const CueToken& t, bool filler, std::string_view word,
                              std::uint32_t at) {
    const auto from = static_cast<std::uint32_t>(out.letters.size());
    char32_t* const letters = out.letters.room_for(word.size());
    for (std::size_t i = 0; i < word.size(); ++i)
        letters[i] = static_cast<unsigned char>(word[i]) | 0x20U;
    out.letters.added(word.size());
    CueToken& kept = keep_token(out.tokens, t, at, filler);
    kept.letters_from = from;
    kept.letters_to = static_cast<std::uint32_t>(out.letters.size());
}

// The rooms a fold reads its words into, kept from one fold to the next on a thread: a run
// holds many short answers, and a hold makes one fold.
struct FoldRooms {
    CueTokens own;
    CueTokens before;
    CueTokens after;
    std::string text;
};

inline FoldRooms& fold_rooms() {
    thread_local FoldRooms rooms;
    return rooms;
}

// The words' tokens, read once per hold from the words' text joined by blanks (so a number
// said over several words is one token), each token belonging to the word it starts in.
class FoldedWords {
  public:
    // Words first..end-1. A lazy fold reads the tokens of only the runs asked for (the text
    // path asks for those of cues whose letters changed); a whole one reads them all at once,
    // each of `pieces` (the words where a cue's claim begins, in order) as a text of its own:
    // a number or a word said twice is not read across them.
    FoldedWords(const std::vector<SubtitleWord>& words, std::uint64_t first, std::uint64_t end,
                const TokenVocabulary& vocabulary, bool lazy = false,
                const std::vector<std::uint64_t>& pieces = {})
        : words_(words), first_(first), end_(end), vocabulary_(vocabulary), lazy_(lazy) {
        swap_rooms();
        if (lazy)
            return;
        std::vector<std::uint32_t> word_at;
        tokenize(first, end, tokens_, &word_at);
        if (!pieces.empty()) {
            tokens_.clear();
            const std::string_view text = text_;
            for (std::size_t p = 0; p <= pieces.size(); ++p) {
                const std::uint64_t a = p == 0 ? first : pieces[p - 1];
                const std::uint64_t b = p < pieces.size() ? pieces[p] : end;
                if (a >= b)
                    continue;
                const std::uint32_t from = word_at[a - first];
                const auto to =
                    b < end ? word_at[b - first] : static_cast<std::uint32_t>(text.size());
                const std::size_t read = tokens_.tokens.size();
                vocabulary_.tokenize(text.substr(from, to - from), tokens_);
                for (std::size_t t = read; t < tokens_.tokens.size(); ++t)
                    tokens_.tokens[t].source += from;
            }
        }
        starts_.assign(end - first + 1, 0);
        std::size_t t = 0;
        for (std::size_t k = 0; k < word_at.size(); ++k) {
            starts_[k] = t;
            const std::uint32_t next =
                k + 1 < word_at.size() ? word_at[k + 1] : std::numeric_limits<std::uint32_t>::max();
            while (t < tokens_.tokens.size() && tokens_.tokens[t].source < next)
                ++t;
        }
        starts_.back() = tokens_.tokens.size();
    }
    ~FoldedWords() { swap_rooms(); }
    FoldedWords(const FoldedWords&) = delete;
    FoldedWords& operator=(const FoldedWords&) = delete;

    // The tokens of words a..b.
    TokenRun of(std::uint64_t a, std::uint64_t b) {
        if (lazy_)
            return fresh(a, b + 1, own_, 0, std::numeric_limits<std::size_t>::max());
        return all().sub(starts_[a - first_], starts_[b - first_ + 1]);
    }
    // Up to `n` tokens before word a, and after word b.
    TokenRun before(std::uint64_t a, std::size_t n) {
        if (lazy_) {
            const std::uint64_t from = a - std::min<std::uint64_t>(a - first_, n);
            TokenRun run = fresh(from, a, before_, 0, std::numeric_limits<std::size_t>::max());
            return run.sub(run.size - std::min(run.size, n), run.size);
        }
        const std::size_t to = starts_[a - first_];
        return all().sub(to - std::min(to, n), to);
    }
    TokenRun after(std::uint64_t b, std::size_t n) {
        if (lazy_)
            return fresh(b + 1, std::min<std::uint64_t>(end_, b + 1 + n), after_, 0, n);
        const std::size_t from = starts_[b - first_ + 1];
        return all().sub(from, std::min(tokens_.tokens.size(), from + n));
    }
    TokenRun all() const { return run_of(tokens_); }
    // The first token of word k, or of the words after it (a whole fold; k may be `end`).
    std::size_t token_of(std::uint64_t k) const { return starts_[k - first_]; }
    bool lazy() const { return lazy_; }
    // A lazy fold's tokens of words from..to-1, read as their own text (so the tokens of the
    // words around them mark none of them as a hesitation).
    // `sign_waits` as TokenVocabulary::tokenize sets it. `written`: what a text wrote in their
    // place, when that is read.
    CueTokens& own_tokens(std::uint64_t from, std::uint64_t to, bool* sign_waits = nullptr,
                          const CueTokens* written = nullptr) {
        own_plain_ = tokenize(from, to, own_, nullptr, sign_waits, written);
        return own_;
    }
    // A lazy fold's tokens of the words last read for `of` or `own_tokens`.
    const CueTokens& last_read() const { return own_; }
    // Words a..b's tokens made the last read, when the last words read were plain words with
    // plain words before them (`head`: words a.., their tokens in order, as plain_token gives
    // them) and after them (`tail`: words ..b, from the last): a run of plain words reads as
    // its words' tokens marked as a run. False, with nothing changed, for any other last read.
    bool read_as_plain_run(std::uint64_t a, std::uint64_t b, const TokenStore& head,
                           const TokenStore& tail, CueTokens& room) {
        if (!own_plain_ || head.size() + own_.tokens.size() + tail.size() != b - a + 1)
            return false;
        room.clear();
        std::uint32_t at = 0;
        std::uint64_t k = a;
        const auto put = [&](const CueToken& t) {
            const std::string& word = words_[k++].word;
            append_plain_word(room, t, t.filler, word, at);
            at += static_cast<std::uint32_t>(word.size() + 1);
        };
        for (const CueToken& t : head)
            put(t);
        for (const CueToken& t : own_.tokens)  // one a word
            put(t);
        for (std::size_t i = tail.size(); i > 0; --i)
            put(tail[i - 1]);
        vocabulary_.mark_run(room, 0);
        std::swap(own_, room);
        return true;
    }
    // The word a token belongs to (a whole fold).
    std::uint64_t word_of(std::size_t token) const {
        const auto at = std::upper_bound(starts_.begin(), starts_.end() - 1, token);
        return first_ + static_cast<std::uint64_t>(at - starts_.begin()) - 1;
    }
    // The last word a token's text reaches (a whole fold): a number said over several words
    // ("twenty nineteen") is one token, of the word it starts in, and the words after it
    // that have no token of their own are part of it.
    std::uint64_t last_word_of(std::size_t token) const {
        std::uint64_t k = word_of(token);
        if (token + 1 < starts_[k - first_ + 1])
            return k;
        while (k + 1 < end_ && starts_[k + 1 - first_] == starts_[k + 2 - first_])
            ++k;
        return k;
    }

  private:
    // Words a..b-1 as one text, each word's byte offset in it into `word_at` when it is given
    // (a lazy fold keeps none: what reads its tokens works them out). True when they were read
    // as plain words.
    // `written` as for own_tokens.
    bool tokenize(std::uint64_t a, std::uint64_t b, CueTokens& out,
                  std::vector<std::uint32_t>* word_at, bool* sign_waits = nullptr,
                  const CueTokens* written = nullptr) const {
        // A lazy fold reads a few words at a time, most of them plain: those are read as
        // their text would be, with no text made for them. Words a text writes a number for
        // most often spell it, and a number word is never a plain word: those are read the
        // full way at once (as plain words they would read the same, so this only saves a try
        // that would fail).
        if (lazy_ && !says_number(written) && plain_words(a, b, out)) {
            if (sign_waits != nullptr)
                *sign_waits = false;  // no sign among them
            return true;
        }
        // Sized once, then copied into, with nothing written first that is written over.
        const SubtitleWord* const words = words_.data();
        std::size_t size = 0;
        for (std::uint64_t k = a; k < b; ++k)
            size += words[k].word.size() + 1;
        if (word_at != nullptr)
            word_at->resize(b > a ? b - a : 0);
        text_.resize_and_overwrite(size, [&](char* text, std::size_t) {
            std::size_t at = 0;
            for (std::uint64_t k = a; k < b; ++k) {
                const std::string& word = words[k].word;
                if (word_at != nullptr)
                    (*word_at)[k - a] = static_cast<std::uint32_t>(at);
                std::memcpy(text + at, word.data(), word.size());
                at += word.size();
                text[at++] = ' ';
            }
            return size;
        });
        out.clear();
        vocabulary_.tokenize(text_, out, sign_waits);
        return false;
    }

    // Whether `written` (when given) holds a number.
    static bool says_number(const CueTokens* written) {
        if (written == nullptr)
            return false;
        for (const CueToken& t : written->tokens) {
            if (t.letters_to > t.letters_from && written->letters[t.letters_from] == U'#')
                return true;
        }
        return false;
    }

    // The tokens of words a..b-1 when every one is a plain word; false (what was read left
    // in `out`) at the first that is not.
    bool plain_words(std::uint64_t a, std::uint64_t b, CueTokens& out) const {
        out.clear();
        std::uint32_t at = 0;
        for (std::uint64_t k = a; k < b; ++k) {
            const std::string& word = words_[k].word;
            if (!vocabulary_.append_plain_token(word, at, out))
                return false;
            at += static_cast<std::uint32_t>(word.size() + 1);
        }
        vocabulary_.mark_run(out, 0);
        return true;
    }

    TokenRun fresh(std::uint64_t a, std::uint64_t b, CueTokens& out, std::size_t from,
                   std::size_t most) {
        const bool plain = tokenize(a, b, out, nullptr);
        if (&out == &own_)
            own_plain_ = plain;
        const TokenRun run = run_of(out);
        return run.sub(std::min(from, run.size), std::min(run.size, most));
    }

    // The thread's rooms taken for this fold, and given back when it is done.
    void swap_rooms() {
        FoldRooms& rooms = fold_rooms();
        std::swap(own_, rooms.own);
        std::swap(before_, rooms.before);
        std::swap(after_, rooms.after);
        std::swap(text_, rooms.text);
    }

    const std::vector<SubtitleWord>& words_;
    std::uint64_t first_;
    std::uint64_t end_;
    const TokenVocabulary& vocabulary_;
    bool lazy_;
    CueTokens tokens_;
    std::vector<std::size_t> starts_;  // each word's first token, and the end
    CueTokens own_;
    CueTokens before_;
    CueTokens after_;
    mutable std::string text_;
    bool own_plain_ = false;  // the words last read for `of` or `own_tokens` were all plain
};

}  // namespace tarnwick::commands::subtitle_refine
