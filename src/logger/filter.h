#pragma once

// Which records the pipeline lets through. A filter is a comma-separated directive list
// such as "info,tarnwick_lib::http=warn": a bare level applies to every target, and
// "target=level" to that target and the modules below it ("tarnwick_lib" covers
// "tarnwick_lib::database" but not "tarnwick_library"). The longest matching target wins;
// a record no directive matches is off.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.h"

namespace tarnwick::logger {

// The environment variable that holds the filter directives.
inline constexpr std::string_view kFilterEnvVar = "TARNWICK_LOG";
// Info overall; our HTTP layer only from warn up.
inline constexpr std::string_view kDefaultDirectives = "info,tarnwick_lib::http=warn";

// Upper-case level name: TRACE, DEBUG, INFO, WARN or ERROR.
std::string_view level_name(Level level);

class Filter {
  public:
    // Parses a directive list. Levels are trace, debug, info, warn, error and off, in any
    // letter case; a bare target means trace for it. Empty entries are skipped; nullopt
    // when an entry is malformed or nothing is left.
    static std::optional<Filter> parse(std::string_view directives);
    static Filter default_filter();

    bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive lets through (Error + 1 when all are off), so
    // callers can reject most filtered records without matching targets.
    int most_verbose() const { return most_verbose_; }

  private:
    // Verbosity threshold: records whose level is at least this pass; kOff passes nothing.
    static constexpr int kOff = static_cast<int>(Level::Error) + 1;

    struct Directive {
        std::string target;  // empty for a bare level
        int threshold;
    };

    Filter() = default;

    std::vector<Directive> directives_;  // sorted by target length, longest first
    int global_ = kOff;
    int most_verbose_ = kOff;
};

}  // namespace tarnwick::logger
