/*
 * Takes the larger of the environment's factor and the load's, keeps it in an atomic, and
 * multiplies waits by it. A GoogleTest listener, registered during static initialisation,
 * refreshes the value as each test starts.
 */
#include "support/time_scale.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::testing {

namespace {

double variable_scale() {
    const char* v = std::getenv("TARNWICK_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0')
        return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(v, &end);
    // Trailing text such as "2x", a non-finite value or one below 1 falls back to 1.
    if (end == v || *end != '\0' || !std::isfinite(scale) || scale < 1.0)
        return 1.0;
    return scale;
}

double read_scale() {
    return std::max(variable_scale(), load_time_scale());
}

// The function-local static is built on first use, so the value is ready whichever file's
// initialisers run first.
std::atomic<double>& current_scale() {
    static std::atomic<double> scale{read_scale()};
    return scale;
}

// Reads the scale again as each case starts: a run of many cases in one process (a developer's
// filter, the soak harnesses) meets the load of its own time.
class ReadAtEachCase : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { current_scale() = read_scale(); }
};

// The listener list takes ownership of the appended object, so nothing here deletes it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReadAtEachCase);
    return true;
}();

}  // namespace

double load_time_scale() {
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    // sysconf reports failure as -1; the floor of 1 keeps the division below valid.
    const long all = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t set;
    CPU_ZERO(&set);
    const int usable =
        sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(all);
    // A load of 25 on 8 cores gives floor(3.125) = 3, or 6 when fewer than four cores are usable.
    double scale = std::max(1.0, std::floor(load / static_cast<double>(all)));
    if (usable < 4)
        scale *= 2;
    return std::min(scale, 10.0);
}

double time_scale() {
    (void)registered;
    return current_scale().load();
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    const double scale = time_scale();
    if (scale == 1.0)
        return d;
    // Rounding up means 5 ms at a scale of 1.5 becomes 8 ms, not 7.
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        std::ceil(static_cast<double>(d.count()) * scale)));
}

}  // namespace tarnwick::testing
