#pragma once

// What a Whisper-style transcription service answers (the "verbose_json" response of OpenAI
// and Groq), and the timed segments and words every later stage of the engine passes along:
// merging, word grouping, Chinese script handling, the writers and the verbose JSON output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::services::whisper {

// Times are seconds: relative to the chunk that was sent as the service gives them, absolute
// media times once the run has shifted them.
struct WhisperSegment {
    double start = 0.0;
    double end = 0.0;
    std::string text{};  // as sent, blanks included

    bool operator==(const WhisperSegment&) const = default;
};

struct WhisperWord {
    double start = 0.0;
    double end = 0.0;
    std::string word{};

    bool operator==(const WhisperWord&) const = default;
};

// Every field may be missing; a null counts as missing. An empty list is kept as present.
struct WhisperVerboseJson {
    std::optional<std::string> text{};
    std::optional<std::vector<WhisperSegment>> segments{};
    std::optional<std::vector<WhisperWord>> words{};
    std::optional<std::string> language{};  // what the service detected, unchanged

    bool operator==(const WhisperVerboseJson&) const = default;
};

// Reads one response body: exactly one JSON object. Keys the records do not know are skipped;
// a key given twice in one object, a missing segment or word field, or a value of the wrong
// type fails the whole response. A word may name its text "text" instead of "word" (not both).
Result<WhisperVerboseJson> read_whisper_verbose_json(std::string_view body);

// Arrays of {"end","start","text"} / {"end","start","word"} objects; a time that is not
// finite is null.
utils::Json segments_to_json(const std::vector<WhisperSegment>& segments);
utils::Json words_to_json(const std::vector<WhisperWord>& words);

}  // namespace tarnwick::services::whisper
