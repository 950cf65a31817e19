#include "commands/subtitle_refine/respelling.h"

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

#include "commands/subtitle_refine/cue_fidelity.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

// A Latin spelling of a Chinese run writes at least one letter for each of its syllables (a
// character each): "库伯内提斯" as "Kubernetes", "色扣来特" as "SQLite". A cue cut short inside
// a run it writes in Latin letters does not: "我们用库伯内提斯部署服务" as "我们用Kubern".
bool latin_letters_short_of_syllables(TokenRun lost, std::size_t l0, std::size_t l1, TokenRun wrote,
                                      std::size_t w0, std::size_t w1) {
    std::size_t syllables = 0;
    for (std::size_t i = l0; i < l1; ++i) {
        const std::u32string_view letters = lost.letters(i);
        if (!lost[i].filler && letters.size() == 1 &&
            language_utils::is_cjk_unified_ideograph(letters.front()))
            ++syllables;
    }
    if (syllables == 0)
        return false;
    std::size_t latin = 0;
    for (std::size_t i = w0; i < w1; ++i) {
        for (const char32_t c : wrote.letters(i)) {
            if (c >= 0x80)
                return false;  // not a spelling in Latin letters
            ++latin;
        }
    }
    return latin < syllables;
}

// Letters below this, a word's length in bits: the respellings compared.
constexpr char32_t kBitLetters = 0x250;

// The edit distance below, a column of the table at a time as bits (Myers): `x` of 1..64
// letters, and both below kBitLetters.
std::size_t bit_edit_distance(std::u32string_view x, std::u32string_view y, bool within) {
    std::array<std::uint64_t, kBitLetters> where;  // of each letter, the places in `x`
    for (const char32_t c : y)
        where[c] = 0;
    for (const char32_t c : x)
        where[c] = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        where[x[i]] |= std::uint64_t{1} << i;
    const std::uint64_t top = std::uint64_t{1} << (x.size() - 1);
    std::uint64_t up = ~std::uint64_t{0};  // the column's steps down by one
    std::uint64_t down = 0;
    std::size_t score = x.size();
    std::size_t best = score;
    for (const char32_t c : y) {
        const std::uint64_t eq = where[c];
        const std::uint64_t xv = eq | down;
        const std::uint64_t xh = (((eq & up) + up) ^ up) | eq;
        std::uint64_t ph = down | ~(xh | up);
        std::uint64_t mh = up & xh;
        if (ph & top)
            ++score;
        else if (mh & top)
            --score;
        // The top row: free where `x` may start anywhere in `y`, one more a letter otherwise.
        ph = (ph << 1) | (within ? 0 : 1);
        mh <<= 1;
        up = mh | ~(xv | ph);
        down = ph & xv;
        best = std::min(best, score);
    }
    return within ? best : score;
}

// Edit distance of two short letter strings (one row of the table); `within`: of `x` to the
// closest part of `y`. `bit_letters`: both are known to hold only letters below kBitLetters.
std::size_t edit_distance(std::u32string_view x, std::u32string_view y, bool within = false,
                          bool bit_letters = false) {
    if (!x.empty() && x.size() <= 64 &&
        (bit_letters ||
         (std::all_of(x.begin(), x.end(), [](char32_t c) { return c < kBitLetters; }) &&
          std::all_of(y.begin(), y.end(), [](char32_t c) { return c < kBitLetters; }))))
        return bit_edit_distance(x, y, within);
    std::array<std::uint16_t, 129> row{};
    if (y.size() >= row.size())
        return std::max(x.size(), y.size());
    for (std::size_t j = 0; j <= y.size(); ++j)
        row[j] = within ? 0 : static_cast<std::uint16_t>(j);
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::uint16_t diagonal = row[0];
        row[0] = static_cast<std::uint16_t>(i);
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::uint16_t above = row[j];
            row[j] = std::min<std::uint16_t>(
                {static_cast<std::uint16_t>(above + 1), static_cast<std::uint16_t>(row[j - 1] + 1),
                 static_cast<std::uint16_t>(diagonal + (x[i - 1] == y[j - 1] ? 0 : 1))});
            diagonal = above;
        }
    }
    if (within)
        return *std::min_element(row.begin(),
                                 row.begin() + static_cast<std::ptrdiff_t>(y.size()) + 1);
    return row[y.size()];
}

