#pragma once

// Languages as the outside services name them: a speech recogniser's answer names the language
// it heard in English ("german", "German") or by its code ("de").

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::language_utils {

// The ISO 639 code of a language named by its English name (any case) or by a code ("de",
// "de-DE", "de_AT": its language part, lower-cased); nothing for a name no language has.
std::optional<std::string> language_code_of(std::string_view name);

}  // namespace tarnwick::language_utils
