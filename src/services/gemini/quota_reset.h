#pragma once

// When Gemini's per-day quotas reset: at midnight Pacific time (PST, UTC-8; PDT, UTC-7 from
// the second Sunday of March to the first Sunday of November, as US daylight saving runs).
// Worked out by those rules rather than the system's time zone files, which a machine may
// lack.

#include <chrono>

namespace tarnwick::services::gemini {

// The first Pacific midnight after `now`.
std::chrono::system_clock::time_point daily_quota_reset(std::chrono::system_clock::time_point now);

}  // namespace tarnwick::services::gemini
