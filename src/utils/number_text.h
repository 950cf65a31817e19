#pragma once

#include <string>

namespace tarnwick::utils {

// Shortest text that reads back as the same double. Whole numbers keep ".0"; magnitudes
// below 1e-4 or from 1e16 up use exponent notation ("1e16", "1.5e-7"); NaN and the
// infinities are "NaN", "inf" and "-inf".
std::string shortest_number_text(double value);

// The same rule for a float32 value, shortest for float precision.
std::string shortest_number_text(float value);

// Shortest text that reads back as the same value, in fixed notation: no exponent, whole
// numbers without a fraction ("2", "2.5", "0.0000001"); NaN and the infinities as above.
std::string plain_number_text(double value);
std::string plain_number_text(float value);

}  // namespace tarnwick::utils
