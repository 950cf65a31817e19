// The executor's subtitle readers (SRT, WebVTT, ASS/SSA) on any text: each input goes
// through every rule set, since a user may give any file any extension; and the cue markup a
// translation keeps, checked against the file's own texts as an answer.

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
    // What a translation keeps of the markup, and its check of an answer's tags.
    const auto markup = ai::parse_cue_markup(text, "input.srt");
    auto cues = ai::parse_subtitle_file_to_segments(text, "input.srt");
    ai::keep_styling_tags(cues, markup);
    ai::restore_cue_markup(cues, markup);
    ai::parse_cue_markup(text, "input.vtt");
    return 0;
}
