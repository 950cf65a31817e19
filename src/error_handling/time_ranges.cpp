/*
 * Writes the bounds of failed chunks as minute and second ranges, for at most a given number of
 * chunks.
 */
#include "error_handling/time_ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tarnwick::error_handling {

namespace {

std::uint64_t whole_seconds(double v) {
    // Negated so that NaN also gives 0 and does not reach the cast.
    if (!(v > 0.0))
        return 0;
    if (v >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::string minutes_seconds(double v) {
    const std::uint64_t s = whole_seconds(v);
    // There is no hour field: 3725.9 is cut to 3725 and gives "62:05".
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string format_time_range(double start, double end) {
    return minutes_seconds(start) + "-" + minutes_seconds(end);
}

std::vector<std::string> failed_chunk_time_ranges(std::span<const ChunkTimeWindow> failed_chunks,
                                                  std::size_t limit) {
    std::vector<std::string> out;
    // Keeps the loop inside the span when fewer chunks failed than the limit allows.
    const std::size_t n = std::min(limit, failed_chunks.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(format_time_range(failed_chunks[i].start, failed_chunks[i].end));
    }
    return out;
}

}  // namespace tarnwick::error_handling
