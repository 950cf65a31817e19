// The executor's subtitle readers (SRT, WebVTT, ASS/SSA) on any text: each input goes
// through every rule set, since a user may give any file any extension.

#include <cstddef>
#include <cstdint>

#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "fuzz_input.h"

namespace ai = tarnwick::commands::ai_subtitles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    ai::parse_subtitle_file_to_segments(text, "input.srt");
    ai::parse_subtitle_file_to_segments(text, "input.vtt");
    ai::parse_subtitle_file_to_transcript_segments(text, "input.ass");
    ai::parse_subtitle_time_value(text);
    ai::parse_ass_time(text);
    ai::clean_subtitle_text(text);
    return 0;
}
