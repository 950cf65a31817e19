/*
 * Builds the subtitle cues of the original language from a transcription's segments and words.
 * Each segment is matched to its words for closer timing, long cues are cut where their words
 * group, small fragments join the line before them, and a cleanup repairs order and overlap. With
 * segments alone their own times are used; with words alone the cues come from word grouping.
 * Segments and words should come in spoken order, because the matching cursor only moves forward.
 * Merging follows cutting, so fragments left by a cut can be joined again.
 */
#include "commands/ai_subtitles/pipeline/origin_segments.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commands/ai_subtitles/pipeline/origin_timing.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "language_utils/char_classes.h"
#include "segmentation/word_segmentation.h"
#include "subtitles/cue.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using language_utils::decode_char_at;
using language_utils::for_each_char;
using language_utils::is_unicode_whitespace;
using language_utils::trim_unicode_whitespace;
using segmentation::PreSegmentLimits;
using segmentation::SubtitleSegment;
using services::whisper::WhisperSegment;
using services::whisper::WhisperWord;

// Alignment: word timing is not trusted for a word this long, or for a span this long over
// so few characters.
constexpr double kLongestWord = 2.8;

// Bounds above which a cue is cut again, with the limits its words are then grouped by. Spaced and
// unspaced scripts differ: a cue of 3.7 s is long in spaced text (over 3.6) but not in unspaced
// text (up to 3.8).
struct CueLimits {
    std::size_t max_chars;
    double max_duration;
    PreSegmentLimits resplit;
};
constexpr CueLimits kSpacedCue{58, 3.6, {0.28, 3.2, 26.0f}};
constexpr CueLimits kUnspacedCue{28, 3.8, {0.34, 3.4, 30.0f}};
constexpr std::size_t kMaxSpacedWords = 12;

struct MergeRules {
    double max_gap;
    double max_duration;
};
// Slightly negative, so a fragment that starts up to 20 ms before the previous line ends can still
// join it.
constexpr double kMergeMinGap = -0.02;
constexpr MergeRules kSpacedMerge{0.12, 4.2};
constexpr MergeRules kUnspacedMerge{0.18, 5.8};
constexpr std::size_t kSpacedMergeChars = 72;
constexpr std::size_t kCjkMergeChars = 46;
constexpr std::size_t kOtherMergeChars = 92;
constexpr std::size_t kFragmentChars = 3;  // fewer visible characters always qualify

// Starts that are not numbers sort last and count as equal to each other. A plain `<` would make
// them equal to everything, which breaks the ordering std::stable_sort requires.
bool starts_before(const SubtitleSegment& a, const SubtitleSegment& b) {
    if (std::isnan(a.start))
        return false;
    return std::isnan(b.start) || a.start < b.start;
}

// Matches in `forms` (each word's match form, empty for words that contribute nothing).
struct WordRange {
    std::size_t first;
    std::size_t last;
};

// The first start position from the cursor whose contributing words concatenate to exactly
// the target. A concatenation that stops being a prefix of the target never becomes equal to
// it, so an attempt ends at the first word that does not continue the target.
std::optional<WordRange> find_words(const std::string& target,
                                    const std::vector<std::string>& forms, std::size_t cursor) {
    // For the target "goodday" and the forms "", "good", "", "day", the result is first 1 and last
    // 3: empty forms are stepped over and never open the range.
    for (std::size_t s = cursor; s < forms.size(); ++s) {
        std::size_t matched = 0;
        std::optional<std::size_t> first;
        for (std::size_t j = s; j < forms.size(); ++j) {
            const std::string& form = forms[j];
            if (form.empty())
                continue;
            // `matched` is below the target's length here, since reaching it returns at once. A
            // form longer than the rest of the target compares unequal, so nothing is read past
            // the end.
            if (target.compare(matched, form.size(), form) != 0)
                break;
            if (!first)
                first = j;
            matched += form.size();
            if (matched == target.size())
                return WordRange{*first, j};
        }
    }
    return std::nullopt;
}

