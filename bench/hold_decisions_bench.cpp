// What the word hold decides on 11,000 generated answers (English and Chinese, text and audio
// path): each case a first pass and an edit of it a refiner might write, as one cue and (where
// it has four words or more) as two cues, a word at their boundary sometimes moved to the other
// text (casing, punctuation, a word dropped, replaced, added or repeated, a number respelt, a
// negation changed). The benchmark times the hold over all of them; with TARNWICK_HOLD_DECISIONS
// set to a file, it first writes there what the hold wrote for each case, one line a case, for
// scripts/hold-check to compare two builds by (a change meant to keep every decision must leave the
// file as it was).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/refine_types.h"

namespace {

using namespace tarnwick::commands::subtitle_refine;

constexpr int kCases = 11000;

const std::vector<std::string> kEnglish = {
    "the",       "we",      "system",     "failing",  "night",  "uh",      "um",      "you",
    "know",      "i",       "mean",       "not",      "never",  "isn't",   "can't",   "it'll",
    "twenty",    "five",    "hundred",    "thousand", "three",  "point",   "percent", "dollars",
    "euros",     "march",   "june",       "third",    "of",     "half",    "past",    "nine",
    "kilograms", "25%",     "$49",        "9:30",     "2.3",    "300,000", "21st",    "OpenAI",
    "open",      "ai",      "Kubernetes", "cuber",    "nettis", "sequel",  "light",   "SQLite",
    "new",       "finally", "library",    "report",   "minus",  "degrees", "noon",    "a",
};
const std::vector<std::string> kChinese = {
    "我", "们", "不", "没", "有", "三", "百", "块",         "月",  "号",  "的", "了", "新",
    "会", "议", "库", "伯", "内", "提", "斯", "Kubernetes", "300", "4万", "嗯", "在", "再",
};

struct Case {
    std::vector<SubtitleWord> words;
    std::string refined;
    bool chinese = false;
    // Besides the one cue over every word: two cues, the first over words 0..cut-1, each
    // text an edit of its words, a word at the boundary sometimes moved to the other text.
    std::size_t cut = 0;
    std::string first_text;
    std::string second_text;
};

// One edit a refiner might make to `words`: a word dropped, replaced, added or said twice, or
// none.
std::vector<std::string> edit(std::vector<std::string> words, std::mt19937& random,
                              const std::vector<std::string>& vocabulary) {
    std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
    std::uniform_int_distribution<std::size_t> at(0, words.size() - 1);
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:
            words.erase(words.begin() + static_cast<long>(at(random)));
            break;
        case 1:
            words[at(random)] = vocabulary[word(random)];
            break;
        case 2:
            words.insert(words.begin() + static_cast<long>(at(random)), vocabulary[word(random)]);
            break;
        case 3: {
            const std::size_t k = at(random);
            words.insert(words.begin() + static_cast<long>(k), words[k]);
            break;
        }
        default:
            break;
    }
    return words;
}

std::string sentence(const std::vector<std::string>& words, bool chinese) {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() || chinese ? "" : " ") + w;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out + (chinese ? "。" : ".");
}

