#include "support/time_scale.h"

#include <cmath>
#include <cstdlib>

namespace tarnwick::testing {

namespace {

double read_scale() {
    const char* v = std::getenv("TARNWICK_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0')
        return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(v, &end);
    if (end == v || *end != '\0' || !std::isfinite(scale) || scale < 1.0)
        return 1.0;
    return scale;
}

}  // namespace

double time_scale() {
    static const double scale = read_scale();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    const double scale = time_scale();
    if (scale == 1.0)
        return d;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::ceil(static_cast<double>(d.count()) * scale)));
}

}  // namespace tarnwick::testing
