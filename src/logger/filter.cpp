/*
 * Turns a directive list into thresholds and tests records against them. Parsing splits the list
 * at commas, keeps bare levels as one global threshold and the rest as per-target directives, then
 * sorts these and works out the lowest threshold of all. The test relies on both results: the
 * lowest threshold rejects early, and the sort order lets the first covering directive decide.
 * Smaller level numbers are more verbose throughout.
 */
#include "logger/filter.h"
#include "utils/ascii_text.h"

#include <algorithm>

namespace tarnwick::logger {

namespace {

// Must stay equal to Filter::kOff, which expresses the same threshold for a filter that has no
// global level.
constexpr int kOffThreshold = static_cast<int>(Level::Error) + 1;  // passes nothing

// Only `a` is folded to lower case, so `b` must already be lower case, as the names in kLevels
// are. Letters outside ASCII are compared as they stand.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

std::optional<int> parse_threshold(std::string_view text) {
    static constexpr std::pair<std::string_view, int> kLevels[] = {
        {"trace", static_cast<int>(Level::Trace)}, {"debug", static_cast<int>(Level::Debug)},
        {"info", static_cast<int>(Level::Info)},   {"warn", static_cast<int>(Level::Warn)},
        {"error", static_cast<int>(Level::Error)}, {"off", kOffThreshold},
    };
    for (const auto& [name, threshold] : kLevels) {
        if (iequals(text, name))
            return threshold;
    }
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty())
        return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// "a::b" is covered by "a" and by "a::b", not by "a::" or "a:".
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target))
        return false;
    const std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    bool any = false;
    std::size_t pos = 0;
    // The "<=" allows a last pass at the very end, where the entry is empty and skipped. For
    // "info,a=warn" the entries end at 4 and 11; pos then becomes 12, past the size of 11, and the
    // loop stops.
    while (pos <= directives.size()) {
        const std::size_t comma = std::min(directives.find(',', pos), directives.size());
        const std::string_view entry = utils::trim_ascii_space(directives.substr(pos, comma - pos));
        pos = comma + 1;
        if (entry.empty())
            continue;
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // Levels are tried before targets, so a bare "debug" is always the global level and
            // cannot name a module. A later bare level overwrites an earlier one.
            if (const auto threshold = parse_threshold(entry)) {
                filter.global_ = *threshold;
            } else if (valid_target(entry)) {
                filter.directives_.push_back({std::string(entry), static_cast<int>(Level::Trace)});
            } else {
                return std::nullopt;
            }
        } else {
            const std::string_view target = utils::trim_ascii_space(entry.substr(0, eq));
            // With nothing after "=" this parses an empty text, which names no level, so "a="
            // makes the whole list fail instead of being skipped.
            const auto threshold = parse_threshold(utils::trim_ascii_space(entry.substr(eq + 1)));
            if (!valid_target(target) || !threshold)
                return std::nullopt;
            filter.directives_.push_back({std::string(target), *threshold});
        }
        any = true;
    }
    if (!any)
        return std::nullopt;

    // Longest target first. Reversing before the stable sort puts the later of two
    // directives for the same target first, so the later one wins.
    std::reverse(filter.directives_.begin(), filter.directives_.end());
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // The minimum is taken over the global level and each directive: "warn,a=debug" gives debug,
    // so a trace record can be turned away without looking at its target.
    filter.most_verbose_ = filter.global_;
    for (const Directive& d : filter.directives_) {
        filter.most_verbose_ = std::min(filter.most_verbose_, d.threshold);
    }
    return filter;
}

Filter Filter::default_filter() {
    // The result is dereferenced unchecked, so kDefaultDirectives must remain a list that parse
    // accepts.
    return *parse(kDefaultDirectives);
}

bool Filter::enabled(Level level, std::string_view target) const {
    const int lvl = static_cast<int>(level);
    if (lvl < most_verbose_)
        return false;
    // The first match is the longest and settles the matter, even when the global level would say
    // otherwise: under "info,a=warn" an info record for "a::b" is refused.
    for (const Directive& d : directives_) {
        if (covers(d.target, target))
            return lvl >= d.threshold;
    }
    return lvl >= global_;
}

}  // namespace tarnwick::logger
