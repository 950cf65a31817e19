/*
 * Finds the words a request body carries and builds the text of a model's answer to them.
 * words_asked_for gathers word arrays from the context texts and the body, then narrows them to
 * the range the last user message names. refining_reply turns such words into cues, wraps them,
 * cuts the text and splits it into events. Two further readers pick file URIs and first-pass cues
 * out of request bodies. No state is kept between calls, and a body that is not valid JSON gives
 * an empty or null result instead of an exception.
 */
#include "support/fake_gemini_refine.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "language_utils/char_classes.h"
#include "utils/json_text.h"

namespace tarnwick::testing {

namespace {

using utils::Json;

// The blank at the end belongs to the match: asked_range reads the number right after it, and
// std::from_chars skips no blanks.
constexpr std::string_view kRangeAsk = "请处理索引范围 ";

// Parts without text, such as "fileData", are passed over, and a message of another shape adds
// nothing.
void add_part_texts(const Json& message, std::vector<std::string>& out) {
    if (!message.is_object() || !message.contains("parts") || !message["parts"].is_array())
        return;
    for (const Json& part : message["parts"]) {
        if (part.is_object() && part.contains("text") && part["text"].is_string())
            out.push_back(part["text"].get<std::string>());
    }
}

// The texts of the last message in the user's role (a message without a role counts as the
// user's, as the service takes it).
std::string last_user_text(const Json& body) {
    if (!body.contains("contents") || !body["contents"].is_array())
        return {};
    const Json& contents = body["contents"];
    // Walks backwards and stops at the first user message met, even when it has no text, so a
    // range named in an earlier turn is not used.
    for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
        if (!it->is_object())
            continue;
        const bool user = !it->contains("role") || (*it)["role"] == "user";
        if (!user)
            continue;
        std::vector<std::string> texts;
        add_part_texts(*it, texts);
        std::string joined;
        for (const std::string& t : texts)
            joined += t;
        return joined;
    }
    return {};
}

// On success the number is taken off the front of `text`, so that calls can be chained; on failure
// `text` stays as it was. A minus sign is accepted, a plus sign is not, and a number too large for
// long long counts as a failure.
bool read_number(std::string_view& text, long long& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool eat(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Tries only the first occurrence of the phrase. "请处理索引范围 40 到 79 的 words" gives {40, 79}; if any
// piece differs the result is null, and words_asked_for then keeps every word.
std::optional<std::pair<long long, long long>> asked_range(std::string_view text) {
    const auto at = text.find(kRangeAsk);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + kRangeAsk.size());
    long long start = 0;
    long long end = 0;
    if (!read_number(rest, start) || !eat(rest, " 到 ") || !read_number(rest, end) ||
        !eat(rest, " 的 words")) {
        return std::nullopt;
    }
    return std::pair{start, end};
}

// A line of word arrays, or null when it is anything else (a malformed array included, so
// that a broken prompt shows as "no words").
std::optional<std::vector<RefineWord>> parse_word_arrays(std::string_view line) {
    const Json arrays = Json::parse(line, nullptr, false);
    if (!arrays.is_array())
        return std::nullopt;
    std::vector<RefineWord> words;
    for (const Json& a : arrays) {
        if (!a.is_array() || a.size() != 4 || !a[0].is_number_integer() || !a[1].is_string() ||
            !a[2].is_number_integer() || !a[3].is_number_integer()) {
            return std::nullopt;
        }
        words.push_back(RefineWord{a[0].get<long long>(), a[1].get<std::string>(),
                                   a[2].get<long long>(), a[3].get<long long>()});
    }
    return words;
}

// Every word array line that follows an opening ```json fence.
void collect_words(std::string_view text, std::map<long long, RefineWord>& out, bool& found) {
    // True only for the line directly below the fence, so an array further down the block, or one
    // spread over several lines, is not read.
    bool after_fence = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may have no newline. npos + 1 would wrap to 0, nothing would be removed
        // and the loop would not end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (after_fence && (line.starts_with("[[") || line == "[]")) {
            if (auto words = parse_word_arrays(line)) {
                found = true;
                for (RefineWord& w : *words)
                    out.insert_or_assign(w.index, std::move(w));
            }
        }
        after_fence = line == "```json";
    }
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The cue array, one cue per line, so that a cut leaves whole cues before it.
std::string cue_array(const std::vector<RefineWord>& words, const RefiningAnswer& options) {
    // Must come first, since words.front() below needs at least one word.
    if (words.empty() || options.empty)
        return "[]";
    const std::size_t per_cue = std::max<std::size_t>(options.words_per_cue, 1);
    // Returns before the shift, the restated cue, keep_share and the trailing comma come into
    // play. The fence, the prose and the cuts are applied by the callers and still count.
    if (options.reshape) {
        Json cues = Json::array();
        for (std::size_t first = 0; first < words.size(); first += per_cue) {
            // The index is inclusive, and the last cue takes what is left: 10 words at 4 per cue
            // give positions 0-3, 4-7 and 8-9.
            const std::size_t last = std::min(first + per_cue, words.size()) - 1;
            std::vector<std::string> texts;
            for (std::size_t i = first; i <= last; ++i)
                texts.push_back(words[i].word);
            cues.push_back(Json{{"word_start", words[first].index},
                                {"word_end", words[last].index},
                                {"text", join_cue_words(texts)}});
        }
        return options.reshape(std::move(cues)).dump(2);
    }
    // Words 40 to 47 go out as 0 to 7 when zero_based is set. The restated cue below is not
    // shifted.
    const long long shift = options.zero_based ? words.front().index : 0;
    std::vector<std::string> cues;
    // Left out when it would need indices below 0. With restate_before = 3, a first word of 40
    // gives a cue over 37 to 39, and a first word of 2 gives none.
    if (options.restate_before > 0 &&
        words.front().index >= static_cast<long long>(options.restate_before)) {
        const long long first = words.front().index;
        cues.push_back(
            fmt::format(R"(  {{"word_start": {}, "word_end": {}, "text": "restated seam words"}})",
                        first - static_cast<long long>(options.restate_before), first - 1));
    }
    for (std::size_t first = 0; first < words.size(); first += per_cue) {
        const std::size_t last = std::min(first + per_cue, words.size()) - 1;
        std::vector<std::string> texts;
        for (std::size_t i = first; i <= last; ++i)
            texts.push_back(words[i].word);
        // Doubled braces are fmt's way to write literal ones. The text is dumped as a JSON string,
        // since a bare quote inside a word would break the array.
        cues.push_back(fmt::format(R"(  {{"word_start": {}, "word_end": {}, "text": {}}})",
                                   words[first].index - shift, words[last].index - shift,
                                   utils::dump_json(Json(join_cue_words(texts)))));
    }
    // The cast drops the fraction: 5 cues at 0.5 leave 2. A restated cue counts among them and,
    // being first, is the last to go.
    if (options.keep_share < 1.0) {
        cues.resize(static_cast<std::size_t>(static_cast<double>(cues.size()) *
                                             std::max(options.keep_share, 0.0)));
    }
    std::string out = "[\n";
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += cues[i];
    }
    if (options.trailing_comma)
        out += ',';
    out += "\n]";
    return out;
}

