#pragma once

// Reading the subtitle files that translate and transcript subtasks start from: SRT, WebVTT
// and ASS/SSA text, already decoded. The file's extension picks the rules. Nothing here fails
// or logs: whatever does not follow the rules is skipped, and the result may be empty.
//
// Translation reads SRT and WebVTT only (an ASS file gives no cues); transcripts also read the
// dialogue lines of ASS/SSA files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/video_transcript/transcript_generation.h"
#include "segmentation/subtitle_segment.h"

namespace tarnwick::commands::ai_subtitles {

// "vtt": WebVTT rules; anything else: SRT rules (so ASS/SSA text gives nothing).
std::vector<segmentation::SubtitleSegment> parse_subtitle_file_to_segments(std::string_view content,
                                                                           std::string_view path);

// "vtt": WebVTT rules; "ass" or "ssa": ASS rules; anything else: SRT rules. No speakers.
std::vector<video_transcript::TranscriptSegment> parse_subtitle_file_to_transcript_segments(
    std::string_view content, std::string_view path);

// The WebVTT rules: a line holding "-->" starts a cue even without a blank line before it;
// the cue rule for every block but NOTE, STYLE and REGION blocks.
std::vector<segmentation::SubtitleSegment> parse_vtt_to_segments(std::string_view content);

// The cue settings ("align:start line:0%", or empty) of each cue parse_vtt_to_segments gives,
// in its order.
std::vector<std::string> parse_vtt_cue_settings(std::string_view content);

// The STYLE and REGION blocks before the first cue, as written: the classes and regions the
// cues name.
std::vector<std::string> parse_vtt_head_blocks(std::string_view content);

// The inline markup (<i>, <b>, <u>, <font …>, a WebVTT voice, class or language) that wraps a
// whole cue, as written: what a translation puts back around the translated line (italics for
// a voice off screen or a song, the speaker's <v Roger>).
struct CueWrapper {
    std::string open;   // "<i>", "<i><font color=\"#ffff00\">"; empty when none
    std::string close;  // "</i>", "</font></i>"

    bool operator==(const CueWrapper&) const = default;
};

// What a translation keeps of a cue's markup: the wrapper, put back around the translated
// line, and the styling tags inside it (an italic word), which the model is asked to keep.
struct CueMarkup {
    CueWrapper wrapper;
    // The text inside the wrapper with its styling tags (subtitles/inline_tags.h), other markup
    // and ruby readings dropped, lines trimmed and blank ones dropped; empty when it holds no
    // such tags or they are not balanced (then the text goes without markup, as the cleaning
    // reader gives it).
    std::string styled;
    // The cue as written when it holds a ruby, whose readings belong to its own characters: a
    // line that comes back as it went keeps them; empty for any other cue.
    std::string ruby_source = {};

    bool operator==(const CueMarkup&) const = default;
};

// One entry per cue of parse_subtitle_file_to_segments, in its order.
std::vector<CueMarkup> parse_cue_markup(std::string_view content, std::string_view path);

// Each cue's text with its styling tags where it has them; nothing changes when the counts
// differ.
void keep_styling_tags(std::vector<segmentation::SubtitleSegment>& cues,
                       const std::vector<CueMarkup>& markup);

// Each translated text keeps its tags when they fit its source's (see subtitles/inline_tags.h),
// else loses every tag; then it goes inside its wrapper. A cue with a ruby that came back as it
// went is its source as written. Nothing changes when the counts differ.
void restore_cue_markup(std::vector<segmentation::SubtitleSegment>& translated,
                        const std::vector<CueMarkup>& markup);

// The SRT rules: the cue rule for every block.
std::vector<segmentation::SubtitleSegment> parse_srt_to_segments(std::string_view content);

// The ASS rules: "Dialogue:" lines of the [Events] section read by its "Format:" columns.
std::vector<video_transcript::TranscriptSegment> parse_ass_to_transcript_segments(
    std::string_view content);

// Every byte order mark at the very start removed; CR LF and bare CR become LF.
std::string normalize_subtitle_content(std::string_view text);

// Runs of lines that are not blank, each line untrimmed and without its line end (views into
// `normalized`).
std::vector<std::vector<std::string_view>> split_subtitle_blocks(std::string_view normalized);

// "HH:MM:SS,mmm", "MM:SS.mmm", "H:MM:SS": hours, minutes and seconds as decimal numbers (a
// comma counts as a decimal point), no range limits; anything else gives no value.
std::optional<double> parse_subtitle_time_value(std::string_view text);

// As parse_subtitle_time_value, but a comma is not a decimal point.
std::optional<double> parse_ass_time(std::string_view text);

// Complete markup tags dropped (a lone "<" or ">" and the text after it stay, so ">> ALICE:"
// reaches the model whole), lines trimmed, empty lines dropped, the rest joined with line feeds.
std::string clean_subtitle_text(std::string_view raw);

// The path's extension in ASCII lower case: the part after its last "." (the whole path when
// it has none).
std::string subtitle_file_extension(std::string_view path);

}  // namespace tarnwick::commands::ai_subtitles
