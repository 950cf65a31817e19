#pragma once

// The markup of an SRT or WebVTT cue turned into what libass draws, the way players show it:
// <i>, <b>, <u> and <s> become the matching override tags, <font color> and a WebVTT colour
// class (<c.yellow>) a colour override,
// the HTML entities and numeric character references ("&#39;", "&#x4E2D;") their characters;
// every other tag (classes, voices, languages, ruby, karaoke times, unknown names) goes and its
// text stays, but for a ruby's reading (<rt>, and <rp>'s fallback parentheses): libass cannot
// set it above its base, and inline it would read as part of the line. An override block "{\...}"
// written into the cue stays one; any other brace is drawn as a parenthesis so it cannot open a
// block. The interface's live preview applies the same rules; the two change together.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::commands::subtitle_burn {

// One Dialogue line's text: the markup turned, CRs dropped and line feeds as "\N".
std::string cue_text_to_ass(std::string_view text);

// A markup colour ("#RRGGBB", "RRGGBB" or one of the sixteen HTML names, any case) as the
// override value "&HBBGGRR&"; anything else gives nothing.
std::optional<std::string> markup_color_to_ass(std::string_view value);

}  // namespace tarnwick::commands::subtitle_burn
