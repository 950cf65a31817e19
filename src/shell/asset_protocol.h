#pragma once

// Pieces of serving files to the page: content types and byte ranges (video seeking).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::shell {

// The MIME type for a file name by its extension (case-insensitive); text types carry
// "; charset=utf-8". Unknown extensions are "application/octet-stream".
std::string mime_type_for(std::string_view file_name);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    std::uint64_t length() const { return last - first + 1; }
};

struct Unsatisfiable {};

// Reads one "Range: bytes=…" value against a file of `size` bytes. No value, another unit or a
// list of ranges gives nothing (serve the whole file); a range past the end is Unsatisfiable.
std::variant<std::monostate, ByteRange, Unsatisfiable> parse_range_header(
    std::optional<std::string_view> header, std::uint64_t size);

// "bytes 0-99/1000"
std::string content_range(const ByteRange& range, std::uint64_t size);

}  // namespace tarnwick::shell
