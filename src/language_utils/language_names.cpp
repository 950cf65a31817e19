/*
 * Turns a language name or tag into its code by looking it up in a table built from ICU's language
 * list. The table is filled once, on first use, and only read afterwards. Its names and the
 * incoming text are lowered by the same ascii_lower, so the two sides compare equal.
 */
#include "language_utils/language_names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <string>

namespace tarnwick::language_utils {

namespace {

// Bytes outside A to Z, including those of multi-byte UTF-8 characters, stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    });
    return out;
}

// Every language ICU knows, by its code and by its English name in lower case.
const std::map<std::string, std::string>& known_languages() {
    static const std::map<std::string, std::string> known = [] {
        std::map<std::string, std::string> out;
        for (const char* const* code = icu::Locale::getISOLanguages(); *code != nullptr; ++code) {
            const icu::Locale locale(*code);
            icu::UnicodeString name;
            locale.getDisplayLanguage(icu::Locale::getEnglish(), name);
            std::string english;
            name.toUTF8String(english);
            // emplace never overwrites, so when a key comes up twice the earlier entry stands.
            out.emplace(*code, *code);
            // A name ICU has none for comes back as the code itself.
            if (english != *code)
                out.emplace(ascii_lower(english), *code);
        }
        return out;
    }();
    return known;
}

}  // namespace

std::optional<std::string> language_code_of(std::string_view name) {
    std::string key = ascii_lower(name);
    const auto trimmed = [](std::string& s) {
        const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
        while (!s.empty() && blank(static_cast<unsigned char>(s.back())))
            s.pop_back();
        s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), [&](char c) {
                    return blank(static_cast<unsigned char>(c));
                }));
    };
    trimmed(key);
    const auto& known = known_languages();
    if (const auto found = known.find(key); found != known.end())
        return found->second;
    // "de-DE", "zh_TW": the language part of a tag.
    const std::size_t cut = key.find_first_of("-_");
    // A leading separator leaves no language part to look up.
    if (cut != std::string::npos && cut > 0) {
        // The entry must map to itself, which holds for codes but not for names: "zh_tw" gives
        // "zh", while "german-x" finds "german" mapped to "de" and is refused.
        if (const auto found = known.find(key.substr(0, cut));
            found != known.end() && found->second == key.substr(0, cut))
            return found->second;
    }
    return std::nullopt;
}

}  // namespace tarnwick::language_utils
