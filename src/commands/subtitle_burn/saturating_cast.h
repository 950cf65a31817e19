#pragma once

// Double to integer conversions that never overflow: a value beyond the type's range gives
// its nearest end, and NaN gives 0.

#include <cmath>
#include <concepts>
#include <limits>

namespace tarnwick::commands::subtitle_burn {

// Drops the fraction.
template <std::integral T>
T saturating_cast(double value) {
    if (std::isnan(value))
        return 0;
    // The upper bound as a double rounds up to a power of two, which is already out of range.
    constexpr double kUpper = static_cast<double>(std::numeric_limits<T>::max());
    constexpr double kLower = static_cast<double>(std::numeric_limits<T>::min());
    if (value >= kUpper)
        return std::numeric_limits<T>::max();
    if (value <= kLower)
        return std::numeric_limits<T>::min();
    return static_cast<T>(value);
}

// Rounds to the nearest whole number, halves away from zero.
template <std::integral T>
T saturating_round(double value) {
    return saturating_cast<T>(std::round(value));
}

}  // namespace tarnwick::commands::subtitle_burn
