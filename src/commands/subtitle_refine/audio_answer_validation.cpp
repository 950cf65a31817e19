#include "commands/subtitle_refine/audio_answer_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/lower_case.h"
#include "language_utils/char_classes.h"
#include "logger/log.h"
#include "utils/lenient_json.h"
#include "utils/number_text.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

using language_utils::decode_char_at;
using language_utils::is_unicode_whitespace;
using language_utils::trim_unicode_whitespace;
using utils::JsonNode;

using Elements = std::vector<JsonNode>;

// The whole text as one JSON array of any values.
Result<Elements> read_array(std::string_view text) {
    auto node = utils::parse_json_node(text);
    if (!node)
        return std::unexpected(std::move(node.error()));
    if (node->kind() != JsonNode::Kind::Array)
        return fail(fmt::format("invalid type: {}, expected a sequence", node->describe()));
    return std::move(node->as_array());
}

Result<Elements> read_answer(std::string_view cleaned) {
    auto strict = read_array(cleaned);
    if (strict)
        return strict;
    const std::string& first_error = strict.error().message;
    logger::warn(kLogTarget,
                 fmt::format("[Sub:Refine] JSON parse failed, attempting repair: {}", first_error));

    auto repaired = utils::repair_lenient_json(cleaned);
    if (repaired) {
        logger::info(kLogTarget, "[Sub:Refine] JSON repair succeeded, parsing repaired JSON");
        auto again = read_array(*repaired);
        if (!again) {
            // Stored with the subtask: the reader's fault, never the answer's text.
            return fail("Failed to parse even after repair: the answer is not a JSON array",
                        ErrorKind::bad_answer);
        }
        return again;
    }
    logger::warn(kLogTarget, fmt::format("[Sub:Refine] JSON repair failed: {}, trying partial "
                                         "extraction",
                                         repaired.error().message));

    Elements items = extract_complete_objects(cleaned);
    if (items.empty()) {
        return fail("Failed to parse refinement response: the answer holds no readable cue",
                    ErrorKind::bad_answer);
    }
    logger::info(kLogTarget,
                 fmt::format("[Sub:Refine] Extracted {} items from partial JSON", items.size()));
    return items;
}

std::optional<double> number_member(const JsonNode& element, std::string_view key) {
    const JsonNode* node = element.find(key);  // null for a non-object element
    if (node == nullptr)
        return std::nullopt;
    switch (node->kind()) {
        case JsonNode::Kind::Integer:
            return static_cast<double>(node->as_integer());
        case JsonNode::Kind::Unsigned:
            return static_cast<double>(node->as_unsigned());
        case JsonNode::Kind::Float:
            return node->as_float();
        default:
            return std::nullopt;
    }
}

// Other members, "speaker" among them, are not carried: the cue has no place for them.
Result<std::vector<SubtitleSegment>> cues_from(const Elements& elements) {
    std::vector<SubtitleSegment> cues;
    cues.reserve(elements.size());
    for (const JsonNode& element : elements) {
        const std::optional<double> start = number_member(element, "start");
        if (!start)
            return fail("Missing or invalid 'start' field");
        const std::optional<double> end = number_member(element, "end");
        if (!end)
            return fail("Missing or invalid 'end' field");
        const JsonNode* text = element.find("text");
        if (text == nullptr || !text->is_string())
            return fail("Missing or invalid 'text' field");
        cues.push_back(SubtitleSegment{*start, *end, text->as_string()});
    }
    return cues;
}

// By start, a start that is not a number last: a total order even for the NaN times that
// splitting an infinite span produces.
bool starts_before(const SubtitleSegment& a, const SubtitleSegment& b) {
    if (std::isnan(a.start))
        return false;
    return std::isnan(b.start) || a.start < b.start;
}

void order_by_start(std::vector<SubtitleSegment>& cues) {
    if (!std::is_sorted(cues.begin(), cues.end(), starts_before))
        std::stable_sort(cues.begin(), cues.end(), starts_before);
}

std::string percent(double recall) {
    return fmt::format("{:.1f}", recall * 100.0);
}

// Cues timed from the chunk's own audio file (which starts at 0) or from anywhere else than
// the first pass's span would land on another part of the media.
std::optional<std::string> outside_span(const std::vector<SubtitleSegment>& refined,
                                        std::span<const SubtitleSegment> first_pass) {
    if (first_pass.empty())
        return std::nullopt;
    double from = first_pass.front().start;
    double to = first_pass.front().end;
    for (const SubtitleSegment& cue : first_pass) {
        from = std::min(from, cue.start);
        to = std::max(to, cue.end);
    }
    for (const SubtitleSegment& cue : refined) {
        if (cue.start < from - kSpanSlackSecs || cue.end > to + kSpanSlackSecs)
            return std::string("Cues outside the chunk's time range");
    }
    return std::nullopt;
}

std::optional<std::string> rejection(const std::vector<SubtitleSegment>& refined, double recall) {
    if (recall < kRecallThreshold) {
        return fmt::format("Content recall too low: {}% < {}%", percent(recall),
                           percent(kRecallThreshold));
    }
    for (const SubtitleSegment& cue : refined) {
        if (trim_unicode_whitespace(cue.text).empty())
            return std::string("Output contains empty segments");
    }
    for (const SubtitleSegment& cue : refined) {
        if (!(cue.start < cue.end)) {
            return fmt::format("Invalid timestamp: end ({}) <= start ({})",
                               utils::plain_number_text(cue.end),
                               utils::plain_number_text(cue.start));
        }
    }
    return std::nullopt;
}

