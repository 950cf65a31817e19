/*
 * Parses directive lists such as "error,tarnwick=debug" and asks the resulting filter whether a
 * level and target pass. Malformed lists must be refused as a whole, and accepted ones are checked
 * through a table of single questions. The last test covers the summary value that tells how
 * verbose a filter can get for any target.
 */
#include "logger/filter.h"

#include <gtest/gtest.h>

namespace tarnwick::logger {
namespace TARNWICK_UNITY_ID {

TEST(LogFilter, RejectsMalformedDirectiveLists) {
    // One bad part spoils the list: "info,x[y]" fails although "info" alone is valid. The others
    // include unknown levels, a missing target, a space inside a target and a second equals sign.
    for (const char* text : {"", " , ,", "info=verbose", "a=loud", "=info", "a b=info", "info,x[y]",
                             "tarnwick_lib::http=", "a=info=warn"}) {
        EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
    }
}

TEST(LogFilter, MatchesLevelsAndTargets) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool expected;
    };
    // `data()` is read as a C string here, so kDefaultDirectives has to end in a null character.
    const Case cases[] = {
        // The default: info overall, our HTTP layer from warn up.
        {kDefaultDirectives.data(), Level::Info, "tarnwick_lib::database", true},
        {kDefaultDirectives.data(), Level::Debug, "tarnwick_lib::database", false},
        {kDefaultDirectives.data(), Level::Info, "tarnwick_lib::http", false},
        {kDefaultDirectives.data(), Level::Warn, "tarnwick_lib::http", true},
        {kDefaultDirectives.data(), Level::Info, "tarnwick_lib::http::pool", false},
        // A prefix covers whole module names only.
        {kDefaultDirectives.data(), Level::Info, "tarnwick_lib::https", true},
        {"error,tarnwick=debug", Level::Debug, "tarnwick", true},
        {"error,tarnwick=debug", Level::Debug, "tarnwick::menu", true},
        {"error,tarnwick=debug", Level::Debug, "tarnwick_lib::database", false},
        // The longest matching target wins, in either order of writing.
        {"a=error,a::b=trace", Level::Trace, "a::b::c", true},
        {"a::b=trace,a=error", Level::Warn, "a::x", false},
        // Of two directives for the same target, the later wins.
        {"a=trace,a=error", Level::Warn, "a", false},
        // Without a bare level, unmatched targets are off.
        {"tarnwick_lib::database=debug", Level::Error, "tarnwick", false},
        {"tarnwick_lib::database", Level::Trace, "tarnwick_lib::database", true},
        {"OFF", Level::Error, "tarnwick", false},
        {" Warn , a = TRACE ", Level::Trace, "a", true},
        {" Warn , a = TRACE ", Level::Info, "b", false},
    };
    for (const Case& c : cases) {
        const auto filter = Filter::parse(c.directives);
        // Stops the test at a list that does not parse, since the next line dereferences the
        // filter.
        ASSERT_TRUE(filter) << c.directives;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.expected)
            << c.directives << " / " << level_name(c.level) << " / " << c.target;
    }
}

TEST(LogFilter, MostVerboseCoversEveryDirective) {
    EXPECT_EQ(Filter::default_filter().most_verbose(), static_cast<int>(Level::Info));
    // The bare level is warn, but target "a" admits debug, so debug is the answer for the whole
    // filter.
    EXPECT_EQ(Filter::parse("warn,a=debug")->most_verbose(), static_cast<int>(Level::Debug));
    // "off" must lie beyond Error, so that even an error does not reach the threshold.
    EXPECT_GT(Filter::parse("off")->most_verbose(), static_cast<int>(Level::Error));
}

}  // namespace
}  // namespace tarnwick::logger