// Decides whether a matched range may time its cue. Ends that are not finite, an empty or reversed
// span, or a single overlong word rule it out, and the caller then falls back to the segment's
// times.
bool word_timing_accepted(const WordRange& range, const std::vector<WhisperWord>& words,
                          std::string_view segment_text) {
    const WhisperWord& first = words[range.first];
    const WhisperWord& last = words[range.last];
    if (!std::isfinite(first.start) || !std::isfinite(last.end) || !(first.start < last.end))
        return false;
    double longest = 0.0;
    for (std::size_t i = range.first; i <= range.last; ++i)
        longest = std::max(longest, clamped_duration(words[i].start, words[i].end));
    if (longest > kLongestWord)
        return false;
    // Too much time for too little text points to bad timing: two characters over 2.5 s are
    // refused, and so are four over 4.5 s, while five over 4.5 s pass.
    const double span = last.end - first.start;
    const std::size_t visible = count_visible_chars(trim_unicode_whitespace(segment_text));
    return !((span > 2.4 && visible < 3) || (span > 4.2 && visible < 5));
}

// Gives exactly one cue per segment, in the same order, and no cue starts before the previous one
// ends. The text is always the segment's own; only the times can come from the words.
std::vector<SubtitleSegment> align_to_words(const std::vector<WhisperSegment>& segments,
                                            const std::vector<WhisperWord>& words) {
    // Each word's match form once, not once per search attempt.
    std::vector<std::string> forms;
    forms.reserve(words.size());
    for (const WhisperWord& w : words)
        forms.push_back(normalize_for_match(trim_unicode_whitespace(w.word)));

    std::vector<SubtitleSegment> cues;
    cues.reserve(segments.size());
    std::size_t cursor = 0;
    double previous_end = 0.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const WhisperSegment& segment = segments[i];
        const std::string target = normalize_for_match(segment.text);
        std::optional<WordRange> range;
        // A segment that finds no words leaves the cursor where it was, so one unmatched line does
        // not use up the words of the lines after it.
        if (!target.empty() && cursor < words.size())
            range = find_words(target, forms, cursor);

        SubtitleSegment cue{0.0, 0.0, segment.text};
        if (range && word_timing_accepted(*range, words, segment.text)) {
            cue.start = std::fmax(previous_end, words[range->first].start);
            cue.end = std::fmax(cue.start + kMinimumCueLength, words[range->last].end);
        } else {
            // std::fmax and std::fmin return the other operand when one is not a number, so a
            // segment without a usable start begins at the previous end, and one without a usable
            // end gets the minimum length.
            cue.start = std::fmax(previous_end, segment.start);
            cue.end = std::fmax(cue.start + kMinimumCueLength, segment.end);
            // Words that were found but refused for timing still limit the end, as does the next
            // segment's start. A segment of 10 to 16 s whose last word ends at 12.5 s, with the
            // next segment at 13 s, ends at 12.5 s. The last segment is not limited this way.
            if (range && i + 1 < segments.size()) {
                for (const double bound : {words[range->last].end, segments[i + 1].start}) {
                    if (std::isfinite(bound))
                        cue.end =
                            std::fmin(cue.end, std::fmax(cue.start + kMinimumCueLength, bound));
                }
            }
        }
        // Moves on even when the word timing was refused: the words belong to this segment, and a
        // phrase repeated later must match its own later words.
        if (range)
            cursor = range->last + 1;
        previous_end = cue.end;
        cues.push_back(std::move(cue));
    }
    return cues;
}

