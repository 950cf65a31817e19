// Burn-in's subtitle readers (SRT, WebVTT, ASS/SSA): each input goes through every one, and
// each cue read must keep the promises the ASS writer relies on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "commands/subtitle_burn/cue_parsers.h"
#include "fuzz_input.h"

namespace burn = tarnwick::commands::subtitle_burn;

namespace {

void check(const std::vector<burn::SubtitleCue>& cues) {
    for (const auto& cue : cues) {
        // Never blank, and always ending after it starts.
        if (cue.text.empty() || !(cue.end > cue.start))
            std::abort();
        cue.to_json();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    check(burn::parse_srt_cues(text));
    check(burn::parse_vtt_cues(text));
    check(burn::parse_ass_cues(text));
    burn::parse_subtitle_time(text);
    return 0;
}
