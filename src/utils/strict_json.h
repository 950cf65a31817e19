#pragma once

// Strict reading of JSON records.
//
// Every record the back end takes from the outside (command arguments, stored JSON columns) is
// read by the same rules: keys match exactly, unknown keys are skipped whatever they hold, a
// known key given twice fails, a value of the wrong JSON type fails, integers take only JSON
// integers within their range (1.0 and 1e3 are not integers), null means absent only where a
// field is optional, and a failure anywhere fails the whole record.
//
// nlohmann's own parser keeps the last of two equal keys, so text is first parsed into a
// `JsonNode`, which keeps every member in order (duplicates included) and tells integers from
// fractions. Record readers then go over a node with a `RecordReader`.
//
// Records are read from JSON objects only; the array form (field values in declaration order)
// is refused as a wrong type, since nothing writes or sends it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::utils {

// A parsed JSON value that keeps object members in document order, duplicates included.
// Non-negative integers are always `Unsigned`; `Integer` holds only negative ones.
class JsonNode {
  public:
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Integer,
        Unsigned,
        Float,
        String,
        Array,
        Object
    };
    using Array = std::vector<JsonNode>;
    using Member = std::pair<std::string, JsonNode>;
    using Object = std::vector<Member>;

    JsonNode() = default;
    explicit JsonNode(bool b) : v_(b) {}
    explicit JsonNode(std::int64_t i);
    explicit JsonNode(std::uint64_t u) : v_(u) {}
    explicit JsonNode(double d) : v_(d) {}
    explicit JsonNode(std::string s) : v_(std::move(s)) {}
    explicit JsonNode(Array a) : v_(std::move(a)) {}
    explicit JsonNode(Object o) : v_(std::move(o)) {}

    // From an in-memory nlohmann value (which cannot hold duplicate keys).
    static JsonNode from(const Json& value);
    static JsonNode from(const OrderedJson& value);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_string() const { return kind() == Kind::String; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_integer() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // First member of an object with this key; nullptr when absent or not an object.
    const JsonNode* find(std::string_view key) const;

    // Back to an nlohmann value; of duplicate keys the first one is kept.
    OrderedJson to_ordered_json() const;

    // How the value is named in type errors: `null`, `integer \`3\``, `string "x"`, `map`, ...
    std::string describe() const;

  private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
                 Object>
        v_;
};

// Deepest nesting of arrays and objects the parser accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one complete JSON text (surrounding white space allowed, nothing else after it).
Result<JsonNode> parse_json_node(std::string_view text);

// The names of an enumeration's values in declaration order; a value is its position.
struct EnumNames {
    std::string_view expected;  // how a type error names it, e.g. "enum SourceType"
    std::span<const std::string_view> names;
};

// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);

// Position of `text` among the names, compared byte for byte.
Result<std::size_t> enum_index_from_text(std::string_view text, const EnumNames& names);
// The same for a node, which must be a string.
Result<std::size_t> enum_index_from_json(const JsonNode& node, const EnumNames& names);

// Typed conversions of one value. Their errors say what was found and what was expected,
// without naming a field; `RecordReader` adds the field and the record.
namespace json_value {
Result<std::string> text(const JsonNode& node);
Result<bool> boolean(const JsonNode& node);
Result<std::uint64_t> u64(const JsonNode& node);
Result<std::uint32_t> u32(const JsonNode& node);
Result<std::uint8_t> u8(const JsonNode& node);
Result<std::int64_t> i64(const JsonNode& node);
Result<std::int32_t> i32(const JsonNode& node);
// Any JSON number; integers are widened.
Result<double> f64(const JsonNode& node);
}  // namespace json_value

// A nested record's reader as a list-element conversion: its own errors are complete, and a
// non-object element is reported with the expected record.
template <typename Read>
auto record_element(std::string_view expected, Read read) {
    return [expected, read](const JsonNode& node) -> decltype(read(node)) {
        if (!node.is_object()) {
            return fail("invalid type: " + node.describe() + ", expected " + std::string(expected));
        }
        return read(node);
    };
}

// Reads the fields of one JSON object as one record. The reader remembers the first failure;
// once one happened every later call does nothing, so a record reader reads its fields one
// after the other and checks `ok()` once at the end.
//
// Field forms:
//   required:  a missing key fails ("missing field"), null fails as a wrong type;
//   defaulted: a missing key leaves the output as the caller set it, null fails;
//   optional:  a missing key or null gives std::nullopt.
class RecordReader {
  public:
    static constexpr std::size_t kMaxFields = 24;

