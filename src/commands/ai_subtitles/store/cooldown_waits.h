#pragma once

// How many times each subtask's run has gone back to pending to wait out a Gemini cooldown that
// opened while it worked. The count lives as long as the process: a run that completes or fails
// forgets it, and so does a new start the user asks for (retry, "Refine again", "Translate the
// rest"), so each gets its own waits. After a restart every pending row starts afresh.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::commands::ai_subtitles {

class CooldownWaits {
  public:
    // Counts one more wait of `subtask_id` while it has waited fewer than `limit` times; false
    // (and nothing counted) once it has used them up.
    bool take(std::string_view subtask_id, std::uint32_t limit);
    void forget(std::string_view subtask_id);
    std::uint32_t taken(std::string_view subtask_id) const;
    // Forgets every count; for tests.
    void reset();

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::uint32_t> taken_;
};

CooldownWaits& cooldown_waits();

}  // namespace tarnwick::commands::ai_subtitles
