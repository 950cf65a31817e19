/*
 * Reads SRT, VTT and ASS text into the executor's segment types, and carries the markup of SRT and
 * VTT cues around a translation. Plain reading goes through the shared readers with tags removed.
 * For the markup, parse_cue_markup reads the same content again with tags kept, keep_styling_tags
 * puts the inner styling into the clean cues, and restore_cue_markup checks what came back and
 * puts the outer tags on again. Cues and markup are paired by index alone, so both lists must come
 * from the same content and path; when their sizes differ, neither step changes a cue.
 */
#include "commands/ai_subtitles/executor/subtitle_parsers.h"

#include <cstddef>

#include "language_utils/char_classes.h"
#include "language_utils/subtitle_text.h"
#include "subtitles/ass_reader.h"
#include "subtitles/block_reader.h"
#include "subtitles/document_writer.h"
#include "subtitles/inline_tags.h"
#include "subtitles/timestamps.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;
using video_transcript::TranscriptSegment;

// The executor reads cue texts without markup, lines joined with line feeds.
constexpr subtitles::BlockOptions kCleanBlocks{.keep_markup = false, .line_joiner = "\n"};

std::vector<SubtitleSegment> as_segments(std::vector<subtitles::Cue> cues) {
    return subtitles::cues_as<SubtitleSegment>(std::move(cues));
}

}  // namespace

// Takes what follows the last dot and lowers ASCII letters only, so "Movie.VTT" gives "vtt". A
// path without a dot comes back whole, lowered.
std::string subtitle_file_extension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    std::string out(dot == std::string_view::npos ? path : path.substr(dot + 1));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string normalize_subtitle_content(std::string_view text) {
    return subtitles::normalize_line_ends(text);
}

std::vector<std::vector<std::string_view>> split_subtitle_blocks(std::string_view normalized) {
    return subtitles::split_cue_blocks(normalized, false);
}

std::optional<double> parse_subtitle_time_value(std::string_view text) {
    return subtitles::read_clock_time(text, true);
}

std::optional<double> parse_ass_time(std::string_view text) {
    return subtitles::read_clock_time(text, false);
}

// Tags go first and lines are trimmed after, so that spaces which stood just inside a tag are at
// the line's edge by then and are trimmed too.
std::string clean_subtitle_text(std::string_view raw) {
    return subtitles::join_trimmed_lines(language_utils::strip_markup_tags(raw));
}

std::vector<SubtitleSegment> parse_srt_to_segments(std::string_view content) {
    return as_segments(subtitles::read_srt(content, kCleanBlocks));
}

std::vector<SubtitleSegment> parse_vtt_to_segments(std::string_view content) {
    return as_segments(subtitles::read_vtt(content, kCleanBlocks));
}

// Differs from parse_vtt_to_segments in keep_settings alone, and gives one entry for each cue
// read, in cue order.
std::vector<std::string> parse_vtt_cue_settings(std::string_view content) {
    subtitles::BlockOptions options = kCleanBlocks;
    options.keep_settings = true;
    std::vector<std::string> settings;
    for (subtitles::Cue& cue : subtitles::read_vtt(content, options))
        settings.push_back(std::move(cue.settings));
    return settings;
}

std::vector<std::string> parse_vtt_head_blocks(std::string_view content) {
    return subtitles::read_vtt_head_blocks(content);
}

std::vector<TranscriptSegment> parse_ass_to_transcript_segments(std::string_view content) {
    return subtitles::cues_as<TranscriptSegment>(subtitles::read_ass(
        content, {.keywords_any_case = true, .comma_is_point = false, .trim_lines = true}));
}

namespace {

// The tags that open the text and are closed only at its very end, outermost first, and the
// text inside them.
struct Wrapped {
    CueWrapper wrapper;
    // A view into the text given to wrapper_of, which must outlive it.
    std::string_view inside;
};

// Peels one enclosing tag per pass: "<i><b>Hi</b></i>" first loses <i> and </i>, then <b> and
// </b>, leaving "Hi" inside, "<i><b>" as the open part and "</b></i>" as the close.
Wrapped wrapper_of(std::string_view text) {
    Wrapped out;
    std::vector<std::string> closes;
    while (true) {
        text = language_utils::trim_unicode_whitespace(text);
        const auto open = language_utils::markup_tag_at(text, 0);
        if (!open || open->closing || !subtitles::is_style_tag_name(open->name))
            break;
        // Built from the base name because a WebVTT tag may carry classes that its close does not
        // repeat: <c.yellow> ends with </c>.
        const std::string close = "</" + std::string(language_utils::tag_base_name(*open)) + ">";
        // The first close of that tag must be the text's end, or the tag wraps only a part.
        const std::size_t at = text.find(close, open->length);
        // In "<i>a</i> b <i>c</i>" the first close is at 4 and ends at 8, short of the end, so the
        // tags stay in the inside text for styled_text.
        if (at == std::string_view::npos || at + close.size() != text.size())
            break;
        out.wrapper.open.append(text.substr(0, open->length));
        closes.push_back(close);
        text = text.substr(open->length, at - open->length);
    }
    // Closes were collected outermost first, so they are written backwards to nest properly.
    for (auto it = closes.rbegin(); it != closes.rend(); ++it)
        out.wrapper.close.append(*it);
    out.inside = text;
    return out;
}

// The styling tags inside a wrapper, each line trimmed; a line with no text but its tags
// goes, as the cleaning reader drops it.
std::string styled_text(std::string_view inside) {
    // An empty result means there is no inner styling to carry, and keep_styling_tags then leaves
    // the clean text as it is.
    if (!subtitles::has_style_tags(inside))
        return {};
    std::string out;
    std::size_t from = 0;
    while (from <= inside.size()) {
        std::size_t end = inside.find('\n', from);
        if (end == std::string_view::npos)
            end = inside.size();
        const std::string_view line = inside.substr(from, end - from);
        // The last line puts this at size() + 1, which ends the loop. After a trailing line feed
        // there is one more pass with an empty line, which the check below drops.
        from = end + 1;
        if (language_utils::trim_unicode_whitespace(language_utils::strip_markup_tags(line))
                .empty())
            continue;
        if (!out.empty())
            out.push_back('\n');
        out.append(language_utils::trim_unicode_whitespace(subtitles::keep_style_tags(line)));
    }
    // A dropped line may have held a tag whose partner is on another line. Styling that no longer
    // balances is given up for the whole cue.
    return subtitles::style_tags_balanced(out) ? out : std::string();
}

// Tries each '<' in turn, so one that begins no tag is passed over.
bool has_ruby(std::string_view text) {
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
        const auto tag = language_utils::markup_tag_at(text, i);
        if (tag && language_utils::tag_base_name(*tag) == "ruby")
            return true;
    }
    return false;
}

}  // namespace

