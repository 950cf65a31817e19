#pragma once

// The refining answer of the Gemini fake: it reads the timed words a subtitle refinement
// request carries (word arrays [index, "word", start, end] on one line inside a ```json
// fence) and answers the cues a well-behaved model would, dressed in the ways real answers
// go wrong: a fence around the array, a trailing comma, a cut at the token limit.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::testing {

struct RefiningAnswer {
    std::size_t words_per_cue = 4;  // the last cue may be shorter; 0 counts as 1
    // Wrap the array in a ```json fence with a sentence before it.
    bool fenced = false;
    // A comma after the last cue, before the closing "]".
    bool trailing_comma = false;
    // The answer text goes out over this many events (fewer when it is shorter).
    std::size_t events = 3;
    // The answer stops after at most this many bytes (a UTF-8 character is never split),
    // with finish reason MAX_TOKENS.
    std::optional<std::size_t> cut_at_bytes{};
    // Finish reason MAX_TOKENS also without a cut.
    bool max_tokens = false;
    // The answer stops after this share of its bytes, with finish reason MAX_TOKENS.
    std::optional<double> cut_at_share{};
    // A sentence before the array and one after it, without a fence.
    bool prose = false;
    // "[]" whatever was asked.
    bool empty = false;
    // Only the first share of the cues (rounded down), finished normally.
    double keep_share = 1.0;
    // Indices counted from the first word asked for, as if the range started at 0.
    bool zero_based = false;
    // A first cue over this many words before the range asked for (when there are such),
    // with the text "restated seam words".
    std::size_t restate_before = 0;
    // Turns the well-behaved cues (an array of {"word_start", "word_end", "text"}) into the
    // array sent, for the shapes no flag above makes; the flags about cues do not apply then.
    std::function<nlohmann::json(nlohmann::json cues)> reshape{};
};

// One word array as the request carried it; times in centiseconds.
struct RefineWord {
    long long index = 0;
    std::string word{};
    long long start = 0;
    long long end = 0;

    bool operator==(const RefineWord&) const = default;
};

// The texts of a generation or cache request body, in the order the model reads them: the
// system instruction's parts, then every part of "contents". Empty when it is not JSON.
std::vector<std::string> request_texts(std::string_view body);

// The words a refinement request asks about. `context` holds the texts the body refers to
// (those of its context cache), read before its own. Every word array found counts (one
// with a known index replaces it); when the last user text asks for
// "请处理索引范围 S 到 E 的 words", only S..E. In index order. Null when no word array was found.
std::optional<std::vector<RefineWord>> words_asked_for(std::string_view body,
                                                       const std::vector<std::string>& context);

// A cue's text: a blank between two words that are both ASCII, none otherwise; trimmed.
std::string join_cue_words(const std::vector<std::string>& words);

// The whole answer text before any cut: cues of `words_per_cue` words, one per line.
std::string refining_answer_text(const std::vector<RefineWord>& words,
                                 const RefiningAnswer& options);

struct RefiningReply {
    std::vector<std::string> pieces{};  // one per event, never empty
    std::string finish_reason{};
};

// The answer text cut and split as `options` say.
RefiningReply refining_reply(const std::vector<RefineWord>& words, const RefiningAnswer& options);

// A text cut into `events` pieces of about equal size, never inside a UTF-8 character.
std::vector<std::string> split_text(std::string_view text, std::size_t events);

// The "fileData" URIs of a generation request body.
std::vector<std::string> audio_file_uris(std::string_view body);

// The first-pass cues an audio refinement prompt carries: the JSON array in the fence after
// "INPUT TRANSCRIPTION (". Nothing when the request has none.
std::optional<nlohmann::json> transcription_cues_asked_for(std::string_view body);

}  // namespace tarnwick::testing