// Word midpoints for the re-split pass. Words usually come in time order, and then the words
// inside a cue are one run found by binary search; otherwise every word is tested.
class WordMidpoints {
  public:
    // Keeps a reference to `words`, so the vector must outlive this object and stay unchanged
    // while it is in use.
    explicit WordMidpoints(const std::vector<WhisperWord>& words) : words_(words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const double mid = (words[i].start + words[i].end) / 2.0;
            if (!std::isnan(mid))  // never inside a cue
                ordered_.push_back({mid, i});
        }
        sorted_ = std::is_sorted(ordered_.begin(), ordered_.end(),
                                 [](const Entry& a, const Entry& b) { return a.mid < b.mid; });
    }

    // Copies of the words whose midpoint lies in [start, end), in input order.
    std::vector<WhisperWord> inside(double start, double end) const {
        std::vector<WhisperWord> selected;
        if (!sorted_) {
            for (const Entry& e : ordered_) {
                if (e.mid >= start && e.mid < end)
                    selected.push_back(words_[e.index]);
            }
            return selected;
        }
        // The half-open range gives a word on a shared border to one cue only: a midpoint of 5.0
        // belongs to the cue 5 to 8, not to 2 to 5. The negated test makes a start that is not a
        // number select nothing, just as the linear branch does.
        auto it = std::partition_point(ordered_.begin(), ordered_.end(),
                                       [&](const Entry& e) { return !(e.mid >= start); });
        for (; it != ordered_.end() && it->mid < end; ++it)
            selected.push_back(words_[it->index]);
        return selected;
    }

  private:
    struct Entry {
        double mid;
        std::size_t index;
    };
    const std::vector<WhisperWord>& words_;
    std::vector<Entry> ordered_;
    bool sorted_ = false;
};

// Any one bound is enough, and reaching it exactly is not: 58 characters stay whole, 59 do not.
// The word count applies to spaced text alone, where 13 short words are long even within the
// character limit.
bool is_long_cue(const SubtitleSegment& cue, std::string_view trimmed, bool spaced) {
    const CueLimits& limits = spaced ? kSpacedCue : kUnspacedCue;
    return count_visible_chars(trimmed) > limits.max_chars ||
           clamped_duration(cue.start, cue.end) > limits.max_duration ||
           (spaced && count_whitespace_separated_words(trimmed) > kMaxSpacedWords);
}

// The parts of a long cue, cut where its own words group; empty when it stays whole.
std::vector<SubtitleSegment> resplit_parts(const SubtitleSegment& cue, const WordMidpoints& mids) {
    const std::string_view trimmed = trim_unicode_whitespace(cue.text);
    if (trimmed.empty())
        return {};
    const bool spaced = infer_segment_language_profile(trimmed);
    if (!is_long_cue(cue, trimmed, spaced))
        return {};
    const std::vector<WhisperWord> selected = mids.inside(cue.start, cue.end);
    // One word cannot be divided, and a cue without words of its own has nothing to show where to
    // cut.
    if (selected.size() < 2)
        return {};
    const std::vector<SubtitleSegment> groups = segmentation::pre_segment_words(
        selected, spaced ? kSpacedCue.resplit : kUnspacedCue.resplit);
    if (groups.size() < 2)
        return {};

    std::vector<SubtitleSegment> parts;
    double cursor = cue.start;
    for (const SubtitleSegment& group : groups) {
        const std::string_view text = trim_unicode_whitespace(group.text);
        if (text.empty())
            continue;
        // Each part stays inside the cue and behind the part before it: in a cue of 10 to 14 s,
        // after a part ending at 12.0, a group of 11.8 to 13.0 becomes 12.0 to 13.0. The text
        // comes from the words here, not from the segment.
        SubtitleSegment part{std::fmax(std::fmax(cue.start, cursor), group.start),
                             std::fmin(cue.end, group.end), std::string(text)};
        // Clamping can leave nothing of a group. The minimum length keeps its text, even if the
        // end then passes the cue's own end; order_and_repair_timing later moves a following start
        // that overlaps.
        if (!(part.start < part.end))
            part.end = part.start + kMinimumCueLength;
        cursor = part.end;
        parts.push_back(std::move(part));
    }
    // Groups with blank text are skipped, so fewer than two parts can remain; the cue is then kept
    // as it was.
    return parts.size() < 2 ? std::vector<SubtitleSegment>{} : parts;
}

std::vector<SubtitleSegment> resplit_long_cues(std::vector<SubtitleSegment> cues,
                                               const std::vector<WhisperWord>& words) {
    const WordMidpoints mids(words);
    std::vector<SubtitleSegment> out;
    out.reserve(cues.size());
    for (SubtitleSegment& cue : cues) {
        std::vector<SubtitleSegment> parts = resplit_parts(cue, mids);
        if (parts.empty()) {
            out.push_back(std::move(cue));
        } else {
            std::move(parts.begin(), parts.end(), std::back_inserter(out));
        }
    }
    return out;
}