// Up to 96 letters of a run, kept on the stack: a respelling compared is a few words.
struct ShortLetters {
    std::array<char32_t, 96> room;  // only the first `size` are read
    std::size_t size = 0;

    bool push(char32_t c) {
        if (size == room.size())
            return false;
        room[size++] = c;
        return true;
    }
    std::u32string_view view() const { return {room.data(), size}; }
};

// Each ASCII letter's sound, and before an "h" its sound there ("p" as "f", and "g" silent as
// in "light"); 0 for none.
constexpr std::array<char32_t, 128> kLetterSounds = [] {
    std::array<char32_t, 128> table{};
    for (char32_t c = 0; c < 128; ++c)
        table[c] = c;
    for (const char32_t c : std::u32string_view(U"aeiouyh"))
        table[c] = 0;
    table[U'c'] = U'k';
    table[U'q'] = U'k';
    table[U'z'] = U's';
    return table;
}();
constexpr std::array<char32_t, 128> kSoundsBeforeH = [] {
    std::array<char32_t, 128> table = kLetterSounds;
    table[U'p'] = U'f';
    table[U'g'] = 0;
    return table;
}();

// The consonants of Latin letters as they sound: vowels, "y" and "h" left out, "c", "k" and
// "q" alike, "z" as "s", "ph" as "f", a doubled one once ("sequel light" and "SQLite" both
// "sklt", "their" and "they're" both "tr"). `run` is a run's letters as they were gathered:
// it has no more sounds than letters, so the answer has room for every one. Every letter's
// sound is written where the next one goes and kept only when it is one and not the last one
// kept: the letters of a respelling come in no order a branch could guess.
ShortLetters sound_of(const ShortLetters& run) {
    const std::u32string_view letters = run.view();
    ShortLetters out;
    char32_t last = 0;
    std::size_t size = 0;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const char32_t c = letters[i];
        const bool h_next = i + 1 < letters.size() && letters[i + 1] == U'h';
        const char32_t sound = c >= 128 ? c : (h_next ? kSoundsBeforeH : kLetterSounds)[c];
        out.room[size] = sound;
        const bool kept = sound != 0 && sound != last;
        size += kept ? 1 : 0;
        last = kept ? sound : last;
    }
    out.size = size;
    return out;
}

// Within `share` of the longer one's length in edits, as a whole (`bit_letters` as for
// edit_distance).
bool near_whole(std::u32string_view x, std::u32string_view y, double share,
                bool bit_letters = false) {
    const std::size_t longer = std::max(x.size(), y.size());
    // As many edits at least as the lengths differ by: a run cut to a part is told so at once.
    const double most = share * static_cast<double>(longer);
    return static_cast<double>(longer - std::min(x.size(), y.size())) <= most &&
           static_cast<double>(edit_distance(x, y, false, bit_letters)) <= most;
}

// Within `share` of the longer one's length, in edits. A first pass `x` shorter than its
// respelling `y` is near when `y` says it within, whatever it adds ("logs" as "log files"):
// what `y` adds is weighed as added text, while a first pass longer than its respelling must
// be near as a whole ("did not approve" as "approved" is not). Both are Latin letters or
// their sounds: below kBitLetters, as resembles has checked.
bool near(std::u32string_view x, std::u32string_view y, double share) {
    if (x == y)  // no edits ("sklt" for both "sequel light" and "SQLite")
        return true;
    if (x.size() < y.size())
        return static_cast<double>(edit_distance(x, y, true, true)) <=
               share * static_cast<double>(x.size());
    return near_whole(x, y, share, true);
}