    // `record` names the record in errors ("struct BurnInOptions"); `fields` are the keys the
    // record knows (string literals, at most kMaxFields). Fails at once when the node is not an
    // object or a known key repeats.
    RecordReader(const JsonNode& node, std::string_view record,
                 std::initializer_list<std::string_view> fields);

    bool ok() const { return !error_.has_value(); }
    const Error& error() const { return *error_; }
    std::unexpected<Error> failure() const { return std::unexpected<Error>(*error_); }

    // The value under a known key; nullptr when the key is missing.
    const JsonNode* get(std::string_view key) const;

    // Records the first failure; a failure from a nested record is taken over unchanged.
    void fail(std::string text);
    void fail_at(std::string_view key, std::string problem);

    // One field read through a typed conversion (json_value::*, or a lambda of the same shape).
    template <typename T, typename Convert>
    void required(std::string_view key, T& out, Convert convert) {
        const JsonNode* node = lookup(key);
        if (node == nullptr) {
            if (ok())
                missing(key);
            return;
        }
        assign(key, *node, out, convert);
    }

    template <typename T, typename Convert>
    void defaulted(std::string_view key, T& out, Convert convert) {
        if (const JsonNode* node = lookup(key))
            assign(key, *node, out, convert);
    }

    template <typename T, typename Convert>
    void optional(std::string_view key, std::optional<T>& out, Convert convert) {
        const JsonNode* node = lookup(key);
        if (node == nullptr || node->is_null()) {
            out.reset();
            return;
        }
        T value{};
        assign(key, *node, value, convert);
        if (ok())
            out = std::move(value);
    }

    // An enumeration stored as one of its names.
    template <typename E>
    void required_enum(std::string_view key, E& out, const EnumNames& names) {
        required(key, out, enum_converter<E>(names));
    }
    template <typename E>
    void defaulted_enum(std::string_view key, E& out, const EnumNames& names) {
        defaulted(key, out, enum_converter<E>(names));
    }
    template <typename E>
    void optional_enum(std::string_view key, std::optional<E>& out, const EnumNames& names) {
        optional(key, out, enum_converter<E>(names));
    }

    // Lists of plain values: a JSON array whose elements go through `convert`; a failing
    // element is reported with its position ("`key[2]`").
    template <typename T, typename Convert>
    void required_list(std::string_view key, std::vector<T>& out, Convert convert) {
        const JsonNode* node = lookup(key);
        if (node == nullptr) {
            if (ok())
                missing(key);
            return;
        }
        read_list(key, *node, out, convert, false);
    }
    template <typename T, typename Convert>
    void defaulted_list(std::string_view key, std::vector<T>& out, Convert convert) {
        if (const JsonNode* node = lookup(key))
            read_list(key, *node, out, convert, false);
    }

    // Lists of nested records, each read by `read` (`Result<T>(const JsonNode&)`); the nested
    // reader's errors are passed on as they are.
    template <typename T, typename Read>
    void required_record_list(std::string_view key, std::vector<T>& out, std::string_view expected,
                              Read read) {
        const JsonNode* node = lookup(key);
        if (node == nullptr) {
            if (ok())
                missing(key);
            return;
        }
        auto convert = record_element(expected, read);
        read_list(key, *node, out, convert, true);
    }
    template <typename T, typename Read>
    void optional_record_list(std::string_view key, std::optional<std::vector<T>>& out,
                              std::string_view expected, Read read) {
        const JsonNode* node = lookup(key);
        if (node == nullptr || node->is_null()) {
            out.reset();
            return;
        }
        std::vector<T> values;
        auto convert = record_element(expected, read);
        read_list(key, *node, values, convert, true);
        if (ok())
            out = std::move(values);
    }

