// A corpus of edits the hold's rules were not drawn from: sentences as a recogniser hears them
// and as a refiner writes them, read from tests/fixtures/refine_edits/edits.tsv and held on the
// text path as a cue or a short run of cues. A good refiner's edits are written as they stand;
// an edit that changes what was said never is.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/cue_fidelity.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;
using sr::SubtitleSegment;
using sr::SubtitleWord;
using sr::WordIndexedSegment;

struct EditPair {
    std::size_t line = 0;
    std::string language;              // "en" or "zh"
    bool keep = true;                  // a good refiner's edit, to be written as it stands
    std::vector<std::string> heard;    // a cue's first pass each
    std::vector<std::string> refined;  // a cue's text each
};

std::vector<std::string> split(const std::string& text, std::string_view by) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + by.size())
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

std::vector<EditPair> read_edits() {
    const auto path =
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/fixtures/refine_edits/edits.tsv";
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<EditPair> pairs;
    std::string line;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line.front() == '#')
            continue;
        const std::vector<std::string> fields = split(line, "\t");
        EditPair p;
        p.line = n;
        if (fields.size() == 4) {
            p.language = fields[0];
            p.keep = fields[1] == "keep";
            p.heard = split(fields[2], " | ");
            p.refined = split(fields[3], " | ");
        }
        const bool well_formed = fields.size() == 4 && (p.language == "en" || p.language == "zh") &&
                                 (p.keep || fields[1] == "refuse") &&
                                 p.heard.size() == p.refined.size();
        EXPECT_TRUE(well_formed) << path << ":" << n << ": " << line;
        if (well_formed)
            pairs.push_back(std::move(p));
    }
    EXPECT_FALSE(pairs.empty()) << path;
    return pairs;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

// The words a recogniser gives for a heard text: blank-separated, and in Chinese a character
// a word (a run of Latin letters or digits inside it is one word).
std::vector<std::string> heard_words(std::string_view heard, bool by_character) {
    std::vector<std::string> words;
    std::string latin;
    const auto end_latin = [&] {
        if (!latin.empty())
            words.push_back(std::move(latin));
        latin.clear();
    };
    for (std::size_t i = 0; i < heard.size();) {
        const std::size_t from = i;
        const char32_t c = next_code_point(heard, i);
        if (c == U' ') {
            end_latin();
        } else if (c < 0x80 || !by_character) {
            latin.append(heard.substr(from, i - from));
        } else {
            end_latin();
            // Chinese punctuation a first pass may carry is no word.
            if (c != U'，' && c != U'。' && c != U'、' && c != U'？' && c != U'！')
                words.emplace_back(heard.substr(from, i - from));
        }
    }
    end_latin();
    return words;
}

std::string without_blanks(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ')
            out.push_back(c);
    }
    return out;
}

struct HeldEdit {
    bool written_as_refined = false;
    std::string written;
};

// Holds a pair's cues over its words, 0.3 s apart, as the text path does.
HeldEdit hold_edit(const EditPair& p, const sr::TokenVocabulary& vocabulary) {
    std::vector<SubtitleWord> words;
    std::vector<WordIndexedSegment> cues;
    for (std::size_t k = 0; k < p.heard.size(); ++k) {
        const std::uint64_t first = words.size();
        for (std::string& w : heard_words(p.heard[k], p.language == "zh")) {
            const double t = 0.3 * static_cast<double>(words.size());
            words.push_back({std::move(w), t, t + 0.25});
        }
        cues.push_back({first, words.size() - 1, p.refined[k]});
    }
    const sr::HeldCues held = sr::hold_indexed_cues(cues, words, 0, words.size() - 1, vocabulary);
    HeldEdit out;
    std::string written;
    for (const SubtitleSegment& cue : held.cues) {
        out.written += (out.written.empty() ? "" : " | ") + cue.text;
        written += cue.text;
    }
    std::string refined;
    for (const std::string& text : p.refined)
        refined += text;
    // Short cues may be joined; what matters is that the refiner's text is written whole.
    out.written_as_refined = held.restored_words == 0 && held.filled_words == 0 &&
                             without_blanks(written) == without_blanks(refined);
    return out;
}

std::string joined(const std::vector<std::string>& cues) {
    std::string out;
    for (const std::string& c : cues)
        out += (out.empty() ? "" : " | ") + c;
    return out;
}

const sr::TokenVocabulary& vocabulary_of(const std::string& language) {
    static const sr::TokenVocabulary chinese("zh");
    return language == "zh" ? chinese : sr::english_vocabulary();
}

// Prints each language's share and the edits not kept.
TEST(FreshEdits, NineInTenOfAGoodRefinersEditsAreKeptInEachLanguage) {
    struct Share {
        std::size_t kept = 0;
        std::size_t all = 0;
    };
    std::map<std::string, Share> shares;
    for (const EditPair& p : read_edits()) {
        if (!p.keep)
            continue;
        const HeldEdit held = hold_edit(p, vocabulary_of(p.language));
        Share& s = shares[p.language];
        ++s.all;
        if (held.written_as_refined) {
            ++s.kept;
        } else {
            std::cout << "  not kept (" << p.language << ", line " << p.line
                      << "): " << joined(p.heard) << "\n    refined: " << joined(p.refined)
                      << "\n    written: " << held.written << "\n";
        }
    }
    for (const auto& [language, s] : shares) {
        const double share = static_cast<double>(s.kept) / static_cast<double>(s.all);
        std::cout << language << ": " << s.kept << " of " << s.all << " edits kept ("
                  << static_cast<int>(100.0 * share + 0.5) << " %)\n";
        EXPECT_GE(share, 0.9) << language;
    }
}

// A time, a count or a Chinese count changed to another value, a negation turned into its
// opposite (还没有 written as 已经), a dropped clause or another language.
TEST(FreshEdits, AnEditThatChangesWhatWasSaidIsNeverKept) {
    for (const EditPair& p : read_edits()) {
        if (p.keep)
            continue;
        SCOPED_TRACE(joined(p.heard) + " -> " + joined(p.refined));
        EXPECT_FALSE(hold_edit(p, vocabulary_of(p.language)).written_as_refined);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