// Han ideographs with extensions A and B, hiragana, katakana and Hangul syllables. CJK punctuation
// such as U+3002 is outside these ranges, so it counts as visible but not as CJK.
bool is_cjk_like(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x3040 && c <= 0x309F) ||
           (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Characters that continue the line before them in unspaced text: closing marks and the
// sentence-final particles.
bool is_joining_char(char32_t c) {
    static constexpr std::u32string_view kJoining =
        U"!),.:;?]}\u3001\u3002\uFF01\uFF0C\uFF1A\uFF1B\uFF1F"
        U"\u4E86\u5417\u5427\u5462\u554A\u561B\u7740\u7684";  // 了吗吧呢啊嘛着的
    return kJoining.find(c) != std::u32string_view::npos;
}

// Spaced text joins only tiny or short ASCII fragments. Unspaced text also joins one whose first
// character is a lowercase ASCII letter, a digit or a joining mark, as these usually continue the
// line. Reading the first character needs a non-empty fragment, which the count above ensures.
bool fragment_qualifies(std::string_view fragment, bool spaced) {
    if (count_visible_chars(fragment) < kFragmentChars || is_ascii_fragment(fragment))
        return true;
    if (spaced)
        return false;
    const char32_t c = decode_char_at(fragment, 0).value;
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || is_joining_char(c);
}

std::size_t merged_char_limit(std::string_view previous, std::string_view fragment, bool spaced) {
    if (spaced)
        return kSpacedMergeChars;
    std::size_t visible = 0;
    std::size_t cjk = 0;
    const auto tally = [&](char32_t c) {
        if (is_unicode_whitespace(c))
            return;
        ++visible;
        cjk += is_cjk_like(c) ? 1 : 0;
    };
    for_each_char(previous, tally);
    for_each_char(fragment, tally);
    // CJK must be more than half of the visible characters: 11 of 20 gives the limit 46, while 10
    // of 20 gives 92.
    return visible > 0 && 2 * cjk > visible ? kCjkMergeChars : kOtherMergeChars;
}

// The merged text, or nothing when the fragment stays a cue of its own.
std::optional<std::string> try_merge(const SubtitleSegment& previous,
                                     const SubtitleSegment& fragment, std::string_view text) {
    // Joined without a separator only to judge the script and count visible characters; the text
    // that is returned is composed anew below.
    std::string joined = previous.text;
    joined.append(text);
    const bool spaced = infer_segment_language_profile(joined);
    const MergeRules& rules = spaced ? kSpacedMerge : kUnspacedMerge;
    const double gap = fragment.start - previous.end;
    // Written as a negated range so that a gap that is not a number refuses the merge. With the
    // previous line ending at 5.00, a fragment at 5.10 fits both scripts, one at 5.15 only
    // unspaced text.
    if (!(gap >= kMergeMinGap && gap <= rules.max_gap) || !fragment_qualifies(text, spaced))
        return std::nullopt;
    // Measured over the whole merged line, from the start of the previous one to the end of the
    // fragment.
    if (!(fragment.end - previous.start <= rules.max_duration))
        return std::nullopt;
    if (count_visible_chars(joined) > merged_char_limit(previous.text, text, spaced))
        return std::nullopt;
    // The joining rule is the one word grouping composes line texts with.
    const WhisperWord pair[] = {{0.0, 0.0, previous.text}, {0.0, 0.0, std::string(text)}};
    return segmentation::compose_segment_text(pair);
}

std::vector<SubtitleSegment> merge_fragments(std::vector<SubtitleSegment> cues) {
    std::stable_sort(cues.begin(), cues.end(), starts_before);
    std::vector<SubtitleSegment> out;
    out.reserve(cues.size());
    for (SubtitleSegment& cue : cues) {
        const std::string_view text = trim_unicode_whitespace(cue.text);
        if (text.empty())
            continue;
        // Compared with the last line kept, which may already have absorbed fragments. Several can
        // therefore join in turn, until the grown line meets the duration or character limit.
        if (!out.empty()) {
            SubtitleSegment& previous = out.back();
            if (std::optional<std::string> merged = try_merge(previous, cue, text)) {
                previous.text = std::move(*merged);
                // A fragment may end slightly before the line it joins; the line must not get
                // shorter by that.
                previous.end = std::fmax(previous.end, cue.end);
                continue;
            }
        }
        out.push_back(SubtitleSegment{cue.start, cue.end, std::string(text)});
    }
    return out;
}

// Repairing moves starts up to the previous end and so removes overlaps, which is why the first
// drop gets the cues before that. Splitting makes new cues, so repair and drop run once more after
// it.
std::vector<SubtitleSegment> final_cleanup(std::vector<SubtitleSegment> cues) {
    cues = drop_ultra_short_overlap_artifacts(std::move(cues));
    cues = order_and_repair_timing(std::move(cues));
    cues = drop_ultra_short_overlap_artifacts(std::move(cues));
    if (!cues.empty())
        cues = subtitle_refine::split_long_segments(std::move(cues));
    cues = order_and_repair_timing(std::move(cues));
    return drop_ultra_short_overlap_artifacts(std::move(cues));
}

}  // namespace