    // A nested record read by its own reader (`Result<T>(const JsonNode&)`), whose errors name
    // the nested record and its field and are passed on as they are. `expected` names the
    // nested record for the case where the value is not an object at all.
    template <typename T, typename Read>
    void required_record(std::string_view key, T& out, std::string_view expected, Read read) {
        const JsonNode* node = lookup(key);
        if (node == nullptr) {
            if (ok())
                missing(key);
            return;
        }
        nested(key, *node, out, expected, read);
    }
    template <typename T, typename Read>
    void defaulted_record(std::string_view key, T& out, std::string_view expected, Read read) {
        if (const JsonNode* node = lookup(key))
            nested(key, *node, out, expected, read);
    }
    template <typename T, typename Read>
    void optional_record(std::string_view key, std::optional<T>& out, std::string_view expected,
                         Read read) {
        const JsonNode* node = lookup(key);
        if (node == nullptr || node->is_null()) {
            out.reset();
            return;
        }
        T value{};
        nested(key, *node, value, expected, read);
        if (ok())
            out = std::move(value);
    }

    // Finishes a record: the value on success, the first failure otherwise.
    template <typename T>
    Result<T> finish(T value) const {
        if (!ok())
            return failure();
        return value;
    }

  private:
    // Nullptr when the key is missing or a failure has already happened.
    const JsonNode* lookup(std::string_view key) const;
    void missing(std::string_view key);
    void wrong_kind(std::string_view key, const JsonNode& node, std::string_view expected);

    template <typename E>
    static auto enum_converter(const EnumNames& names) {
        return [&names](const JsonNode& node) -> Result<E> {
            auto index = enum_index_from_json(node, names);
            if (!index)
                return std::unexpected(index.error());
            return static_cast<E>(*index);
        };
    }

    template <typename T, typename Convert>
    void assign(std::string_view key, const JsonNode& node, T& out, Convert& convert) {
        auto value = convert(node);
        if (!value) {
            fail_at(key, std::move(value.error().message));
            return;
        }
        out = std::move(*value);
    }

    template <typename T, typename Convert>
    void read_list(std::string_view key, const JsonNode& node, std::vector<T>& out,
                   Convert& convert, bool records) {
        if (node.kind() != JsonNode::Kind::Array) {
            wrong_kind(key, node, "a sequence");
            return;
        }
        const auto& elements = node.as_array();
        std::vector<T> values;
        values.reserve(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            auto value = convert(elements[i]);
            if (!value) {
                if (records) {
                    fail(std::move(value.error().message));
                } else {
                    fail_element(key, i, std::move(value.error().message));
                }
                return;
            }
            values.push_back(std::move(*value));
        }
        out = std::move(values);
    }

    template <typename T, typename Read>
    void nested(std::string_view key, const JsonNode& node, T& out, std::string_view expected,
                Read& read) {
        if (!node.is_object()) {
            wrong_kind(key, node, expected);
            return;
        }
        auto value = read(node);
        if (!value) {
            fail(std::move(value.error().message));
            return;
        }
        out = std::move(*value);
    }

    void fail_element(std::string_view key, std::size_t index, std::string problem);

    std::string_view record_;
    // The known keys (string literals, so the views stay valid) and the value under each.
    std::string_view names_[kMaxFields];
    const JsonNode* slots_[kMaxFields] = {};
    std::size_t count_ = 0;
    std::optional<Error> error_;
};

// Parses a whole JSON text and reads it with `read` (`Result<T>(const JsonNode&)`).
template <typename Read>
auto read_json_text(std::string_view text, Read read)
    -> decltype(read(std::declval<const JsonNode&>())) {
    auto node = parse_json_node(text);
    if (!node)
        return std::unexpected(node.error());
    return read(*node);
}

// A node that must be a JSON array of records, each read by `read`; the first bad element
// fails the whole list with the element's own error.
template <typename T, typename Read>
Result<std::vector<T>> read_record_array(const JsonNode& node, std::string_view expected,
                                         Read read) {
    if (node.kind() != JsonNode::Kind::Array)
        return fail("invalid type: " + node.describe() + ", expected a sequence");
    const auto& elements = node.as_array();
    std::vector<T> values;
    values.reserve(elements.size());
    auto convert = record_element(expected, read);
    for (const auto& element : elements) {
        auto value = convert(element);
        if (!value)
            return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return values;
}

// Reads the tag of an internally tagged record (a JSON object whose key `tag_key` names the
// variant) and returns the variant's position among `tags`. `record` names the union in errors
// ("internally tagged enum SubTaskInput").
Result<std::size_t> read_variant_tag(const JsonNode& node, std::string_view record,
                                     std::string_view tag_key,
                                     std::span<const std::string_view> tags);

}  // namespace tarnwick::utils
