#include "commands/ai_subtitles/translation/answer_matching.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;
using TimeKey = std::pair<std::int64_t, std::int64_t>;

TimeKey time_key(const SubtitleSegment& cue) {
    return {std::llround(cue.start * 1000.0), std::llround(cue.end * 1000.0)};
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Where each answer cue goes: by time when every one names a cue of the batch, by position
// when none does.
Result<std::vector<std::size_t>> placement(const std::vector<SubtitleSegment>& batch,
                                           const std::vector<SubtitleSegment>& answer) {
    // Cues sharing their times are taken in the batch's order.
    std::map<TimeKey, std::deque<std::size_t>> by_time;
    for (std::size_t i = 0; i < batch.size(); ++i)
        by_time[time_key(batch[i])].push_back(i);

    std::vector<std::size_t> places;
    std::size_t unmatched = 0;
    for (const SubtitleSegment& cue : answer) {
        auto it = by_time.find(time_key(cue));
        if (it == by_time.end() || it->second.empty()) {
            ++unmatched;
            continue;
        }
        places.push_back(it->second.front());
        it->second.pop_front();
    }
    if (answer.size() != batch.size())
        return fail(fmt::format("CountMismatch: expected {}, got {}", batch.size(), answer.size()),
                    ErrorKind::bad_answer);
    if (unmatched == answer.size()) {
        places.clear();
        for (std::size_t i = 0; i < answer.size(); ++i)
            places.push_back(i);
        return places;
    }
    if (unmatched > 0)
        return fail(fmt::format("TimeMismatch: {} of {} cues carry no time of the batch", unmatched,
                                answer.size()),
                    ErrorKind::bad_answer);
    return places;
}

}  // namespace

std::optional<std::string> tidy_cue_text(std::string_view text) {
    std::string out;
    text = trim(text);
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        std::string_view kept = line;
        while (!kept.empty() && is_blank(kept.back()))
            kept.remove_suffix(1);
        if (!trim(kept).empty()) {
            if (!out.empty())
                out += '\n';
            out += kept;
        }
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

Result<MatchedAnswer> match_answer_to_batch(const std::vector<SubtitleSegment>& batch,
                                            const std::vector<SubtitleSegment>& answer) {
    auto places = placement(batch, answer);
    if (!places)
        return std::unexpected(std::move(places.error()));
    MatchedAnswer matched;
    matched.texts.resize(batch.size());
    for (std::size_t a = 0; a < answer.size(); ++a) {
        const std::size_t at = (*places)[a];
        matched.reordered = matched.reordered || at != a;
        auto text = tidy_cue_text(answer[a].text);
        if (!text)
            return fail(fmt::format("BlankText: cue {} has no text", at + 1),
                        ErrorKind::bad_answer);
        matched.texts[at] = std::move(*text);
    }
    return matched;
}

}  // namespace tarnwick::commands::ai_subtitles