// The syllable a Han character is read as, in Latin letters without its tone ("还" as "hai",
// "應" as "ying"); empty where none is known. Each thread reads a character once through its
// own copy of the transliterator (ICU's are not safe to share) and keeps what it read.
std::u32string_view han_syllable(char32_t c) {
    static const std::unique_ptr<icu::Transliterator> shared = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(
            "Han-Latin; Latin-ASCII; Lower", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    static std::mutex cloning;
    thread_local std::unique_ptr<icu::Transliterator> own;
    thread_local std::unordered_map<char32_t, std::u32string> read;
    if (const auto it = read.find(c); it != read.end())
        return it->second;
    if (!own && shared) {
        const std::lock_guard lock(cloning);
        own.reset(shared->clone());
    }
    std::u32string syllable;
    if (own) {
        icu::UnicodeString text(static_cast<UChar32>(c));
        own->transliterate(text);
        for (int32_t i = 0; i < text.length(); ++i) {
            const char16_t unit = text.charAt(i);
            if (unit >= u'a' && unit <= u'z')
                syllable.push_back(unit);
        }
    }
    return read.emplace(c, std::move(syllable)).first->second;
}

// Whether two runs that both hold Han characters sound alike: as many characters read as
// syllables within `share` of each other in letters (在 and 再, 因该 and 应该), so a misheard
// word respelt in characters of its sound is one, while 已经 for 还没有, or 不能 for 能, is not.
// A character with no known syllable is compared as itself.
bool han_sounds_alike(std::u32string_view x, std::u32string_view y, double share) {
    std::u32string sx;
    std::u32string sy;
    std::size_t syllables_x = 0;
    std::size_t syllables_y = 0;
    const auto sound = [](std::u32string_view letters, std::u32string& out,
                          std::size_t& syllables) {
        for (const char32_t c : letters) {
            if (!language_utils::is_chinese_split_char(c)) {
                out.push_back(c);
                continue;
            }
            ++syllables;
            const std::u32string_view syllable = han_syllable(c);
            if (syllable.empty())
                out.push_back(c);
            else
                out.append(syllable);
        }
    };
    sound(x, sx, syllables_x);
    sound(y, sy, syllables_y);
    return syllables_x == syllables_y && near_whole(sx, sy, share);
}

// How far two spellings of one run may differ in letters, and in their sounds.
constexpr double kRespeltLettersShare = 0.4;
constexpr double kRespeltSoundShare = 0.34;

// Whether the tokens a0..a1-1 of `a`, respelt as b0..b1-1 of `b`, resemble them: in their
// letters or their sound ("cuber nettis" and "Kubernetes", "their" and "they're"), where both
// are Latin letters, or in their sound where both hold Han characters (的 and 得). Other
// scripts and a change of script ("库伯内提斯" as "Kubernetes") are left to the weights and
// the thresholds; a number of the same value is the same token.
bool resembles(TokenRun a, std::size_t a0, std::size_t a1, TokenRun b, std::size_t b0,
               std::size_t b1) {
    ShortLetters x;
    ShortLetters y;
    // False when the run holds letters neither Latin nor Han; `long_run` when it is too long
    // to compare (a rewrite, not a respelling).
    bool long_run = false;
    const auto gather = [&](TokenRun run, std::size_t from, std::size_t to, ShortLetters& out,
                            bool& han, char32_t& lowest) {
        for (std::size_t i = from; i < to; ++i) {
            if (run[i].filler)
                continue;
            for (const char32_t c : run.letters(i)) {
                if (c >= kBitLetters) {
                    if (!language_utils::is_chinese_split_char(c))
                        return false;
                    han = true;
                }
                long_run = long_run || !out.push(c);
                lowest = std::min(lowest, c);
            }
        }
        return true;
    };
    bool han_x = false;
    bool han_y = false;
    char32_t lowest_x = kBitLetters;
    char32_t lowest_y = kBitLetters;
    if (!gather(a, a0, a1, x, han_x, lowest_x) || !gather(b, b0, b1, y, han_y, lowest_y) ||
        han_x != han_y)
        return true;
    if (long_run)
        return false;
    if (han_x)
        return han_sounds_alike(x.view(), y.view(), kRespeltSoundShare);
    // The same value read in two forms ("forty nine dollars" and "$49dollars"); its sign and
    // decimal point are part of it ("-3" is not "3", "1.5" not "15").
    const auto digits = [](std::u32string_view letters) {
        ShortLetters out;
        for (const char32_t c : letters)
            if ((c >= U'0' && c <= U'9') || c == U'-' || c == U'.')
                out.push(c);
        return out;
    };
    // ("-", "." and the digits all lie at or below "9".)
    if (const ShortLetters dx = lowest_x <= U'9' ? digits(x.view()) : ShortLetters{};
        dx.size > 0 && dx.view() == digits(y.view()).view())
        return true;
    // Alike in sound or in letters. A misheard word respelt most often sounds the same: its
    // sounds, a pass over the letters, are then equal, and the letters' distance is not needed.
    const ShortLetters sx = sound_of(x);
    const ShortLetters sy = sound_of(y);
    return (sx.size > 0 && sy.size > 0 && near(sx.view(), sy.view(), kRespeltSoundShare)) ||
           near(x.view(), y.view(), kRespeltLettersShare);
}

}  // namespace

