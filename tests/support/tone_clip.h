#pragma once

// Recordings for the integration suites, made with the build's own ffmpeg (TARNWICK_BIN_DIR,
// which those suites know): a 330 Hz tone at 16 kHz that sounds for `sounding` seconds of
// every `period` and is silent in between, the pauses the chunking cuts in.

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "platform/child_process.h"

namespace tarnwick::testing {

// Empty when the clip was made; otherwise why not.
inline std::string make_paused_tone(const std::filesystem::path& clip, int seconds, int period = 10,
                                    int sounding = 8) {
    auto made = platform::run_process(
        std::filesystem::path(TARNWICK_BIN_DIR) / "ffmpeg",
        {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         fmt::format("sine=f=330:d={}", seconds), "-af",
         fmt::format("volume='if(lt(mod(t,{}),{}),1,0)':eval=frame", period, sounding), "-ar",
         "16000", clip.string()});
    if (!made)
        return made.error().message;
    if (!made->status.success())
        return made->stderr_data.empty() ? std::string("ffmpeg failed") : made->stderr_data;
    return {};
}

}  // namespace tarnwick::testing
