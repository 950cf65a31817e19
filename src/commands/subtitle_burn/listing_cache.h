#pragma once

// ffmpeg's capability listings ("-filters", "-encoders"), asked once per program for the
// process: every burn-in needs both, and each costs an ffmpeg start. An answer is kept under
// the flag, the program's path and a hash of its bytes, so a replaced program is asked again.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/child_process.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_burn {

// The run of "<program> -hide_banner <flag>" within the probe time limit. A run that
// succeeded is kept and handed out again; a failed, timed-out or unstartable one is returned
// as it is and not kept.
Result<utils::ProcessOutput> run_capability_listing(const std::string& program,
                                                    std::string_view flag);

// Forgets every kept listing.
void clear_capability_listings();

}  // namespace tarnwick::commands::subtitle_burn
