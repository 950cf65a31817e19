#pragma once

// The prompt of one transcript chunk: a fixed instruction (organize only, or translate into a
// named language, then organize) followed directly by the chunk's text run into one line.

#include <span>
#include <string>
#include <string_view>

#include "commands/video_transcript/transcript_generation.h"

namespace tarnwick::commands::video_transcript {

// The English name of a language code from the prompt's table (exact, case-sensitive match of
// the whole code), or the code itself when the table does not have it.
std::string transcript_language_display_name(std::string_view code);

// The instruction for a trimmed language code: organize-only for "" and "auto" in any ASCII
// letter case, else the translate instruction naming the language. Ends with a line feed.
std::string transcript_prompt_instruction(std::string_view language);

// The chunk's text (line breaks and runs of white space gone, segments joined by the spacing
// rule) after the instruction for the language (trimmed first).
std::string build_transcript_prompt(std::span<const TranscriptSegment> segments,
                                    std::string_view language);

}  // namespace tarnwick::commands::video_transcript
