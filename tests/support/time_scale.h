#pragma once

// One factor for every bounded wait of the suites: TARNWICK_TEST_TIME_SCALE, a number, read
// once; 1 when unset, unreadable or below 1. scripts/test raises it on a loaded or small
// machine, where every step of a case takes longer, so that a bound meant to catch a hang is
// not met by a slow but sound run. The shared waits (host replies and exits, wait_until, the
// desktop fixture's eventually) and the fakes' holds apply it themselves; a wait is only ever
// lengthened by it. A product's own timer (a timeout a test sets, a Retry-After) is never
// scaled: what a test checks of it stays as written.

#include <chrono>

namespace tarnwick::testing {

double time_scale();

// `d` times the scale, rounded up to a whole millisecond.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace tarnwick::testing