std::vector<Case> make_cases() {
    std::mt19937 random(11000);
    std::mt19937 split_random(22000);
    std::vector<Case> cases;
    for (int i = 0; i < kCases; ++i) {
        Case c;
        c.chinese = i % 4 == 3;
        const std::vector<std::string>& vocabulary = c.chinese ? kChinese : kEnglish;
        std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() - 1);
        const std::size_t n = 2 + static_cast<std::size_t>(i % 14);
        std::vector<std::string> heard;
        for (std::size_t k = 0; k < n; ++k)
            heard.push_back(vocabulary[word(random)]);
        for (const std::string& w : heard) {
            const double t = 0.3 * static_cast<double>(c.words.size());
            c.words.push_back({w, t, t + 0.25});
        }
        c.refined = sentence(edit(heard, random, vocabulary), c.chinese);
        if (n >= 4) {
            c.cut = 2 + static_cast<std::size_t>(i % static_cast<int>(n - 3));
            std::vector<std::string> a =
                edit({heard.begin(), heard.begin() + static_cast<long>(c.cut)}, split_random,
                     vocabulary);
            std::vector<std::string> b = edit(
                {heard.begin() + static_cast<long>(c.cut), heard.end()}, split_random, vocabulary);
            const int move = std::uniform_int_distribution<int>(0, 2)(split_random);
            if (move == 1 && a.size() > 1) {
                b.insert(b.begin(), a.back());
                a.pop_back();
            } else if (move == 2 && b.size() > 1) {
                a.push_back(b.front());
                b.erase(b.begin());
            }
            c.first_text = sentence(a, c.chinese);
            c.second_text = sentence(b, c.chinese);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string written(const HeldCues& held) {
    std::string out =
        std::to_string(held.restored_words) + " " + std::to_string(held.filled_words) + " ";
    for (const SubtitleSegment& cue : held.cues)
        out += "|" + cue.text;
    return out;
}

HeldCues text_path(const Case& c, const TokenVocabulary& vocabulary) {
    const std::uint64_t last = c.words.size() - 1;
    return hold_indexed_cues({WordIndexedSegment{0, last, c.refined}}, c.words, 0, last,
                             vocabulary);
}

HeldCues split_text_path(const Case& c, const TokenVocabulary& vocabulary) {
    const std::uint64_t last = c.words.size() - 1;
    return hold_indexed_cues({WordIndexedSegment{0, c.cut - 1, c.first_text},
                              WordIndexedSegment{c.cut, last, c.second_text}},
                             c.words, 0, last, vocabulary);
}

HeldCues split_audio_path(const Case& c, const TokenVocabulary& vocabulary) {
    return hold_timed_cues(
        {SubtitleSegment{c.words.front().start, c.words[c.cut - 1].end, c.first_text},
         SubtitleSegment{c.words[c.cut].start, c.words.back().end, c.second_text}},
        c.words, -1e9, vocabulary);
}

HeldCues audio_path(const Case& c, const TokenVocabulary& vocabulary) {
    return hold_timed_cues({SubtitleSegment{c.words.front().start, c.words.back().end, c.refined}},
                           c.words, -1e9, vocabulary);
}

void BM_HoldDecisions(benchmark::State& state) {
    const std::vector<Case> cases = make_cases();
    const auto chinese = vocabulary_for("zh", {});
    const TokenVocabulary& english = english_vocabulary();
    if (const char* path = std::getenv("TARNWICK_HOLD_DECISIONS")) {
        std::ofstream out(path);
        for (const Case& c : cases) {
            const TokenVocabulary& v = c.chinese ? *chinese : english;
            out << "text  " << written(text_path(c, v)) << "\n";
            out << "audio " << written(audio_path(c, v)) << "\n";
            if (c.cut > 0) {
                std::string heard;
                for (std::size_t k = 0; k < c.words.size(); ++k)
                    heard += (k == c.cut ? " | " : k == 0 ? "" : " ") + c.words[k].word;
                out << "cues   " << heard << " -> " << c.first_text << " | " << c.second_text
                    << "\n";
                out << "text2  " << written(split_text_path(c, v)) << "\n";
                out << "audio2 " << written(split_audio_path(c, v)) << "\n";
            }
        }
    }
    for (auto _ : state) {
        for (const Case& c : cases) {
            const TokenVocabulary& v = c.chinese ? *chinese : english;
            benchmark::DoNotOptimize(text_path(c, v));
            benchmark::DoNotOptimize(audio_path(c, v));
            if (c.cut > 0) {
                benchmark::DoNotOptimize(split_text_path(c, v));
                benchmark::DoNotOptimize(split_audio_path(c, v));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * kCases);
}
BENCHMARK(BM_HoldDecisions)->Unit(benchmark::kMillisecond);

}  // namespace
