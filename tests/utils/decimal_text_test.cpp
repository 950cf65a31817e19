// The strict decimal reader shared by the subtitle time rules.

#include "utils/decimal_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

// A sign, a leading or trailing point, an exponent and leading zeros are accepted, provided there
// is at least one digit before any exponent. Spaces, hexadecimal, "inf" and "nan", which strtod
// would take, are refused, as is 1e400, which exceeds a double's range.
TEST(StrictDecimal, AcceptsPlainNumbersOnly) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1", 1.0},
        {"+1.5", 1.5},
        {"-.5", -0.5},
        {"5.", 5.0},
        {"1e3", 1e3},
        {"1E-2", 1e-2},
        {"007", 7.0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"e5", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e400", std::nullopt},
        {"--1", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // Compares optionals, so a refusal matches only nullopt and numbers must be exactly equal.
        EXPECT_EQ(utils::parse_strict_decimal(text), expected);
    }
}

}  // namespace
}  // namespace tarnwick::testing