std::vector<SubtitleSegment> generate_segments_from_words_for_refine(
    const std::vector<WhisperWord>& words) {
    return subtitles::cues_as<SubtitleSegment>(segmentation::generate_segments_from_words(words));
}

std::vector<SubtitleSegment> build_origin_segments_for_output(
    const std::vector<WhisperSegment>& segments, const std::vector<WhisperWord>& words) {
    if (segments.empty()) {
        if (words.empty())
            return {};
        // Without segments there is nothing to align or merge. The timing is repaired before the
        // split, so that it works on ordered cues, and again after it for the cues it made.
        std::vector<SubtitleSegment> cues =
            segmentation::pre_segment_words(words, segmentation::kRunSegmentLimits);
        cues = order_and_repair_timing(std::move(cues));
        cues = subtitle_refine::split_long_segments(std::move(cues));
        return order_and_repair_timing(std::move(cues));
    }

    std::vector<SubtitleSegment> cues;
    if (words.empty()) {
        cues = subtitles::cues_as<SubtitleSegment>(std::span<const WhisperSegment>(segments));
    } else {
        cues = align_to_words(segments, words);
        // Has to run before the re-split: here cue and segment still correspond one to one, and
        // cutting a cue ends that.
        cues = restore_origin_timing_for_duration_outliers(std::move(cues), segments);
        cues = resplit_long_cues(std::move(cues), words);
    }
    cues = merge_fragments(std::move(cues));
    return final_cleanup(std::move(cues));
}

// Blank text counts as a fragment. Otherwise at most six visible characters from this ASCII set
// qualify: "sample" does, "example" has seven, and "to be" fails because an inner space is not in
// the set.
bool is_ascii_fragment(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty())
        return true;
    if (count_visible_chars(trimmed) >= 7)
        return false;
    return std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '"' || c == '\'' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' ||
               c == '_';
    });
}

void sort_lines_by_start(std::vector<SubtitleSegment>& lines) {
    std::stable_sort(lines.begin(), lines.end(), starts_before);
}

// Leaves cues in start order, without overlap and each with a positive length. From 1 to 3 s and 2
// to 2.5 s, the second is moved to start at 3 s and, as its end now lies before that, ends
// kMinimumCueLength later. Starts below zero are raised to zero.
std::vector<SubtitleSegment> order_and_repair_timing(std::vector<SubtitleSegment> cues) {
    sort_lines_by_start(cues);
    double previous_end = 0.0;
    for (SubtitleSegment& cue : cues) {
        // A start that is not a number takes the previous end, like one below it.
        if (std::isnan(cue.start) || cue.start < previous_end)
            cue.start = previous_end;
        // The negated test also catches an end that is not a number, so `previous_end` stays
        // usable for the next cue.
        if (!(cue.end > cue.start))
            cue.end = cue.start + kMinimumCueLength;
        previous_end = cue.end;
    }
    return cues;
}

}  // namespace tarnwick::commands::ai_subtitles
