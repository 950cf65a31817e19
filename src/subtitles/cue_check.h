#pragma once

// The last check before any SRT or WebVTT file is written. Texts lose CR and blank lines inside
// (a blank line ends a cue in both formats) whatever made the cues; the times are checked by
// who made them. Times the program made (transcription, refinement) come out in start order,
// each cue at least kMinCueSecs long (a word the speech service timed as a point still shows)
// and ending by the next start. Times read from a user's file are the user's: signs over
// dialogue, two speakers and top and bottom lines overlap on purpose, so they stay as read,
// in the file's order. No start is ever moved, only repaired where it is not a time.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/cue.h"

namespace tarnwick::subtitles {

inline constexpr double kMinCueSecs = 0.1;

// CR removed and lines of white space only dropped; the other lines as they are.
std::string clean_cue_text(std::string_view text);

enum class CueTimes : std::uint8_t {
    // Sorted by start (a start that is not a number counts as the latest and takes the
    // previous cue's end); an end before start + kMinCueSecs moves out to it, and an end past
    // the next cue's start comes back to it where that leaves the minimum length.
    made,
    // Every cue where it stands, with its times as read. Only what is no time is repaired: a
    // negative start (or one that is not a number) becomes 0, and an end not after its start
    // becomes start + kMinCueSecs.
    kept,
};

namespace cue_check_detail {

// Only a text with a CR or a line break can need cleaning.
inline bool needs_cleaning(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

template <TimedText C>
bool starts_before(const C& a, const C& b) {
    if (std::isnan(a.start))
        return false;
    return std::isnan(b.start) || a.start < b.start;
}

}  // namespace cue_check_detail

// A negative start becomes 0 in both modes.
template <TimedText C>
std::vector<C> checked_cues(std::span<const C> cues, CueTimes times = CueTimes::made) {
    using cue_check_detail::starts_before;
    std::vector<C> out(cues.begin(), cues.end());
    if (times == CueTimes::kept) {
        for (C& cue : out) {
            if (!(cue.start >= 0.0))
                cue.start = 0.0;  // NaN too
            if (!(cue.end > cue.start))
                cue.end = cue.start + kMinCueSecs;
        }
    } else {
        if (!std::is_sorted(out.begin(), out.end(), starts_before<C>))
            std::stable_sort(out.begin(), out.end(), starts_before<C>);
        double previous_end = 0.0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            C& cue = out[i];
            if (std::isnan(cue.start))
                cue.start = previous_end;  // sorted last: after everything that has a time
            else if (cue.start < 0.0)
                cue.start = 0.0;
            if (!(cue.end >= cue.start + kMinCueSecs))
                cue.end = cue.start + kMinCueSecs;
            if (i + 1 < out.size()) {
                const double next = out[i + 1].start;
                if (next >= cue.start + kMinCueSecs && cue.end > next)
                    cue.end = next;
            }
            previous_end = std::max(previous_end, cue.end);
        }
    }
    for (C& cue : out) {
        if (cue_check_detail::needs_cleaning(cue.text))
            cue.text = clean_cue_text(cue.text);
    }
    return out;
}

}  // namespace tarnwick::subtitles
