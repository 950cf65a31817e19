#pragma once

// Whether a model's answer is in the language it was asked for, told by a language identifier
// (CLD2) rather than by word lists. A line that came back as its source is no matter here (the
// echo checks judge it); a line long enough is identified on its own, a shorter one by what its
// batch's changed lines together are in, since a few words say too little to tell a language by.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Its reason (Error::service.reason), by which the failure is told apart.
inline constexpr std::string_view kWrongLanguageReason = "WRONG_LANGUAGE";

// "WrongLanguage: {k} of {n} cues are in {language}, not {target}" (ErrorKind::bad_answer, with
// kWrongLanguageReason) when the identifier is sure of some changed line, or of the batch's
// changed lines together (for the short ones), that it is in a language other than the target's;
// nothing when the answer is in the target language, says too little, or the target is a language
// the identifier does not know. Close languages it tells apart badly count as one (Chinese scripts,
// Danish, Norwegian and Swedish, Malay and Indonesian, Bosnian, Croatian and Serbian).
std::optional<Error> wrong_language(const std::vector<segmentation::SubtitleSegment>& batch,
                                    const std::vector<std::string>& texts,
                                    std::string_view target_language);

bool is_wrong_language(const Error& error);

// Whether the identifier is sure `text` is in `language` (a language code such as "en" or
// "zh-TW"), close languages counting as one as above.
bool is_in_language(std::string_view text, std::string_view language);

}  // namespace tarnwick::commands::ai_subtitles
