/*
 * Fills the list with double-checked locking: a lookup first reads an atomic flag and, when it is
 * set, copies the list without touching the mutex. Otherwise it takes the mutex, which is held
 * through the whole listing. The free functions all go through one shared instance.
 */
#include "commands/subtitle_burn/font_cache.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "commands/subtitle_burn/log_target.h"
#include "logger/log.h"

namespace tarnwick::commands::subtitle_burn {

Result<std::vector<SubtitleBurnFont>> SystemFontCache::get() {
    if (filled_.load(std::memory_order_acquire)) {
        logger::debug(
            kLogTarget,
            fmt::format("[Sub:Burn] System font cache hit: usable_families={}", fonts_.size()));
        return fonts_;
    }
    std::lock_guard lock(listing_);
    // Another caller may have filled the list while this one waited for the mutex; without this
    // second check it would list the fonts again.
    if (filled_.load(std::memory_order_acquire)) {
        logger::debug(kLogTarget,
                      fmt::format("[Sub:Burn] System font cache hit after wait: usable_families={}",
                                  fonts_.size()));
        return fonts_;
    }
    logger::info(kLogTarget, "[Sub:Burn] System font cache miss; listing system fonts");
    Result<std::vector<SubtitleBurnFont>> listed = fail(std::string(kFontListFailed));
    try {
        listed = list_system_fonts(sources_);
    } catch (...) {
        // A fault in the loader must not leave the process without a way to list again.
        listed = fail(std::string(kFontListFailed));
    }
    if (!listed)
        return listed;
    fonts_ = std::move(*listed);
    // Must come after the move into fonts_: a reader that sees true through its acquire load also
    // sees the finished vector.
    filled_.store(true, std::memory_order_release);
    logger::info(
        kLogTarget,
        fmt::format("[Sub:Burn] System font cache populated: usable_families={}", fonts_.size()));
    return fonts_;
}

void SystemFontCache::reset(FontSources sources) {
    std::lock_guard lock(listing_);
    filled_.store(false, std::memory_order_release);
    fonts_.clear();
    sources_ = std::move(sources);
}

SystemFontCache& system_font_cache() {
    // Built on the first call; the language makes concurrent first calls wait for that one
    // construction.
    static SystemFontCache cache(default_font_sources());
    return cache;
}

Result<std::vector<SubtitleBurnFont>> cached_system_fonts() {
    return system_font_cache().get();
}

Result<std::vector<SubtitleBurnFont>> list_fonts_without_app() {
    return cached_system_fonts();
}

}  // namespace tarnwick::commands::subtitle_burn