std::vector<CueMarkup> parse_cue_markup(std::string_view content, std::string_view path) {
    const subtitles::BlockOptions raw{.keep_markup = true, .line_joiner = "\n"};
    // Must choose the reader as parse_subtitle_file_to_segments does, or the entries would not
    // line up with its cues.
    const std::vector<subtitles::Cue> cues = subtitle_file_extension(path) == "vtt"
                                                 ? subtitles::read_vtt(content, raw)
                                                 : subtitles::read_srt(content, raw);
    std::vector<CueMarkup> out;
    out.reserve(cues.size());
    for (const subtitles::Cue& cue : cues) {
        // A cue of markup alone is none to the cleaning reader.
        if (language_utils::trim_unicode_whitespace(clean_subtitle_text(cue.text)).empty())
            continue;
        // A voice WebVTT lets run to the cue's end is closed there, to nest like the others.
        const std::string text = subtitles::close_voice_spans(cue.text);
        // The wrapper's inside points into the local text above, so that string has to stay alive
        // until styled_text has made its copy.
        Wrapped wrapped = wrapper_of(text);
        CueMarkup markup{std::move(wrapped.wrapper), styled_text(wrapped.inside)};
        // Taken from the cue as read, outer tags included, so it can replace a whole cue text
        // later.
        if (has_ruby(cue.text))
            markup.ruby_source = subtitles::join_trimmed_lines(cue.text);
        out.push_back(std::move(markup));
    }
    return out;
}

void keep_styling_tags(std::vector<SubtitleSegment>& cues, const std::vector<CueMarkup>& markup) {
    if (cues.size() != markup.size())
        return;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (!markup[i].styled.empty())
            cues[i].text = markup[i].styled;
    }
}

void restore_cue_markup(std::vector<SubtitleSegment>& translated,
                        const std::vector<CueMarkup>& markup) {
    if (translated.size() != markup.size())
        return;
    for (std::size_t i = 0; i < translated.size(); ++i) {
        std::string& text = translated[i].text;
        const std::string& ruby = markup[i].ruby_source;
        // Ruby returns only when the words are unchanged once both sides are cleaned, since its
        // readings belong to the source words.
        if (!ruby.empty() && clean_subtitle_text(text) == clean_subtitle_text(ruby)) {
            text = ruby;
            // The ruby source still has its own outer tags; going on would add the wrapper a
            // second time.
            continue;
        }
        // Tags the model broke or made up would draw as text or style the wrong words.
        if (!subtitles::style_tags_fit(text, markup[i].styled))
            text = clean_subtitle_text(text);
        // Comes after the tag check, which compares against styling that excludes the wrapper.
        // With the wrapper <i>, "Hallo" becomes "<i>Hallo</i>".
        if (!markup[i].wrapper.open.empty())
            text = markup[i].wrapper.open + text + markup[i].wrapper.close;
    }
}

// Every extension other than vtt is read as SRT, ass and ssa included.
std::vector<SubtitleSegment> parse_subtitle_file_to_segments(std::string_view content,
                                                             std::string_view path) {
    if (subtitle_file_extension(path) == "vtt")
        return parse_vtt_to_segments(content);
    return parse_srt_to_segments(content);
}

// Unlike the segment version above, this one also has a reader for ass and ssa; any other
// extension but vtt falls to SRT.
std::vector<TranscriptSegment> parse_subtitle_file_to_transcript_segments(std::string_view content,
                                                                          std::string_view path) {
    const std::string extension = subtitle_file_extension(path);
    if (extension == "vtt")
        return subtitles::cues_as<TranscriptSegment>(subtitles::read_vtt(content, kCleanBlocks));
    if (extension == "ass" || extension == "ssa")
        return parse_ass_to_transcript_segments(content);
    return subtitles::cues_as<TranscriptSegment>(subtitles::read_srt(content, kCleanBlocks));
}

}  // namespace tarnwick::commands::ai_subtitles
