#pragma once

// One factor for every bounded wait of the suites: the larger of TARNWICK_TEST_TIME_SCALE (a
// number; 1 when unset, unreadable or below 1) and what the machine's load asks for, read
// again at the start of each case, so that load that comes after the run began is in it too.
// scripts/test sets the variable from the load before each stage. On a loaded or small machine
// every step of a case takes longer, and a bound meant to catch a hang must not be met by a
// slow but sound run. The shared waits (host replies and exits, wait_until, the desktop
// fixture's eventually) and the fakes' holds apply it themselves; a wait is only ever
// lengthened by it. A product's own timer (a timeout a test sets, a Retry-After) is never
// scaled: what a test checks of it stays as written.
//
// A wait for something that must happen (a reply, a request arriving, a row reaching a state,
// a file, an element) ends the moment it happens, so its bound is long: kMustHappenWithin.
// Only a wait that shows that something does not happen is short, and it is then a span the
// test chooses, written against an event of the product where it can race the product.

#include <chrono>

namespace tarnwick::testing {

// The bound (before the scale) of a wait for something that must happen.
inline constexpr std::chrono::seconds kMustHappenWithin{180};

double time_scale();

// `d` times the scale, rounded up to a whole millisecond.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// kMustHappenWithin times the scale: for a wait written outside the shared helpers.
inline std::chrono::milliseconds must_happen_limit() {
    return scaled(kMustHappenWithin);
}

// must_happen_limit() in whole seconds (rounded up), for a hold that only the product is to
// end early (a child's `sleep`, a fake's stall): a case that is over before such a hold is,
// however loaded the machine, was ended by the product and not by the hold.
inline long long must_happen_seconds() {
    return std::chrono::ceil<std::chrono::seconds>(must_happen_limit()).count();
}

// The factor the machine's load asks for now: one for every core's worth of load beyond the
// one a full parallel run of the suites carries itself (the 1-minute load average over all
// cores), at least 1, doubled below four usable cores, at most 10.
double load_time_scale();

}  // namespace tarnwick::testing