// In UTF-8 each byte of a character after its first has 10 as its top two bits.
bool continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The largest cut at or below `n` that does not split a UTF-8 character.
std::size_t char_boundary(std::string_view text, std::size_t n) {
    n = std::min(n, text.size());
    // text[n] is the first byte left out; while it continues a character, the cut moves back to
    // where that character starts. In "aé" (3 bytes) a cut at 2 moves to 1. A cut at the full size
    // reads no byte and stays.
    while (n > 0 && n < text.size() && continuation_byte(text[n]))
        --n;
    return n;
}

}  // namespace

std::vector<std::string> request_texts(std::string_view body) {
    const Json json = Json::parse(body, nullptr, false);
    std::vector<std::string> texts;
    if (!json.is_object())
        return texts;
    // The service's JSON takes field names in both spellings. Were both present, the texts of both
    // would count.
    for (const char* key : {"systemInstruction", "system_instruction"}) {
        if (json.contains(key))
            add_part_texts(json[key], texts);
    }
    if (json.contains("contents") && json["contents"].is_array()) {
        for (const Json& message : json["contents"])
            add_part_texts(message, texts);
    }
    return texts;
}

std::optional<std::vector<RefineWord>> words_asked_for(std::string_view body,
                                                       const std::vector<std::string>& context) {
    // Ordered by index, so the result needs no sorting, and holding one word per index.
    std::map<long long, RefineWord> by_index;
    bool found = false;
    for (const std::string& text : context)
        collect_words(text, by_index, found);
    for (const std::string& text : request_texts(body))
        collect_words(text, by_index, found);
    // The flag decides, not the size of the map: a lone "[]" counts as found and gives an empty
    // list instead of null.
    if (!found)
        return std::nullopt;

    // The range comes from the last user message alone but also narrows words that came from
    // `context`. Both ends are included: 40 to 79 keeps up to 40 words.
    const Json json = Json::parse(body, nullptr, false);
    const auto range = json.is_object() ? asked_range(last_user_text(json))
                                        : std::optional<std::pair<long long, long long>>{};
    std::vector<RefineWord> words;
    for (auto& [index, word] : by_index) {
        if (!range || (index >= range->first && index <= range->second))
            words.push_back(std::move(word));
    }
    return words;
}

