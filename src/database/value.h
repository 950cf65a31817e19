#pragma once

// Values as SQLite stores them, and rows read out of a statement with typed access to
// their columns by index or by name.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace tarnwick::database {

using Blob = std::vector<std::uint8_t>;

// SQL NULL, as a parameter (std::nullopt and nullptr bind NULL as well).
struct Null {
    friend bool operator==(Null, Null) = default;
};

// One stored value; the alternatives are SQLite's five storage classes.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

// "NULL", "INTEGER", "REAL", "TEXT" or "BLOB".
std::string_view storage_class_name(const Value& value);

// Reading one value as a C++ type. The reason of a failure names what was found, without the
// column; Row adds that. Integers must be stored as INTEGER and text as TEXT: SQLite would
// convert between them silently, and a column holding the wrong kind is a damaged row, not
// something to paper over.
template <typename T>
struct Decode;

template <>
struct Decode<Value> {
    static std::expected<Value, std::string> from(const Value& v) { return v; }
};
template <>
struct Decode<std::int64_t> {
    static std::expected<std::int64_t, std::string> from(const Value& v);
};
template <>
struct Decode<std::int32_t> {
    static std::expected<std::int32_t, std::string> from(const Value& v);
};
template <>
struct Decode<std::uint64_t> {
    static std::expected<std::uint64_t, std::string> from(const Value& v);
};
template <>
struct Decode<std::uint32_t> {
    static std::expected<std::uint32_t, std::string> from(const Value& v);
};
template <>
struct Decode<bool> {
    static std::expected<bool, std::string> from(const Value& v);
};
template <>
struct Decode<double> {
    static std::expected<double, std::string> from(const Value& v);
};
template <>
struct Decode<std::string> {
    static std::expected<std::string, std::string> from(const Value& v);
};
template <>
struct Decode<Blob> {
    static std::expected<Blob, std::string> from(const Value& v);
};
template <typename T>
struct Decode<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> from(const Value& v) {
        if (std::holds_alternative<Null>(v)) {
            return std::optional<T>();
        }
        auto inner = Decode<T>::from(v);
        if (!inner) {
            return std::unexpected(std::move(inner.error()));
        }
        return std::optional<T>(std::move(*inner));
    }
};

template <typename T>
concept Decodable = requires(const Value& v) {
    {Decode<T>::from(v)};
};

// A row copied out of a statement: it stays valid after the statement and its connection
// have moved on. The column names are shared by all rows of one query.
class Row {
  public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::string& column_name(std::size_t index) const { return (*columns_)[index]; }
    std::optional<std::size_t> column_index(std::string_view name) const;
    const Value& value(std::size_t index) const { return values_[index]; }

    // The column as T; NULL in a non-optional T, a value of the wrong kind or an unknown
    // column fails with a decoding error text that names the column.
    template <Decodable T>
    Result<T> get(std::size_t index) const {
        if (index >= values_.size()) {
            return fail(index_error(index));
        }
        auto decoded = Decode<T>::from(values_[index]);
        if (!decoded) {
            return fail(decode_error(index, decoded.error()));
        }
        return std::move(*decoded);
    }

    template <Decodable T>
    Result<T> get(std::string_view name) const {
        auto index = column_index(name);
        if (!index) {
            return fail(name_error(name));
        }
        return get<T>(*index);
    }

  private:
    std::string index_error(std::size_t index) const;
    std::string name_error(std::string_view name) const;
    std::string decode_error(std::size_t index, const std::string& reason) const;

    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Value> values_;
};

}  // namespace tarnwick::database
