#pragma once

// The one reader and the one writer of subtitle clock times. The formats differ only in what
// the options say: SRT writes a comma before three fraction digits, WebVTT a point, ASS a
// point before two (centiseconds) and one-digit hours; SRT and WebVTT readers take a comma for
// the decimal point, the executor's ASS reader does not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::subtitles {

// "[h:]m:s[.fff]" in seconds: trimmed, two or three colon-separated strict decimals, no range
// limits. With `comma_is_point` a comma reads as the decimal point ("00:00:01,500").
std::optional<double> read_clock_time(std::string_view text, bool comma_is_point);

struct ClockFormat {
    char separator = ',';
    unsigned fraction_digits = 3;  // 3: milliseconds, 2: centiseconds
    unsigned hour_digits = 2;      // at least; more when the hours need them
    // How the fraction is rounded:
    enum class Rounding : std::uint8_t {
        // The whole time counted in fraction units, rounded half away from zero and saturating;
        // the fields divided out of that count.
        whole_count,
        // Each field from the time on its own, the fraction rounded half away from zero and a
        // rounding up carried upwards; a time past 10^12 hours prints as 10^12 hours.
        per_field,
    };
    Rounding rounding = Rounding::whole_count;
};

inline constexpr ClockFormat kSrtClock{',', 3, 2, ClockFormat::Rounding::whole_count};
inline constexpr ClockFormat kVttClock{'.', 3, 2, ClockFormat::Rounding::whole_count};
inline constexpr ClockFormat kAssClock{'.', 2, 1, ClockFormat::Rounding::whole_count};

// A negative time or one that is not a number is written as zero.
void append_clock_time(std::string& out, double seconds, const ClockFormat& format);
std::string format_clock_time(double seconds, const ClockFormat& format);

// The time as a whole count of 10^-digits seconds, rounded half away from zero; a negative
// time or NaN is 0, a count past 2^64 saturates.
std::uint64_t clock_units(double seconds, unsigned fraction_digits);

}  // namespace tarnwick::subtitles
