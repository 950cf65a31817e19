/*
 * Checks the grammar by hand before std::from_chars converts, because from_chars alone would take
 * "inf" and "nan" and would stop at trailing characters without an error.
 */
#include "utils/decimal_text.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace tarnwick::utils {

std::optional<double> parse_strict_decimal(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    const std::size_t int_start = i;
    while (i < n && is_ascii_digit(text[i]))
        ++i;
    // Digits count on both sides of the point, so "5." and ".5" pass while "." and "-" fail.
    std::size_t digits = i - int_start;
    if (i < n && text[i] == '.') {
        ++i;
        const std::size_t frac_start = i;
        while (i < n && is_ascii_digit(text[i]))
            ++i;
        digits += i - frac_start;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        const std::size_t exp_start = i;
        while (i < n && is_ascii_digit(text[i]))
            ++i;
        // An exponent needs a digit of its own: "1e" and "1e+" are refused.
        if (i == exp_start)
            return std::nullopt;
    }
    if (i != n)
        return std::nullopt;
    // from_chars takes no leading "+".
    std::string_view number = text;
    // At least one digit was found above, so the text is not empty and front() is valid.
    if (number.front() == '+')
        number.remove_prefix(1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (end != number.data() + number.size())
        return std::nullopt;
    // "1e999" is well formed and read to its end, yet does not fit a double.
    if (ec == std::errc::result_out_of_range)
        return std::nullopt;
    return value;
}

}  // namespace tarnwick::utils