std::vector<SubtitleSegment> first_pass_split(std::span<const SubtitleSegment> first_pass,
                                              std::string_view reason, std::string* rejection) {
    logger::warn(kLogTarget, fmt::format("[Sub:Refine] Validation failed: {}. Using original "
                                         "with split.",
                                         reason));
    if (rejection != nullptr)
        *rejection = std::string(reason);
    return split_long_segments(std::vector<SubtitleSegment>(first_pass.begin(), first_pass.end()));
}

// Calls emit for every normalised character of the cues' joined texts: white space
// dropped, the rest lower-cased.
template <typename Emit>
void for_each_normalised(std::span<const SubtitleSegment> cues, Emit emit) {
    for (const SubtitleSegment& cue : cues) {
        const std::string_view text = cue.text;
        std::size_t offset = 0;
        while (offset < text.size()) {
            const auto c = decode_char_at(text, offset);
            offset += c.length;
            if (!is_unicode_whitespace(c.value))
                emit_lower(c.value, emit);
        }
    }
}

// How often each character occurs: ASCII in a table, the rest in a map.
class CharCounts {
  public:
    void add(char32_t c) { ++(c < 0x80 ? ascii_[c] : other_[c]); }

    // Uses up one occurrence of c; false when none is left.
    bool take(char32_t c) {
        std::int64_t* left = nullptr;
        if (c < 0x80) {
            left = &ascii_[c];
        } else if (auto it = other_.find(c); it != other_.end()) {
            left = &it->second;
        }
        if (left == nullptr || *left == 0)
            return false;
        --*left;
        return true;
    }

  private:
    std::array<std::int64_t, 0x80> ascii_{};
    std::unordered_map<char32_t, std::int64_t> other_;
};

}  // namespace

std::vector<JsonNode> extract_complete_objects(std::string_view cleaned) {
    std::vector<JsonNode> items;
    const std::size_t open = cleaned.find('[');
    if (open == std::string_view::npos)
        return items;
    // Only ASCII bytes matter here and UTF-8 never hides one inside a longer character, so
    // walking bytes is walking characters.
    bool in_string = false;
    bool escaped = false;
    long depth = 0;
    std::size_t object_start = std::string_view::npos;  // none remembered
    for (std::size_t i = open; i < cleaned.size(); ++i) {
        const char c = cleaned[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
        } else if (c == '\\') {
            escaped = in_string;
        } else if (in_string) {
            continue;
        } else if (c == '{') {
            if (depth == 0)
                object_start = i;
            ++depth;
        } else if (c == '}') {
            --depth;
            if (depth == 0 && object_start != std::string_view::npos) {
                auto item =
                    utils::parse_json_node(cleaned.substr(object_start, i - object_start + 1));
                if (item)
                    items.push_back(std::move(*item));
                object_start = std::string_view::npos;
            }
        }
    }
    return items;
}

double content_recall(std::span<const SubtitleSegment> refined,
                      std::span<const SubtitleSegment> first_pass) {
    CharCounts remaining;
    std::int64_t total = 0;
    for_each_normalised(first_pass, [&](char32_t c) {
        remaining.add(c);
        ++total;
    });
    if (total == 0)
        return 1.0;

    // Each refined character uses up one occurrence of itself in the first pass, while any
    // are left: the sum over characters of the smaller of the two counts.
    std::int64_t matched = 0;
    for_each_normalised(refined, [&](char32_t c) {
        if (remaining.take(c))
            ++matched;
    });
    return static_cast<double>(matched) / static_cast<double>(total);
}

Result<std::vector<SubtitleSegment>> parse_refinement_response(
    std::string_view answer, std::span<const SubtitleSegment> first_pass, std::string* rejected,
    CueChecks checks) {
    const std::string cleaned = cleanup_json_trailing_commas(answer);
    auto elements = read_answer(cleaned);
    if (!elements)
        return std::unexpected(std::move(elements.error()));

    // An empty answer falls back like every other: to the first pass, split.
    if (elements->empty())
        return first_pass_split(first_pass, "Refinement returned no cues", rejected);

    auto cues = cues_from(*elements);
    if (!cues)
        return first_pass_split(first_pass, cues.error().message, rejected);

    // Held to the words, a long cue is split at its words once it is held: split here by its
    // characters, each piece would be held to the words of times guessed for it.
    std::vector<SubtitleSegment> refined = checks == CueChecks::whole_answer
                                               ? split_long_segments(std::move(*cues))
                                               : std::move(*cues);
    order_by_start(refined);
    if (const auto reason = outside_span(refined, first_pass))
        return first_pass_split(first_pass, *reason, rejected);
    const double recall = content_recall(refined, first_pass);
    if (checks == CueChecks::whole_answer) {
        if (const auto reason = rejection(refined, recall))
            return first_pass_split(first_pass, *reason, rejected);
    }

    logger::debug(kLogTarget,
                  fmt::format("[Sub:Refine] Validation passed: {} segments, {}% content recall",
                              refined.size(), percent(recall)));
    return refined;
}

}  // namespace tarnwick::commands::subtitle_refine