// {"Hello", "world", "你好", "ok"} gives "Hello world你好ok".
std::string join_cue_words(const std::vector<std::string>& words) {
    std::string out;
    bool previous_ascii = false;
    for (const std::string& w : words) {
        const std::string_view word = language_utils::trim_unicode_whitespace(w);
        // Skipped before previous_ascii is updated, so the words on either side of a blank one are
        // joined as neighbours.
        if (word.empty())
            continue;
        const bool ascii = is_ascii(word);
        if (!out.empty() && previous_ascii && ascii)
            out += ' ';
        out += word;
        previous_ascii = ascii;
    }
    return out;
}

std::string refining_answer_text(const std::vector<RefineWord>& words,
                                 const RefiningAnswer& options) {
    std::string array = cue_array(words, options);
    // Tested before the fence, so prose wins when both are set.
    if (options.prose)
        return fmt::format("Here you go: {}\nLet me know if you need anything else.", array);
    if (!options.fenced)
        return array;
    return fmt::format("Here are the refined subtitles:\n\n```json\n{}\n```", array);
}

RefiningReply refining_reply(const std::vector<RefineWord>& words, const RefiningAnswer& options) {
    std::string text = refining_answer_text(words, options);
    RefiningReply reply;
    // Depends on the options being set, not on a cut taking effect: a cut_at_bytes beyond the end
    // of the text still reports MAX_TOKENS.
    reply.finish_reason =
        options.max_tokens || options.cut_at_bytes || options.cut_at_share ? "MAX_TOKENS" : "STOP";
    // The cut counts the bytes of the whole answer, opening sentence and fence included, so it can
    // leave the fence unclosed. char_boundary returns at most the size, so resize never pads.
    if (options.cut_at_bytes)
        text.resize(char_boundary(text, *options.cut_at_bytes));
    // The share is taken of what cut_at_bytes left: 200 bytes cut to 100, then a share of 0.5,
    // leave at most 50.
    if (options.cut_at_share) {
        const auto at = static_cast<std::size_t>(static_cast<double>(text.size()) *
                                                 std::clamp(*options.cut_at_share, 0.0, 1.0));
        text.resize(char_boundary(text, at));
    }

    reply.pieces = split_text(text, options.events);
    return reply;
}

std::vector<std::string> split_text(std::string_view text, std::size_t events) {
    events = std::max<std::size_t>(events, 1);
    std::vector<std::string> pieces;
    std::size_t from = 0;
    // Piece k ends near k/events of the size, and the last takes the rest: 10 ASCII bytes in 3
    // events are cut at 3, 6 and 10.
    for (std::size_t k = 1; k <= events && from < text.size(); ++k) {
        const std::size_t to =
            k == events ? text.size() : char_boundary(text, text.size() * k / events);
        // With short texts or wide characters a cut can land on the one before it. That step adds
        // no piece, so there may be fewer pieces than events.
        if (to > from) {
            pieces.emplace_back(text.substr(from, to - from));
            from = to;
        }
    }
    // An empty text still gives one empty piece, so the list always has an element.
    if (pieces.empty())
        pieces.emplace_back();
    return pieces;
}

std::vector<std::string> audio_file_uris(std::string_view body) {
    const Json json = Json::parse(body, nullptr, false);
    std::vector<std::string> uris;
    if (!json.is_object() || !json.contains("contents") || !json["contents"].is_array())
        return uris;
    for (const Json& message : json["contents"]) {
        if (!message.is_object() || !message.contains("parts") || !message["parts"].is_array())
            continue;
        // Messages of every role count, in body order. The file's type is not checked, and a URI
        // named twice is returned twice.
        for (const Json& part : message["parts"]) {
            if (part.is_object() && part.contains("fileData") && part["fileData"].is_object() &&
                part["fileData"].contains("fileUri") && part["fileData"]["fileUri"].is_string())
                uris.push_back(part["fileData"]["fileUri"].get<std::string>());
        }
    }
    return uris;
}

std::optional<Json> transcription_cues_asked_for(std::string_view body) {
    // The first text with the heading, a closed fence after it and a valid array wins; a text that
    // lacks one of these is passed over.
    for (const std::string& text : request_texts(body)) {
        const auto heading = text.find("INPUT TRANSCRIPTION (");
        if (heading == std::string::npos)
            continue;
        const std::string_view open = "```json\n";
        // Searched from the heading on, so that a fenced block earlier in the prompt is not taken
        // for the cues.
        const auto from = text.find(open, heading);
        // A missing opening fence passes npos on, so the one test below covers both fences.
        const auto to = from == std::string::npos ? from : text.find("\n```", from + open.size());
        if (to == std::string::npos)
            continue;
        Json cues =
            Json::parse(text.substr(from + open.size(), to - from - open.size()), nullptr, false);
        if (cues.is_array())
            return cues;
    }
    return std::nullopt;
}

}  // namespace tarnwick::testing
