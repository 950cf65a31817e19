#include "commands/subtitle_refine/answer_parsing.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "commands/subtitle_refine/cue_fidelity.h"
#include "language_utils/char_classes.h"
#include "logger/log.h"
#include "utils/lenient_json.h"
#include "utils/strict_json.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using language_utils::decode_char_at;
using language_utils::decode_last_char;
using language_utils::is_unicode_whitespace;
using language_utils::trim_unicode_whitespace;

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonTag = "json";
// The prefix search never tries a text shorter than this, nor a "]" before this position.
constexpr std::size_t kMinPrefixBytes = 11;

Error faulty_answer(std::string_view text, AnswerFault fault) {
    Error error(std::string(text), ErrorKind::bad_answer);
    error.fault = fault;
    return error;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        const auto c = decode_last_char(text);
        if (!is_unicode_whitespace(c.value))
            break;
        text.remove_suffix(c.length);
    }
    return text;
}

// Accepts exactly what utils::parse_json_node accepts (the same parser and nesting limit) but
// builds no tree: a repair may test a quarter-megabyte answer.
class ArrayProbe {
  public:
    using Json = utils::Json;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool key(Json::string_t&) { return true; }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool root_is_array() const { return root_is_array_; }

  private:
    bool open(bool array) {
        if (depth_ == 0 && !seen_root_)
            root_is_array_ = array;
        seen_root_ = true;
        if (depth_ >= utils::kMaxJsonDepth)
            return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool seen_root_ = false;
    bool root_is_array_ = false;
};

bool reads_as_json_array(std::string_view text) {
    ArrayProbe probe;
    try {
        return utils::Json::sax_parse(text.begin(), text.end(), &probe) && probe.root_is_array();
    } catch (const std::exception&) {
        return false;
    }
}

bool is_json_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the value the text starts with closes, judged by bracket depth alone with strings
// skipped; npos when that first close is not a "]" or never comes. On any text whose start
// reads as an array this is exactly where the reader finishes it.
std::size_t first_top_level_close(std::string_view t) {
    long depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                ++depth;
                break;
            case ']':
            case '}':
                if (--depth <= 0)
                    return depth == 0 && c == ']' ? i : std::string_view::npos;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

// The longest prefix of t that ends at a "]" at position 10 or later and reads as an array.
// Trying every such prefix from the longest down costs a parse per "]" (quadratic on an answer
// of word arrays), but only one of them can read: a prefix that reads is the array the text
// starts with, so it ends where that array closes. The one exception is the reader stopping at
// a NUL byte: after "] \0" every longer prefix ending at "]" reads as well.
std::optional<std::string> longest_array_prefix(std::string_view t) {
    if (t.size() < kMinPrefixBytes)
        return std::nullopt;
    const std::size_t close = first_top_level_close(t);
    if (close == std::string_view::npos || !reads_as_json_array(t.substr(0, close + 1)))
        return std::nullopt;
    std::size_t end = close;
    std::size_t after = close + 1;
    while (after < t.size() && is_json_whitespace(t[after]))
        ++after;
    if (after < t.size() && t[after] == '\0')
        end = t.rfind(']');
    if (end < kMinPrefixBytes - 1)
        return std::nullopt;
    return std::string(t.substr(0, end + 1));
}

// An answer counted from 1 names first + 1 as its first word and last + 1 as its last:
// read from 0 it would double the chunk's first word and lose its last.
void shift_if_counted_from_one(std::vector<WordIndexedSegment>& cues, std::uint64_t first,
                               std::uint64_t last, const std::vector<SubtitleWord>* words,
                               const TokenVocabulary& vocabulary) {
    const WordIndexedSegment* lowest = &cues.front();
    std::uint64_t highest = cues.front().word_end;
    for (const WordIndexedSegment& cue : cues) {
        if (cue.word_start < lowest->word_start)
            lowest = &cue;
        highest = std::max(highest, cue.word_end);
    }
    if (lowest->word_start != first + 1)
        return;
    // The last index alone misses an answer cut short; the first cue's text tells then.
    const bool by_ends = highest == last + 1;
    if (!by_ends && !(words != nullptr && lowest->word_start <= lowest->word_end &&
                      lowest->word_end < words->size() &&
                      reads_one_word_early(lowest->text, *words, lowest->word_start,
                                           lowest->word_end, vocabulary)))
        return;
    logger::warn(kLogTarget,
                 fmt::format("[Sub:Refine] Answer counts words from 1, shifted back to {}..{}",
                             first, last));
    for (WordIndexedSegment& cue : cues) {
        --cue.word_start;
        --cue.word_end;
    }
}

}  // namespace

std::string extract_json_from_response(std::string_view answer) {
    const std::size_t first = answer.find(kFence);
    if (first == std::string_view::npos)
        return std::string(trim_unicode_whitespace(answer));
    std::string_view piece = answer.substr(first + kFence.size());
    const std::size_t second = piece.find(kFence);
    if (second != std::string_view::npos)
        piece = piece.substr(0, second);
    if (piece.starts_with(kJsonTag))
        piece.remove_prefix(kJsonTag.size());
    return std::string(trim_unicode_whitespace(piece));
}

std::string cleanup_json_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool in_string = false;
    while (i < text.size()) {
        // A string's text is the translation itself: a comma there is the model's words.
        if (in_string) {
            if (text[i] == '\\' && i + 1 < text.size())
                out.push_back(text[i++]);
            else if (text[i] == '"')
                in_string = false;
            out.push_back(text[i++]);
            continue;
        }
        if (text[i] != ',') {
            in_string = text[i] == '"';
            out.push_back(text[i++]);
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size()) {
            const auto c = decode_char_at(text, j);
            if (!is_unicode_whitespace(c.value))
                break;
            j += c.length;
        }
        if (j < text.size() && (text[j] == ']' || text[j] == '}')) {
            // Keep the white space and the bracket; scanning resumes after the bracket.
            out.append(text.substr(i + 1, j - i));
            i = j + 1;
        } else {
            out.push_back(',');
            ++i;
        }
    }
    return out;
}

