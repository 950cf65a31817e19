/*
 * Converts between clock text and seconds. Reading splits the text at colons and adds the parts up
 * as hours, minutes and seconds. Writing takes one of two roundings: the time is rounded once to a
 * whole count of its smallest unit and then divided, or each field is computed in floating point
 * and a full fraction carried upward. Both end in append_fields, so the layout is the same.
 */
#include "subtitles/timestamps.h"

#include <array>
#include <cmath>
#include <limits>

#include "language_utils/char_classes.h"
#include "utils/decimal_text.h"

namespace tarnwick::subtitles {

namespace {

// The digits come out lowest first and are printed in reverse. The width is a minimum: 7 at width
// 2 gives "07", while 123 stays "123". The do loop makes zero give one digit.
void append_digits(std::string& out, std::uint64_t value, unsigned width) {
    char digits[24];
    unsigned n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (unsigned i = n; i < width; ++i)
        out.push_back('0');
    while (n > 0)
        out.push_back(digits[--n]);
}

// Takes at most 19 digits, as 10^20 does not fit in 64 bits; no digits give 1.
std::uint64_t power_of_ten(unsigned digits) {
    std::uint64_t out = 1;
    for (unsigned i = 0; i < digits; ++i)
        out *= 10;
    return out;
}

void append_fields(std::string& out, std::uint64_t hours, std::uint64_t minutes,
                   std::uint64_t seconds, std::uint64_t fraction, const ClockFormat& format) {
    append_digits(out, hours, format.hour_digits);
    out.push_back(':');
    append_digits(out, minutes, 2);
    out.push_back(':');
    append_digits(out, seconds, 2);
    out.push_back(format.separator);
    append_digits(out, fraction, format.fraction_digits);
}

// Later times print as this one, 10^12 hours: far past any media, yet below 2^53, so every
// field below is a whole number that a double holds exactly. Infinity counts as later.
constexpr double kLatestStamp = 3600.0 * 1e12;

// A field computed in floating point: below zero or not a number counts as 0.
std::uint64_t field(double value) {
    return value > 0.0 ? static_cast<std::uint64_t>(value) : 0;
}

void append_per_field(std::string& out, double t, const ClockFormat& format) {
    // Capped before any field is converted, as casting a double beyond the integer's range is
    // undefined. NaN fails this test and ends as 0 in every field.
    if (t > kLatestStamp)
        t = kLatestStamp;
    const std::uint64_t unit = power_of_ten(format.fraction_digits);
    std::uint64_t hours = field(std::floor(t / 3600.0));
    std::uint64_t minutes = field(std::floor(std::fmod(t, 3600.0) / 60.0));
    std::uint64_t seconds = field(std::floor(std::fmod(t, 60.0)));
    std::uint64_t fraction = field(std::round((t - std::trunc(t)) * static_cast<double>(unit)));
    // Rounding can fill the fraction: 59.9996 with three digits gives 1000, which becomes 0 and
    // carries through the seconds to one minute. Without the carry it would print a four-digit
    // fraction.
    if (fraction >= unit) {
        fraction = 0;
        if (++seconds == 60) {
            seconds = 0;
            if (++minutes == 60) {
                minutes = 0;
                ++hours;
            }
        }
    }
    append_fields(out, hours, minutes, seconds, fraction, format);
}

}  // namespace

std::optional<double> read_clock_time(std::string_view text, bool comma_is_point) {
    // A copy, so that commas can be replaced; the parts below are views into it.
    std::string value(language_utils::trim_unicode_whitespace(text));
    if (comma_is_point) {
        for (char& c : value) {
            if (c == ',')
                c = '.';
        }
    }
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::string_view rest = value;
    while (true) {
        if (count == parts.size())
            return std::nullopt;  // four or more parts
        const std::size_t colon = rest.find(':');
        parts[count++] = rest.substr(0, colon);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    // A bare number without a colon is not a clock time.
    if (count < 2)
        return std::nullopt;
    std::array<double, 3> values{};  // hours, minutes, seconds
    for (std::size_t i = 0; i < count; ++i) {
        const auto number = utils::parse_strict_decimal(parts[i]);
        if (!number)
            return std::nullopt;
        // Aligned to the right, so with two parts the hours stay 0: "01:02.5" fills minutes and
        // seconds and gives 62.5.
        values[3 - count + i] = *number;
    }
    // The parts are summed without a limit of 59, so "00:90" reads as 90 seconds.
    return values[0] * 3600.0 + values[1] * 60.0 + values[2];
}

std::uint64_t clock_units(double seconds, unsigned fraction_digits) {
    const double units = std::round(seconds * static_cast<double>(power_of_ten(fraction_digits)));
    if (!(units > 0.0))
        return 0;  // negative, zero or NaN
    // 2^64 as a double; anything at or above saturates.
    if (units >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(units);
}

void append_clock_time(std::string& out, double seconds, const ClockFormat& format) {
    if (format.rounding == ClockFormat::Rounding::per_field) {
        append_per_field(out, seconds, format);
        return;
    }
    const std::uint64_t unit = power_of_ten(format.fraction_digits);
    // Rounded once before the split, so no carry is needed: 59.9996 with three digits counts 60000
    // units, which divide into 1 minute, 0 seconds and 0 fraction.
    const std::uint64_t count = clock_units(seconds, format.fraction_digits);
    append_fields(out, count / (3600 * unit), (count / (60 * unit)) % 60, (count / unit) % 60,
                  count % unit, format);
}

std::string format_clock_time(double seconds, const ClockFormat& format) {
    std::string out;
    append_clock_time(out, seconds, format);
    return out;
}

}  // namespace tarnwick::subtitles
