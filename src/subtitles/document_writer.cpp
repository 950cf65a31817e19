#include "subtitles/document_writer.h"

#include "language_utils/char_classes.h"

namespace tarnwick::subtitles {

namespace {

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
    if (text.find(kCueArrow) == std::string_view::npos)
        out.append(text);
    else
        out.append(escape_cue_arrow(text, clock.separator == ',' ? "->" : "--&gt;"));
    out.append("\n\n");
}

ClockFormat with_rounding(ClockFormat clock, const DocumentOptions& options) {
    clock.rounding = options.rounding;
    return clock;
}

}  // namespace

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
        append_cue(out, {cue.start, cue.end, cue.text}, clock, options);
    }
    return out;
}

std::string write_vtt(std::span<const CueText> cues, const DocumentOptions& options) {
    const ClockFormat clock = with_rounding(kVttClock, options);
    std::string out;
    out.reserve(size_estimate(cues));
    out.append("WEBVTT\n\n");
    for (const CueText& cue : cues)
        append_cue(out, cue, clock, options);
    return out;
}

}  // namespace tarnwick::subtitles
