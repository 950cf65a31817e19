/*
 * Switches the time zone of the whole process for one scope, so scopes must nest and not overlap
 * across threads.
 */
#include "support/fake_clock.h"

#include <cstdlib>
#include <ctime>

namespace tarnwick::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
        had_ = true;
        // Copied, because setenv may invalidate the pointer getenv returned.
        saved_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // An unset TZ is removed again, as an empty one means something else.
    if (had_) {
        ::setenv("TZ", saved_.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace tarnwick::testing
