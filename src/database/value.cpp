/*
 * Turns stored SQLite values into C++ types and words the errors when that fails. The Decode
 * functions check which alternative a Value holds and return the converted value or a reason;
 * Row::get() passes that reason through decode_error() to add the column. Access by name first
 * resolves to an index through column_index(), then takes the same path.
 */
#include "database/value.h"

#include <fmt/format.h>

#include <limits>

namespace tarnwick::database {

std::string_view storage_class_name(const Value& value) {
    // The cases follow the order of the alternatives in Value, so reordering the variant means
    // changing them too.
    switch (value.index()) {
        case 0:
            return "NULL";
        case 1:
            return "INTEGER";
        case 2:
            return "REAL";
        case 3:
            return "TEXT";
        default:
            return "BLOB";
    }
}

namespace {

// NULL gets its own text; otherwise both kinds are named, as in "expected INTEGER, found TEXT".
std::string unexpected_kind(std::string_view expected, const Value& v) {
    if (std::holds_alternative<Null>(v)) {
        return "unexpected NULL";
    }
    return fmt::format("expected {}, found {}", expected, storage_class_name(v));
}

// Fails instead of truncating: 2147483648 read as a 32-bit signed integer gives an out of range
// error, where a bare cast would change the number.
template <typename Int>
std::expected<Int, std::string> narrow_integer(const Value& v, std::string_view what) {
    const auto* i = std::get_if<std::int64_t>(&v);
    if (i == nullptr) {
        return std::unexpected(unexpected_kind("INTEGER", v));
    }
    if constexpr (std::is_signed_v<Int>) {
        if (*i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) {
            return std::unexpected(fmt::format("integer {} out of range for {}", *i, what));
        }
    } else {
        // The sign is tested before the cast because -1 would become 18446744073709551615, which
        // equals the unsigned 64-bit maximum and would pass the second test.
        if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<Int>::max()) {
            return std::unexpected(fmt::format("integer {} out of range for {}", *i, what));
        }
    }
    return static_cast<Int>(*i);
}

}  // namespace

std::expected<std::int64_t, std::string> Decode<std::int64_t>::from(const Value& v) {
    return narrow_integer<std::int64_t>(v, "a 64-bit integer");
}

std::expected<std::int32_t, std::string> Decode<std::int32_t>::from(const Value& v) {
    return narrow_integer<std::int32_t>(v, "a 32-bit integer");
}

std::expected<std::uint64_t, std::string> Decode<std::uint64_t>::from(const Value& v) {
    return narrow_integer<std::uint64_t>(v, "an unsigned 64-bit integer");
}

std::expected<std::uint32_t, std::string> Decode<std::uint32_t>::from(const Value& v) {
    return narrow_integer<std::uint32_t>(v, "an unsigned 32-bit integer");
}

std::expected<bool, std::string> Decode<bool>::from(const Value& v) {
    const auto* i = std::get_if<std::int64_t>(&v);
    if (i == nullptr) {
        return std::unexpected(unexpected_kind("INTEGER", v));
    }
    // Any nonzero integer counts as true, so 2 and -1 do as well as 1.
    return *i != 0;
}

std::expected<double, std::string> Decode<double>::from(const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) {
        return *d;
    }
    // SQLite stores a whole REAL value as INTEGER in some cases; it is still a number.
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return static_cast<double>(*i);
    }
    return std::unexpected(unexpected_kind("REAL", v));
}

std::expected<std::string, std::string> Decode<std::string>::from(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    return std::unexpected(unexpected_kind("TEXT", v));
}

std::expected<Blob, std::string> Decode<Blob>::from(const Value& v) {
    if (const auto* b = std::get_if<Blob>(&v)) {
        return *b;
    }
    return std::unexpected(unexpected_kind("BLOB", v));
}

// Matches names exactly, including case. If two columns share a name, the first one wins and the
// later one can be reached only by index. A default-constructed row has no names and finds
// nothing.
std::optional<std::size_t> Row::column_index(std::string_view name) const {
    if (!columns_) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < columns_->size(); ++i) {
        if ((*columns_)[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

std::string Row::index_error(std::size_t index) const {
    return fmt::format("column index out of bounds: the row has {} columns but the index is {}",
                       values_.size(), index);
}

std::string Row::name_error(std::string_view name) const {
    return fmt::format("no column found for name: {}", name);
}

// Needs columns_ to be set and to hold a name at this index, as column_name() does not check
// either.
std::string Row::decode_error(std::size_t index, const std::string& reason) const {
    return fmt::format("error decoding column \"{}\": {}", column_name(index), reason);
}

}  // namespace tarnwick::database
