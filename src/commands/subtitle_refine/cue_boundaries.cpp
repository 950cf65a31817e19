#include "commands/subtitle_refine/cue_boundaries.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

// The bytes a Latin term is written in: letters, digits and the marks of names like "C++",
// "C#" or "Node.js" (a dot only inside it).
bool term_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '#';
}

bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}

std::string lower(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (term_byte(c))
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// A text's last term: its bytes [from, to) with what follows it only closing punctuation or
// blanks. `glued` is set when a character of a script written without spaces stands right
// before it (or nothing does).
struct Edge {
    std::size_t from = 0;
    std::size_t to = 0;
    bool glued = false;
    bool bare = false;  // nothing but the term and blanks or punctuation on that side
    std::string_view of(std::string_view text) const { return text.substr(from, to - from); }
};

bool unspaced_before(std::string_view text, std::size_t at) {
    if (at == 0)
        return true;
    // The character ending at `at`: step back over continuation bytes.
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    const auto c = language_utils::decode_char_at(text, start);
    return language_utils::is_chinese_split_char(c.value);
}

bool unspaced_after(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return true;
    const auto c = language_utils::decode_char_at(text, at);
    return language_utils::is_chinese_split_char(c.value);
}

bool holds_unspaced_script(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = language_utils::decode_char_at(text, at);
        if (language_utils::is_chinese_split_char(c.value))
            return true;
        at += c.length;
    }
    return false;
}

Edge last_term(std::string_view text) {
    Edge e;
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '.' || text[end - 1] == ',' ||
                       text[end - 1] == '!' || text[end - 1] == '?'))
        --end;
    e.to = end;
    std::size_t from = end;
    while (from > 0 && term_byte(text[from - 1]))
        --from;
    e.from = from;
    e.glued = e.to == text.size() && unspaced_before(text, from);
    return e;
}

Edge first_term(std::string_view text) {
    Edge e;
    std::size_t from = 0;
    while (from < text.size() && text[from] == ' ')
        ++from;
    e.from = from;
    std::size_t to = from;
    while (to < text.size() && term_byte(text[to]))
        ++to;
    e.to = to;
    e.glued = from == 0 && unspaced_after(text, to);
    std::size_t rest = to;
    while (rest < text.size() && (text[rest] == ' ' || text[rest] == '.' || text[rest] == ',' ||
                                  text[rest] == '!' || text[rest] == '?'))
        ++rest;
    e.bare = rest == text.size();
    return e;
}

bool has_letter(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Whether the first pass says `term` as a word of its own: then the text may say it at the end
// of one cue and again at the start of the next because it was said twice; a term the first
// pass heard as other words is the refiner's respelling, and said once.
bool said_as_heard(const std::vector<SubtitleWord>& words, const std::string& term) {
    return std::any_of(words.begin(), words.end(),
                       [&](const SubtitleWord& w) { return lower(w.word) == term; });
}

// The text after its first term and the blanks after it.
std::string without_first_term(std::string_view text, const Edge& head) {
    std::size_t at = head.to;
    while (at < text.size() && text[at] == ' ')
        ++at;
    return std::string(text.substr(at));
}

enum class Boundary { kept, doubled, cut };

// What lies across the boundary between texts `a` and `b`.
Boundary read_boundary(std::string_view a, std::string_view b,
                       const std::vector<SubtitleWord>& words, Edge& tail, Edge& head) {
    tail = last_term(a);
    head = first_term(b);
    if (tail.from == tail.to || head.from == head.to)
        return Boundary::kept;
    const std::string t = lower(tail.of(a));
    const std::string h = lower(head.of(b));
    // The same respelt term ending one cue and starting the next.
    if (t == h && t.size() >= 2 && has_letter(t) && !said_as_heard(words, t))
        return Boundary::doubled;
    // A Latin term cut where no blank separates it from the script around it, its second part
    // starting in lower case ("我们用P" | "yTorch训练").
    if (tail.glued && head.glued && is_lower(b[head.from]) && has_letter(tail.of(a)) &&
        holds_unspaced_script(a) && holds_unspaced_script(b))
        return Boundary::cut;
    return Boundary::kept;
}

// How many of `words` from `from` on (at most 3, and fewer than `limit`) the term respells: each
// word's letters a part of the term's ("torch" of "pytorch").
std::uint64_t words_of_term(const std::vector<SubtitleWord>& words, std::uint64_t from,
                            std::uint64_t limit, const std::string& term) {
    std::uint64_t n = 0;
    while (n < 3 && n < limit && from + n < words.size()) {
        const std::string w = lower(words[from + n].word);
        if (w.empty() || term.find(w) == std::string::npos)
            break;
        ++n;
    }
    return n;
}

}  // namespace

void keep_terms_whole(std::vector<WordIndexedSegment>& cues,
                      const std::vector<SubtitleWord>& words) {
    for (std::size_t i = 0; i + 1 < cues.size(); ++i) {
        WordIndexedSegment& a = cues[i];
        WordIndexedSegment& b = cues[i + 1];
        if (a.word_end + 1 != b.word_start || b.word_end < b.word_start ||
            b.word_end >= words.size())
            continue;
        Edge tail;
        Edge head;
        const Boundary found = read_boundary(a.text, b.text, words, tail, head);
        if (found == Boundary::kept)
            continue;
        if (found == Boundary::doubled) {
            const std::string term = lower(head.of(b.text));
            if (head.bare) {
                // The next cue says nothing but the term: its words are the term's.
                a.word_end = b.word_end;
                cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                continue;
            }
            const std::uint64_t moved =
                words_of_term(words, b.word_start, b.word_end - b.word_start, term);
            b.text = without_first_term(b.text, head);
            a.word_end += moved;
            b.word_start += moved;
            continue;
        }
        // A cut term joins the cue that holds the first-pass word it writes, or else its
        // longer part.
        const std::string joined = lower(tail.of(a.text)) + lower(head.of(b.text));
        const bool into_b = lower(words[b.word_start].word).find(joined) != std::string::npos ||
                            (lower(words[a.word_end].word).find(joined) == std::string::npos &&
                             head.to - head.from >= tail.to - tail.from);
        if (into_b) {
            b.text = std::string(tail.of(a.text)) + b.text.substr(head.from);
            a.text.erase(tail.from, tail.to - tail.from);
        } else {
            a.text.insert(tail.to, head.of(b.text));
            b.text.erase(head.from, head.to - head.from);
        }
    }
}

void keep_terms_whole(std::vector<SubtitleSegment>& cues, const std::vector<SubtitleWord>& words) {
    for (std::size_t i = 0; i + 1 < cues.size(); ++i) {
        SubtitleSegment& a = cues[i];
        SubtitleSegment& b = cues[i + 1];
        Edge tail;
        Edge head;
        const Boundary found = read_boundary(a.text, b.text, words, tail, head);
        if (found == Boundary::kept)
            continue;
        if (found == Boundary::doubled) {
            if (head.bare) {
                a.end = std::max(a.end, b.end);
                cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                continue;
            }
            b.text = without_first_term(b.text, head);
            continue;
        }
        if (head.to - head.from >= tail.to - tail.from) {
            b.text = std::string(tail.of(a.text)) + b.text.substr(head.from);
            a.text.erase(tail.from, tail.to - tail.from);
        } else {
            a.text.insert(tail.to, head.of(b.text));
            b.text.erase(head.from, head.to - head.from);
        }
    }
}

}  // namespace tarnwick::commands::subtitle_refine
