#pragma once

// A seam for tests: the final writes of a run (its completed or failed state) can be made to
// fail as a full disk or a locked database would, without filling a disk or holding a lock.
// Nothing trips it outside tests.

#include <cstddef>
#include <optional>
#include <string>

#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

class StoreFaults {
  public:
    // The next `count` final writes fail with `text` (e.g. "database or disk is full").
    void fail_final_writes(std::size_t count, std::string text);
    // The error the next final write must give, if any; uses up one of the armed failures.
    std::optional<Error> take_final_write_fault();
    void reset();

  private:
    std::size_t remaining_ = 0;
    std::string text_;
};

// The process's seam, never destroyed. Thread-safe.
StoreFaults& store_faults();

}  // namespace tarnwick::commands::ai_subtitles
