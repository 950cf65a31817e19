// Each fast path of the hold against the general path it stands in for, on random texts: the
// byte reading of ASCII text against the reading of any Unicode text, and the text path's
// judgement of a cue (its letters compared as they stand, the words it shares at its ends left
// out of the reading, the first pass folded lazily) and the audio path's against the weighing
// of the whole cue.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/cue_tokens.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;

// Words of every kind a reading treats apart: plain words, closed-class words, hesitations,
// negations, contractions, spelt numbers and their scales, units, currencies, months, signs.
const std::vector<std::string> kWords = {
    "the",       "we",      "system",     "failing",  "night",  "uh",      "um",      "you",
    "know",      "i",       "mean",       "not",      "never",  "isn't",   "can't",   "it'll",
    "twenty",    "five",    "hundred",    "thousand", "three",  "point",   "percent", "dollars",
    "euros",     "march",   "june",       "third",    "of",     "half",    "past",    "nine",
    "kilograms", "25%",     "$49",        "9:30",     "2.3",    "300,000", "21st",    "OpenAI",
    "open",      "ai",      "Kubernetes", "cuber",    "nettis", "sequel",  "light",   "SQLite",
    "new",       "finally", "library",    "report",   "minus",  "degrees", "noon",    "a",
};

std::string random_text(std::mt19937& random, std::size_t n) {
    std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
    std::uniform_int_distribution<int> mark(0, 9);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!out.empty())
            out += mark(random) == 0 ? ", " : " ";
        out += kWords[word(random)];
    }
    return out;
}

// What a refiner might write for `heard`: casing and punctuation, a word dropped, replaced,
// added or repeated, or the text as it stands.
std::string edited(std::mt19937& random, const std::vector<std::string>& heard) {
    std::vector<std::string> words = heard;
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<std::size_t> at(0, words.size() - 1);
    std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
    switch (kind(random)) {
        case 0:
            words.erase(words.begin() + static_cast<long>(at(random)));
            break;
        case 1:
            words[at(random)] = kWords[word(random)];
            break;
        case 2:
            words.insert(words.begin() + static_cast<long>(at(random)), kWords[word(random)]);
            break;
        case 3: {
            const std::size_t k = at(random);
            words.insert(words.begin() + static_cast<long>(k), words[k]);
            break;
        }
        default:
            break;
    }
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out + ".";
}

TEST(FastPaths, TheByteReadingOfAsciiTextIsTheUnicodeReading) {
    std::mt19937 random(20261226);
    const sr::TokenVocabulary& vocabulary = sr::english_vocabulary();
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random_text(random, 1 + static_cast<std::size_t>(i % 12));
        sr::CueTokens fast;
        sr::CueTokens general;
        vocabulary.tokenize(text, fast);
        vocabulary.tokenize_unicode(text, general);
        ASSERT_EQ(fast.tokens.size(), general.tokens.size()) << text;
        for (std::size_t k = 0; k < fast.tokens.size(); ++k) {
            const sr::CueToken& x = fast.tokens[k];
            const sr::CueToken& y = general.tokens[k];
            ASSERT_EQ(x.key, y.key) << text;
            ASSERT_EQ(x.filler, y.filler) << text;
            ASSERT_EQ(x.term, y.term) << text;
            ASSERT_TRUE(fast.letters_of(x) == general.letters_of(y)) << text;
        }
    }
}

TEST(FastPaths, BothPathsJudgeACueAsTheWeighingOfTheWholeDoes) {
    std::mt19937 random(1989);
    std::size_t kept = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t n = 2 + static_cast<std::size_t>(i % 10);
        std::vector<std::string> heard;
        std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
        for (std::size_t k = 0; k < n; ++k)
            heard.push_back(kWords[word(random)]);
        const std::string refined = edited(random, heard);
        std::vector<sr::SubtitleWord> words;
        std::string first_pass;
        for (const std::string& w : heard) {
            const double t = 0.3 * static_cast<double>(words.size());
            words.push_back({w, t, t + 0.25});
            first_pass += (first_pass.empty() ? "" : " ") + w;
        }
        const std::uint64_t last = words.size() - 1;
        const sr::HeldCues held =
            sr::hold_indexed_cues({sr::WordIndexedSegment{0, last, refined}}, words, 0, last);
        const bool general = sr::cue_fidelity(refined, first_pass).holds;
        ASSERT_EQ(held.restored_words == 0, general) << first_pass << " -> " << refined;
        // The audio path holds a cue timed over the same words the same way: one hold. (A word
        // of a closed class it leaves out at its edge is written beside it from the first pass.)
        const sr::HeldCues timed = sr::hold_timed_cues(
            {sr::SubtitleSegment{words.front().start, words.back().end, refined}}, words, -1e9);
        ASSERT_EQ(timed.restored_words == 0, general) << first_pass << " -> " << refined;
        kept += general ? 1 : 0;
    }
    // Both kinds of cue were met.
    EXPECT_GT(kept, 300u);
    EXPECT_LT(kept, 2700u);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
