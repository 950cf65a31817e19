// A language as a recogniser names it, by its English name in any case or by a code.

#include "language_utils/language_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::language_utils {
namespace TARNWICK_UNITY_ID {

TEST(LanguageNames, AnEnglishNameOrACodeGivesTheLanguagesCode) {
    const struct {
        std::string_view name;
        std::optional<std::string> code;
    } cases[] = {
        {"german", "de"},
        {"German", "de"},
        {"spanish", "es"},
        {"chinese", "zh"},
        {"english", "en"},
        {" french ", "fr"},
        {"de", "de"},
        {"de-DE", "de"},
        {"zh_TW", "zh"},
        {"PT-br", "pt"},
        {"klingonish", std::nullopt},
        {"", std::nullopt},
        {"-de", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(language_code_of(c.name), c.code);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::language_utils
