#pragma once

// The fixed wording of the audio path's prompt.

#include <string_view>

namespace tarnwick::commands::subtitle_refine {

// The whole prompt with three placeholders: "{n}" (the cue count, five times), "{context}"
// (the optional content, glossary and speaker blocks, once) and "{cues}" (the cue JSON, once).
// Nothing else in it reads as one of them.
extern const std::string_view kMultimodalRefinementTemplate;

}  // namespace tarnwick::commands::subtitle_refine
