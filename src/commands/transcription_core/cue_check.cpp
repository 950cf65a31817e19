#include "commands/transcription_core/cue_check.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "commands/language_utils/char_classes.h"

namespace tarnwick::commands::transcription_core {

namespace {

bool needs_cleaning(std::string_view text) {
    if (text.find('\r') != std::string_view::npos)
        return true;
    // Only a text with a line break can hold a blank line inside it.
    return text.find('\n') != std::string_view::npos;
}

template <typename Cue>
bool starts_before(const Cue& a, const Cue& b) {
    if (std::isnan(a.start))
        return false;
    return std::isnan(b.start) || a.start < b.start;
}

template <typename Cue>
void clean_texts(std::vector<Cue>& cues) {
    for (Cue& cue : cues) {
        if (needs_cleaning(cue.text))
            cue.text = clean_cue_text(cue.text);
    }
}

template <typename Cue>
std::vector<Cue> kept(std::span<const Cue> cues) {
    std::vector<Cue> out(cues.begin(), cues.end());
    for (Cue& cue : out) {
        if (!(cue.start >= 0.0))
            cue.start = 0.0;  // NaN too
        if (!(cue.end > cue.start))
            cue.end = cue.start + kMinCueSecs;
    }
    clean_texts(out);
    return out;
}

template <typename Cue>
std::vector<Cue> made(std::span<const Cue> cues) {
    std::vector<Cue> out(cues.begin(), cues.end());
    if (!std::is_sorted(out.begin(), out.end(), starts_before<Cue>))
        std::stable_sort(out.begin(), out.end(), starts_before<Cue>);
    double previous_end = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        Cue& cue = out[i];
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
    clean_texts(out);
    return out;
}

template <typename Cue>
std::vector<Cue> checked(std::span<const Cue> cues, CueTimes times) {
    return times == CueTimes::kept ? kept(cues) : made(cues);
}

}  // namespace

std::string clean_cue_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t to = text.find('\n', from);
        if (to == std::string_view::npos)
            to = text.size();
        std::string line;
        for (const char c : text.substr(from, to - from)) {
            if (c != '\r')
                line.push_back(c);
        }
        if (!language_utils::trim_unicode_whitespace(line).empty()) {
            if (!out.empty())
                out.push_back('\n');
            out.append(line);
        }
        from = to + 1;
    }
    return out;
}

std::vector<WhisperSegment> checked_cues(std::span<const WhisperSegment> cues, CueTimes times) {
    return checked(cues, times);
}

std::vector<segmentation::SubtitleSegment> checked_cues(
    std::span<const segmentation::SubtitleSegment> cues, CueTimes times) {
    return checked(cues, times);
}

}  // namespace tarnwick::commands::transcription_core
