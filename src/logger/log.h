#pragma once

// The logging calls every part of the back end uses. A record is a level, a target (the
// logging module's name, e.g. "tarnwick_lib::database"), a message and named fields.
// What happens to a record afterwards (filter, file, console, window) is the pipeline's
// business (logger/logger.h).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::logger {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A value logged through its display form: written as it is, without quotes.
struct Display {
    std::string text;
};

// A field value: text is written in double quotes; numbers and booleans bare.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, Display>;

struct Field {
    std::string key;
    Value value;

    Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, Display v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, bool v) : key(std::move(k)), value(v) {}
    template <std::signed_integral I>
        requires(!std::same_as<I, bool>)
    Field(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral U>
        requires(!std::same_as<U, bool>)
    Field(std::string k, U v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
    template <std::floating_point F>
    Field(std::string k, F v) : key(std::move(k)), value(static_cast<double>(v)) {}
};

// True when a record of this level and target would pass the installed filter.
bool enabled(Level level, std::string_view target);

// Sends one record through the installed pipeline; a no-op before it is installed.
// Never blocks on the disk and never throws.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    log(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    log(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    log(Level::Error, target, message, fields);
}

// Targets of the back end's modules.
namespace targets {
inline constexpr std::string_view kApp = "tarnwick";
inline constexpr std::string_view kLogger = "tarnwick_lib::logger";
inline constexpr std::string_view kDatabase = "tarnwick_lib::database";
inline constexpr std::string_view kAiSubtitles = "tarnwick_lib::commands::ai_subtitles";
// Our HTTP client layer; quietened to warn by the default filter.
inline constexpr std::string_view kHttp = "tarnwick_lib::http";
}  // namespace targets

}  // namespace tarnwick::logger
