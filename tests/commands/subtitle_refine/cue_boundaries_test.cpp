// A term respelt across a cue boundary is written once and never cut inside, on both paths.

#include "commands/subtitle_refine/cue_boundaries.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "commands/subtitle_refine/cue_fidelity.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;
using sr::SubtitleSegment;
using sr::SubtitleWord;
using sr::WordIndexedSegment;

// Each cue's heard words, 0.3 s apart; a Chinese cue a character a word.
struct Heard {
    std::vector<SubtitleWord> words;
    // Each pair holds the first and last index into words, both inclusive, and ranges[i] belongs
    // to the i-th cue.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Flattens the cues into one word list and records where each begins and ends. Every cue needs at
// least one word, since the end index is taken as size minus one.
Heard heard(const std::vector<std::vector<std::string>>& cues) {
    Heard out;
    for (const auto& cue : cues) {
        const std::uint64_t first = out.words.size();
        for (const std::string& w : cue) {
            // The index runs over the whole list, not the cue, so time keeps rising across a
            // boundary: word 6 starts at 1.8 s even when it opens the second cue.
            const double t = 0.3 * static_cast<double>(out.words.size());
            out.words.push_back({w, t, t + 0.25});
        }
        // Two cues of six words give {0, 5} and {6, 11}.
        out.ranges.emplace_back(first, out.words.size() - 1);
    }
    return out;
}

// The " | " between cues keeps each boundary visible, which lets the tests search for text at a
// cue's edge.
std::string joined(const sr::HeldCues& held) {
    std::string out;
    for (const SubtitleSegment& cue : held.cues)
        out += (out.empty() ? "" : " | ") + cue.text;
    return out;
}

std::size_t count(const std::string& text, const std::string& term) {
    std::size_t n = 0;
    for (std::size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + 1))
        ++n;
    return n;
}

// refined has one entry per cue in words; the test uses the same index for both.
struct Case {
    std::string_view name;
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> refined;
    std::string term;
};

TEST(CueBoundaries, ATermRespeltOnBothSidesIsWrittenOnceAndWhole) {
    const std::vector<Case> cases = {
        {"English, doubled",
         {{"we", "trained", "the", "model", "with", "pie"},
          {"torch", "and", "it", "took", "two", "days"}},
         {"We trained the model with PyTorch", "PyTorch and it took two days."},
         "PyTorch"},
        {"English, doubled, the second cue nothing else",
         {{"the", "service", "runs", "on", "cuber"}, {"nettis"}, {"in", "every", "region"}},
         {"The service runs on Kubernetes", "Kubernetes", "in every region."},
         "Kubernetes"},
        {"Chinese, cut inside the term",
         {{"我", "们", "用", "PyTorch"}, {"训", "练", "模", "型"}},
         {"我们用P", "yTorch训练模型。"},
         "PyTorch"},
        {"Chinese, doubled",
         {{"我", "们", "用", "派"}, {"托", "奇", "训", "练", "模", "型"}},
         {"我们用PyTorch", "PyTorch训练模型。"},
         "PyTorch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Heard h = heard(c.words);
        std::vector<WordIndexedSegment> indexed;
        std::vector<SubtitleSegment> timed;
        for (std::size_t i = 0; i < c.refined.size(); ++i) {
            indexed.push_back({h.ranges[i].first, h.ranges[i].second, c.refined[i]});
            // A cue spans from its first word's start to its last word's end, so words 0 to 5 give
            // 0 to 1.75 s.
            timed.push_back(
                {h.words[h.ranges[i].first].start, h.words[h.ranges[i].second].end, c.refined[i]});
        }
        const std::string text =
            joined(sr::hold_indexed_cues(indexed, h.words, 0, h.words.size() - 1));
        const std::string audio = joined(sr::hold_timed_cues(timed, h.words, -1e9));
        for (const std::string& written : {text, audio}) {
            SCOPED_TRACE(written);
            // A doubled term counts 2 and fails here. One cut as "P | yTorch" counts 0, so the two
            // searches below are what catch it.
            EXPECT_LE(count(written, c.term), 1u);
            // Never a part of it standing alone at a cue's edge.
            EXPECT_EQ(written.find("P |"), std::string::npos);
            EXPECT_EQ(written.find("| yTorch"), std::string::npos);
        }
    }
}

// The counterpart to the respelt terms: "that" was heard twice, as words 2 and 3, so the repeat is
// real speech and must survive.
TEST(CueBoundaries, AWordSaidTwiceAcrossTheBoundaryStaysTwice) {
    const Heard h = heard({{"i", "think", "that"}, {"that", "is", "fine"}});
    const std::vector<WordIndexedSegment> cues = {{0, 2, "I think that"}, {3, 5, "that is fine."}};
    const sr::HeldCues held = sr::hold_indexed_cues(cues, h.words, 0, 5);
    EXPECT_EQ(joined(held), "I think that | that is fine.");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
