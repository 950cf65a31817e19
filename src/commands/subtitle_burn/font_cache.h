#pragma once

// The system font list, listed once per process by its first user and then only copied.
// While the list is empty one caller at a time lists; the others wait and then find it
// filled. A listing that fails (or throws) leaves it empty, so the next call lists again.

#include <atomic>
#include <mutex>
#include <vector>

#include "commands/subtitle_burn/system_fonts.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

class SystemFontCache {
  public:
    explicit SystemFontCache(FontSources sources) : sources_(std::move(sources)) {}

    // A copy of the list, listing it first when it is still empty; else "Failed to list
    // system fonts".
    Result<std::vector<SubtitleBurnFont>> get();

    // Empties the cache and lists from `sources` next time. Not safe beside a running get().
    void reset(FontSources sources);

  private:
    FontSources sources_;
    std::mutex listing_;
    std::atomic<bool> filled_{false};
    std::vector<SubtitleBurnFont> fonts_;  // written once, before filled_ is set
};

// The process's cache, over default_font_sources().
SystemFontCache& system_font_cache();

// The process's list (both names are the same call; preparation without an application
// handle uses the second).
Result<std::vector<SubtitleBurnFont>> cached_system_fonts();
Result<std::vector<SubtitleBurnFont>> list_fonts_without_app();

}  // namespace tarnwick::commands::subtitle_burn