// Whether tokens a0..a1-1 of `a` spell what tokens b0..b1-1 of `b` do, letter for letter.
bool same_letters(TokenRun a, std::size_t a0, std::size_t a1, TokenRun b, std::size_t b0,
                  std::size_t b1) {
    // Runs spelt alike have as many letters: most runs respelt are told apart by that alone.
    const auto letter_count = [](TokenRun run, std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i)
            n += is_written_dot(run[i]) ? 0 : run[i].letters_to - run[i].letters_from;
        return n;
    };
    if (letter_count(a, a0, a1) != letter_count(b, b0, b1))
        return false;
    const auto letters = [](TokenRun run, std::size_t i) {
        return is_written_dot(run[i]) ? std::u32string_view() : run.letters(i);
    };
    std::u32string_view x;
    std::u32string_view y;
    for (;;) {
        while (x.empty() && a0 < a1)
            x = letters(a, a0++);
        while (y.empty() && b0 < b1)
            y = letters(b, b0++);
        if (x.empty() || y.empty())
            return x.empty() && y.empty();
        const std::size_t n = std::min(x.size(), y.size());
        if (x.substr(0, n) != y.substr(0, n))
            return false;
        x.remove_prefix(n);
        y.remove_prefix(n);
    }
}

// Whether tokens f..fi-1 of the first pass (weighing `lost`) are respelt in place by tokens
// r..ri-1 of the refined text (weighing `wrote`): a glossary term, or a run of about the same
// weight that resembles them. (A unit's symbol reads as its name does after a number.)
bool respelt(TokenRun first_pass, std::size_t f, std::size_t fi, std::uint64_t lost,
             TokenRun refined, std::size_t r, std::size_t ri, std::uint64_t wrote) {
    if (lost == 0 || ri == r)
        return false;
    if (std::any_of(refined.tokens + r, refined.tokens + ri,
                    [](const CueToken& t) { return t.term; }))
        return true;
    return static_cast<double>(wrote) <= kRespeltWeightFactor * static_cast<double>(lost) &&
           static_cast<double>(lost) <= kRespeltWeightFactor * static_cast<double>(wrote) &&
           !latin_letters_short_of_syllables(first_pass, f, fi, refined, r, ri) &&
           resembles(first_pass, f, fi, refined, r, ri);
}

}  // namespace tarnwick::commands::subtitle_refine
