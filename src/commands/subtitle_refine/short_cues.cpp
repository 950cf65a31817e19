#include "commands/subtitle_refine/short_cues.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/subtitle_refine/long_cue_split.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

// The long-cue split's limit of time.
constexpr double kShortCueSecs = 5.0;

// A cue timed by one short word ("Room.", 0.2 s) is gone before it is read: it is shown
// for what reading it needs, into the free time after it, or joined to a neighbour.
constexpr double kShortCueShownSecs = 0.5;
constexpr double kLeastShownSecs = 5.0 / 6.0;  // twenty frames at 24 per second
constexpr double kReadCharsPerSec = 17.0;

std::size_t characters(std::string_view text, bool& cjk) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, text.size(), c);
        cjk = cjk || (c >= 0x2E80 && c <= 0x9FFF);
        ++n;
    }
    return n;
}

// Whether two cues shown as one stay within the long-cue split's limits.
bool fit_as_one(const SubtitleSegment& x, const SubtitleSegment& y) {
    bool cjk = false;
    const std::size_t n = characters(x.text, cjk) + 1 + characters(y.text, cjk);
    return y.end - x.start <= kShortCueSecs && n <= (cjk ? 25U : 50U);
}

void join_into(SubtitleSegment& x, const SubtitleSegment& y) {
    bool cjk = false;
    characters(x.text, cjk);
    characters(y.text, cjk);
    if (!cjk)
        x.text.push_back(' ');
    x.text += y.text;
    x.end = std::max(x.end, y.end);
}

}  // namespace

// Cues in time order; nothing is shown after `free_until` that was not there before. A cue
// joined to a neighbour is looked at again as one: two short ones together ("Yes." "Right.")
// may still be short, and are lengthened into the time after them.
void lengthen_short_cues(std::vector<SubtitleSegment>& cues, double free_until) {
    std::size_t i = 0;
    while (i < cues.size()) {
        // Most cues are shown long enough: passed over a pointer at a time, with nothing of
        // the vector read again for each.
        const SubtitleSegment* long_enough = cues.data() + i;
        const SubtitleSegment* const last = cues.data() + cues.size();
        while (long_enough != last && !(long_enough->end - long_enough->start < kShortCueShownSecs))
            ++long_enough;
        i = static_cast<std::size_t>(long_enough - cues.data());
        if (i == cues.size())
            return;
        SubtitleSegment& cue = cues[i];
        bool cjk = false;
        const double need = std::max(
            kLeastShownSecs, static_cast<double>(characters(cue.text, cjk)) / kReadCharsPerSec);
        const double next = i + 1 < cues.size() ? cues[i + 1].start : free_until;
        cue.end = std::max(cue.end, std::min(cue.start + need, next));
        if (cue.end - cue.start >= kShortCueShownSecs) {
            ++i;
        } else if (i > 0 && fit_as_one(cues[i - 1], cue)) {
            join_into(cues[i - 1], cue);
            cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
        } else if (i + 1 < cues.size() && fit_as_one(cue, cues[i + 1])) {
            join_into(cue, cues[i + 1]);
            cues.erase(cues.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            ++i;
        }
    }
}

}  // namespace tarnwick::commands::subtitle_refine
