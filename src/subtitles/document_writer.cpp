/*
 * Builds a whole SRT or WebVTT document in one string. Each writer first takes out the markup its
 * format does not have, then hands append_cue a short-lived CueText that views the cleaned string.
 * append_cue writes the timing line and text for both formats, with the clock format deciding how
 * times look and which arrow escape is used.
 */
#include "subtitles/document_writer.h"

#include "language_utils/char_classes.h"
#include "subtitles/inline_tags.h"

namespace tarnwick::subtitles {

namespace {

// Serves only to reserve memory: settings and head blocks are not counted, and a low estimate
// costs a reallocation, nothing more.
std::size_t size_estimate(std::span<const CueText> cues) {
    std::size_t size = 8;
    for (const CueText& cue : cues)
        size += cue.text.size() + 48;
    return size;
}

void append_cue(std::string& out, const CueText& cue, const ClockFormat& clock,
                const DocumentOptions& options) {
    append_clock_time(out, cue.start, clock);
    out.append(" --> ");
    append_clock_time(out, cue.end, clock);
    if (!cue.settings.empty()) {
        out.push_back(' ');
        out.append(cue.settings);
    }
    out.push_back('\n');
    const std::string_view text =
        options.trim_text ? language_utils::trim_unicode_whitespace(cue.text) : cue.text;
    // The clock's separator tells the formats apart: a comma means SRT, and a clock with any other
    // separator gets the WebVTT escape.
    if (text.find(kCueArrow) == std::string_view::npos)
        out.append(text);
    else
        out.append(escape_cue_arrow(text, clock.separator == ',' ? "->" : "--&gt;"));
    out.append("\n\n");
}

// An ASS override block at `at`: "{\" up to the next "}"; 0 when there is none.
std::size_t override_block_length(std::string_view text, std::size_t at) {
    if (!text.substr(at).starts_with("{\\"))
        return 0;
    // The search stops at either brace, so a block broken by another "{" is not a block and stays
    // as text. For "{\an8}Hi" at 0 the close is at 5 and the length 6.
    const std::size_t close = text.find_first_of("{}", at + 1);
    return close == std::string_view::npos || text[close] != '}' ? 0 : close + 1 - at;
}

// A cue text for WebVTT: its ASS override blocks removed, and the line setting that puts the
// cue where the last alignment among them ("\an8") places it vertically.
struct VttText {
    std::string text;
    // Views a string literal or nothing, so it does not depend on the source text.
    std::string_view line_setting;
};

// A later alignment overrides an earlier one, both inside a block (rfind) and across blocks:
// "{\an8}Hi{\an2}" gives "Hi" with no line setting.
VttText without_override_blocks(std::string_view text) {
    VttText out;
    out.text.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = override_block_length(text, i);
        if (length == 0) {
            out.text.push_back(text[i++]);
            continue;
        }
        const std::string_view block = text.substr(i, length);
        // Laid out as a numeric keypad: 7-9 top, 4-6 middle, 1-3 bottom.
        if (const std::size_t an = block.rfind("\\an");
            an != std::string_view::npos && an + 3 < block.size()) {
            // In "{\an8}" the tag is at 1 and the digit at 4. Any other character here, such as
            // the "}" of "{\an}", leaves the setting as it was.
            const char digit = block[an + 3];
            if (digit >= '7' && digit <= '9')
                out.line_setting = "line:0";
            else if (digit >= '4' && digit <= '6')
                out.line_setting = "line:50%,center";
            else if (digit >= '1' && digit <= '3')
                out.line_setting = {};
        }
        i += length;
    }
    return out;
}

ClockFormat with_rounding(ClockFormat clock, const DocumentOptions& options) {
    clock.rounding = options.rounding;
    return clock;
}

}  // namespace

// With "->" a text "--->" becomes "-->" in the first pass and "->" in the second. A replacement
// that holds the arrow would keep the outer loop running forever.
std::string escape_cue_arrow(std::string_view text, std::string_view replacement) {
    std::string out(text);
    // Again until none is left: "->" after a "-" makes a new arrow.
    while (out.find(kCueArrow) != std::string::npos) {
        std::string next;
        next.reserve(out.size() + replacement.size());
        std::size_t from = 0;
        for (std::size_t at = out.find(kCueArrow); at != std::string::npos;
             at = out.find(kCueArrow, from)) {
            next.append(out, from, at - from);
            next.append(replacement);
            from = at + kCueArrow.size();
        }
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

std::string write_srt(std::span<const CueText> cues, const DocumentOptions& options) {
    const ClockFormat clock = with_rounding(kSrtClock, options);
    std::string out;
    out.reserve(size_estimate(cues));
    std::size_t number = 0;
    for (const CueText& cue : cues) {
        out.append(std::to_string(++number));
        out.push_back('\n');
        // Kept in a local because the CueText below only views it. That CueText is given no
        // settings, so append_cue writes none.
        const std::string text = drop_vtt_only_tags(cue.text);
        append_cue(out, {cue.start, cue.end, text}, clock, options);
    }
    return out;
}

std::string write_vtt(std::span<const CueText> cues, const DocumentOptions& options,
                      std::span<const std::string> head_blocks) {
    const ClockFormat clock = with_rounding(kVttClock, options);
    std::string out;
    out.reserve(size_estimate(cues));
    out.append("WEBVTT\n\n");
    // Head blocks go before the cues, as WebVTT allows style and region definitions only ahead of
    // the first cue.
    for (const std::string& block : head_blocks) {
        out.append(block);
        out.append("\n\n");
    }
    for (const CueText& cue : cues) {
        // Without an override block the cue goes out directly, with no copy of its text.
        if (cue.text.find("{\\") == std::string_view::npos) {
            append_cue(out, cue, clock, options);
            continue;
        }
        const VttText plain = without_override_blocks(cue.text);
        // The cue's own settings win as a whole; the alignment is used only when there are none,
        // and the two are never merged.
        const std::string_view settings = cue.settings.empty() ? plain.line_setting : cue.settings;
        append_cue(out, {cue.start, cue.end, plain.text, settings}, clock, options);
    }
    return out;
}

}  // namespace tarnwick::subtitles
