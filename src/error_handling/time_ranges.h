#pragma once

// Time-range texts that name the failed chunks of a long job, such as "5:00-10:00".

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::error_handling {

// How many failed chunks a partial-failure message names before counting the rest.
inline constexpr std::size_t kFailedChunkRangeLimit = 3;

// Start and end of a chunk in seconds.
struct ChunkTimeWindow {
    double start = 0.0;
    double end = 0.0;
};

// Each bound cut to whole seconds (negative and NaN as 0, too large saturating) as
// minutes, ":" and two-digit seconds; minutes go on past 59. 0 and 65.9 give "0:00-1:05".
std::string format_time_range(double start, double end);

// The ranges of the first `limit` failed chunks, in their order.
std::vector<std::string> failed_chunk_time_ranges(std::span<const ChunkTimeWindow> failed_chunks,
                                                  std::size_t limit = kFailedChunkRangeLimit);

}  // namespace tarnwick::error_handling