std::optional<std::string> try_fix_truncated_json(std::string_view text) {
    const std::string_view t = trim_unicode_whitespace(text);

    // A doubled closing bracket: drop the last one, whether or not the rest reads.
    const std::size_t last_bracket = t.rfind(']');
    if (last_bracket != std::string_view::npos && last_bracket > 0) {
        const std::string_view before = trim_end(t.substr(0, last_bracket));
        if (!before.empty() && before.back() == ']')
            return std::string(before);
    }

    // Cut off inside an element: close the array after the last complete object.
    const std::size_t last_brace = t.rfind('}');
    if (last_brace != std::string_view::npos) {
        std::string closed(t.substr(0, last_brace + 1));
        closed.push_back(']');
        if (reads_as_json_array(closed))
            return closed;
    }

    return longest_array_prefix(t);
}

Result<ChunkParse> parse_chunk_response(std::string_view answer,
                                        const std::vector<SubtitleWord>& words,
                                        std::uint64_t expected_last_word) {
    return parse_chunk_response(answer, words, 0, expected_last_word);
}

Result<std::vector<WordIndexedSegment>> read_chunk_cues(std::string_view answer,
                                                        std::uint64_t first_word,
                                                        std::uint64_t last_word,
                                                        const std::vector<SubtitleWord>* words,
                                                        const TokenVocabulary& vocabulary) {
    const std::string cleaned = cleanup_json_trailing_commas(extract_json_from_response(answer));
    auto cues = parse_word_indexed_segments(cleaned);
    if (!cues) {
        const std::string& e1 = cues.error().message;
        logger::warn(kLogTarget, fmt::format("JSON parse error: {}, attempting fix...", e1));
        const std::optional<std::string> fixed = try_fix_truncated_json(cleaned);
        auto repaired = fixed ? parse_word_indexed_segments(*fixed) : cues;
        if (!repaired) {
            // Prose around the array, or an array no simpler repair could close: the answer's
            // first JSON array, repaired leniently.
            const std::size_t open = answer.find('[');
            if (open != std::string_view::npos) {
                if (auto lenient = utils::repair_lenient_json(answer.substr(open)))
                    repaired = parse_word_indexed_segments(*lenient);
            }
        }
        // The error is stored with the subtask: it names what failed, never the answer's text.
        if (!repaired && !fixed) {
            logger::error(kLogTarget, "JSON fix not possible, no valid JSON structure found");
            return fail("Failed to parse and fix JSON: the answer holds no readable cue array",
                        ErrorKind::bad_answer);
        }
        if (!repaired) {
            logger::error(kLogTarget, fmt::format("JSON fix failed: {}", repaired.error().message));
            return fail("Failed to parse even after fix: the answer's cues could not be read",
                        ErrorKind::bad_answer);
        }
        logger::debug(kLogTarget,
                      fmt::format("[Sub:Refine] JSON fix succeeded, continuing with {} segments",
                                  repaired->size()));
        cues = std::move(repaired);
    }
    if (cues->empty())
        return std::unexpected(faulty_answer(kEmptyCueArray, AnswerFault::empty));
    shift_if_counted_from_one(*cues, first_word, last_word, words, vocabulary);

    // A cue naming words outside the chunk restates a neighbour's words (or counts from
    // another origin): kept, it would double them or put them at the wrong time.
    std::vector<WordIndexedSegment> inside;
    inside.reserve(cues->size());
    for (WordIndexedSegment& cue : *cues) {
        if (cue.word_start >= first_word && cue.word_end <= last_word)
            inside.push_back(std::move(cue));
    }
    if (inside.size() < cues->size()) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Refine] Dropped {} cues outside word range {}..{}",
                                 cues->size() - inside.size(), first_word, last_word));
    }
    return inside;
}

Result<ChunkParse> parse_chunk_response(std::string_view answer,
                                        const std::vector<SubtitleWord>& words,
                                        std::uint64_t first_word, std::uint64_t last_word,
                                        const TokenVocabulary& vocabulary) {
    auto cues = read_chunk_cues(answer, first_word, last_word, &words, vocabulary);
    if (!cues)
        return std::unexpected(std::move(cues.error()));
    ChunkParse out;
    for (const WordIndexedSegment& cue : *cues) {
        if (cue.word_start <= cue.word_end && cue.word_end < words.size())
            out.last_word_end = std::max(out.last_word_end.value_or(0), cue.word_end);
    }
    if (out.last_word_end && *out.last_word_end < last_word) {
        logger::warn(kLogTarget, fmt::format("Chunk truncated: expected word_end={}, actual={}",
                                             last_word, *out.last_word_end));
    }
    if (!out.last_word_end)
        return out;  // no cue inside: the caller decides
    HeldCues held = hold_indexed_cues(std::move(*cues), words, first_word, last_word, vocabulary);
    if (held.restored_words > 0 || held.dropped_cues > 0) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Refine] Words {}..{}: {} of {} claimed words kept from the "
                                 "first pass, {} repeated cues dropped",
                                 first_word, last_word, held.restored_words, held.claimed_words,
                                 held.dropped_cues));
    }
    if (held.failed_attempt()) {
        return std::unexpected(faulty_answer(
            held.replaced_answer() ? kForeignAnswer : kUnfaithfulAnswer, AnswerFault::unfaithful));
    }
    out.segments = std::move(held.cues);
    out.restored_words = held.restored_words;
    out.filled_words = held.filled_words;
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
