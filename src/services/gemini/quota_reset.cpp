#include "services/gemini/quota_reset.h"

namespace tarnwick::services::gemini {

namespace {

using namespace std::chrono;

constexpr hours kStandardOffset{-8};
constexpr hours kDaylightOffset{-7};

// Whether a Pacific calendar day's midnight falls in daylight saving time: the switches happen
// at 02:00 local, so the midnight of the second Sunday of March is still standard time and
// that of the first Sunday of November still daylight time.
bool midnight_in_daylight_time(year_month_day day) {
    const sys_days starts{year_month_weekday{day.year() / March / Sunday[2]}};
    const sys_days ends{year_month_weekday{day.year() / November / Sunday[1]}};
    const sys_days d{day};
    return d > starts && d <= ends;
}

// Whether an instant falls in daylight saving time: from 02:00 PST (10:00 UTC) of the second
// Sunday of March to 02:00 PDT (09:00 UTC) of the first Sunday of November.
bool in_daylight_time(system_clock::time_point now) {
    const year y = year_month_day{floor<days>(now)}.year();
    const sys_days starts{year_month_weekday{y / March / Sunday[2]}};
    const sys_days ends{year_month_weekday{y / November / Sunday[1]}};
    return now >= starts + hours(10) && now < ends + hours(9);
}

}  // namespace

system_clock::time_point daily_quota_reset(system_clock::time_point now) {
    const hours offset = in_daylight_time(now) ? kDaylightOffset : kStandardOffset;
    // The Pacific date of `now`, and the next day on that calendar.
    const sys_days today = floor<days>(now + offset);
    const year_month_day tomorrow{today + days(1)};
    const hours next_offset =
        midnight_in_daylight_time(tomorrow) ? kDaylightOffset : kStandardOffset;
    return sys_days(tomorrow) - next_offset;
}

}  // namespace tarnwick::services::gemini
