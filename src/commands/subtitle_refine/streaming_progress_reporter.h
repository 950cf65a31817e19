#pragma once

// How subtitle refinement hands each refined piece to the interface while it streams. The
// executor's SubtaskProgressReporter implements it; the vocabulary of chunk types belongs to
// refinement.

#include <optional>
#include <string_view>

#include "utils/json_text.h"

namespace tarnwick::commands::subtitle_refine {

class StreamingProgressReporter {
  public:
    virtual ~StreamingProgressReporter() = default;

    // Never fails and never waits for input or output.
    virtual void report_refined_chunk(std::string_view chunk_type, std::string_view content,
                                      std::optional<utils::Json> metadata) = 0;
};

}  // namespace tarnwick::commands::subtitle_refine
