#pragma once

// Reading a command's arguments out of the JSON argument object of an invocation.
//
// A command declares its arguments as a list of specs (text("taskId"), optional_boolean("force"),
// record("req", read_create_request), ...). The dispatcher reads them in the declared order
// before the command runs; the first one that fails rejects the invocation with a bare text that
// names the key and the command, e.g.
//   invalid args `name` for command `greet`: missing required key
// Keys are matched exactly; a key the command reads that appears twice is refused. An optional
// argument that is absent or null is passed as no value. Values are read with the strict JSON
// rules of utils/strict_json.h, records by their own readers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::main {

class CommandContext;
class Channel;

// The argument object of one invocation, as a command's arguments are read from it.
class ArgSource {
  public:
    ArgSource(std::string_view command, const utils::JsonNode& args)
        : command_(command), args_(args) {}

    std::string_view command() const { return command_; }

    // The value under `key`, or nullptr when the key is absent. Fails when the arguments are not
    // a JSON object at all, since then no key can be read, and when the key is given twice.
    Result<const utils::JsonNode*> lookup(std::string_view key) const;

    // "invalid args `key` for command `command`: why"
    std::string error(std::string_view key, std::string_view why) const;

  private:
    std::string_view command_;
    const utils::JsonNode& args_;
};

// Reads one present, non-null value. Failures carry only the reason; the caller adds key and
// command.
template <typename T>
using ValueReader =
    std::function<Result<T>(const utils::JsonNode& value, const CommandContext& ctx)>;

// An argument the command cannot run without.
template <typename T>
struct RequiredArg {
    using value_type = T;
    std::string key;
    ValueReader<T> read;
};

// An argument that may be absent or null; the command receives std::optional<T>.
template <typename T>
struct OptionalArg {
    using value_type = std::optional<T>;
    std::string key;
    ValueReader<T> read;
};

Result<std::shared_ptr<Channel>> read_channel_value(const utils::JsonNode& v,
                                                    const CommandContext& ctx);

template <typename T>
Result<T> read_arg(const ArgSource& src, const RequiredArg<T>& arg, const CommandContext& ctx) {
    auto found = src.lookup(arg.key);
    if (!found)
        return fail(src.error(arg.key, found.error().text()));
    if (*found == nullptr)
        return fail(src.error(arg.key, "missing required key"));
    Result<T> value = arg.read(**found, ctx);
    if (!value)
        return fail(src.error(arg.key, value.error().text()));
    return value;
}

template <typename T>
Result<std::optional<T>> read_arg(const ArgSource& src, const OptionalArg<T>& arg,
                                  const CommandContext& ctx) {
    auto found = src.lookup(arg.key);
    if (!found)
        return fail(src.error(arg.key, found.error().text()));
    if (*found == nullptr || (*found)->is_null())
        return std::optional<T>();
    Result<T> value = arg.read(**found, ctx);
    if (!value)
        return fail(src.error(arg.key, value.error().text()));
    return std::optional<T>(std::move(*value));
}

namespace detail {
template <typename T>
ValueReader<T> plain(Result<T> (*reader)(const utils::JsonNode&)) {
    return [reader](const utils::JsonNode& v, const CommandContext&) { return reader(v); };
}
}  // namespace detail

// A JSON string.
inline RequiredArg<std::string> text(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::text)};
}
inline OptionalArg<std::string> optional_text(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::text)};
}

// A JSON boolean.
inline RequiredArg<bool> boolean(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::boolean)};
}
inline OptionalArg<bool> optional_boolean(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::boolean)};
}

// Any JSON number.
inline RequiredArg<double> number(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::f64)};
}
inline OptionalArg<double> optional_number(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::f64)};
}

// A JSON integer that fits in a signed 64-bit value (1.0 is not an integer).
inline RequiredArg<std::int64_t> integer(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::i64)};
}
inline OptionalArg<std::int64_t> optional_integer(std::string key) {
    return {std::move(key), detail::plain(&utils::json_value::i64)};
}

// Any JSON value, null included, as it came; only absence is refused.
RequiredArg<utils::JsonNode> any_value(std::string key);

// A record read by its own reader: `reader(const utils::JsonNode&) -> Result<T>` (see
// utils::RecordReader). The reader decides which fields may be missing; its error text becomes
// the reason of the rejection.
template <typename F>
auto record(std::string key, F reader) {
    using R = std::invoke_result_t<F&, const utils::JsonNode&>;
    using T = typename R::value_type;
    return RequiredArg<T>{std::move(key), [reader](const utils::JsonNode& v,
                                                   const CommandContext&) { return reader(v); }};
}
template <typename F>
auto optional_record(std::string key, F reader) {
    using R = std::invoke_result_t<F&, const utils::JsonNode&>;
    using T = typename R::value_type;
    return OptionalArg<T>{std::move(key), [reader](const utils::JsonNode& v,
                                                   const CommandContext&) { return reader(v); }};
}

// A channel the page opened for this call (its numeric id); messages sent on it reach the page.
inline RequiredArg<std::shared_ptr<Channel>> channel(std::string key) {
    return {std::move(key), &read_channel_value};
}

}  // namespace tarnwick::main
