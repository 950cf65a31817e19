/*
 * Turns floating-point values into text that reads back exactly, in two styles. The plain style
 * takes the fixed form of std::to_chars as it comes, while the other takes the scientific form
 * apart and places the decimal point itself. Both are templates, so a float gets the few digits it
 * needs rather than those of the double it would widen to.
 */
#include "utils/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace tarnwick::utils {

namespace {

template <typename F>
std::string shortest_fixed(F value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Fixed notation without a precision is the shortest text that reads back exactly; the
    // longest such form of a double is about 330 bytes.
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc())
        return "NaN";
    return std::string(buf, res.ptr);
}

// Splits the scientific shortest form ("d.ddde±x") into digits and a decimal exponent.
template <typename F>
std::string render(F value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Zero lies below the 1e-4 limit and would otherwise come out as "0e0". signbit is needed
    // because -0.0 < 0 is false.
    if (value == 0)
        return std::signbit(value) ? "-0.0" : "0.0";

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars rejects a leading '+', which would leave exp at 0. Parsing also drops the
    // zero padding, so "e-07" becomes -7.
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    std::string out = negative ? "-" : "";
    const F magnitude = std::fabs(value);
    // The limits are cast to F so that a float meets the float nearest to them: 1e-4f is slightly
    // below the double 1e-4 and would otherwise switch to an exponent.
    if (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16)) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(exp));
        return out;
    }
    // 0.00012 has digits "12" and exp -4, so point is -3 and three zeros follow "0.". 1200 has
    // point 4, so two zeros and ".0" are added. 1234.5 also has point 4, which splits "12345"
    // after the fourth digit.
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string shortest_number_text(double value) {
    return render(value);
}
std::string shortest_number_text(float value) {
    return render(value);
}

std::string plain_number_text(double value) {
    return shortest_fixed(value);
}

std::string plain_number_text(float value) {
    return shortest_fixed(value);
}

}  // namespace tarnwick::utils
