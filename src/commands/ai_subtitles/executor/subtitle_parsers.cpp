#include "commands/ai_subtitles/executor/subtitle_parsers.h"

#include <cstddef>

#include "commands/language_utils/char_classes.h"
#include "commands/language_utils/subtitle_text.h"
#include "subtitles/ass_reader.h"
#include "subtitles/block_reader.h"
#include "subtitles/document_writer.h"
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

std::string clean_subtitle_text(std::string_view raw) {
    return subtitles::join_trimmed_lines(language_utils::strip_markup_tags(raw));
}

std::vector<SubtitleSegment> parse_srt_to_segments(std::string_view content) {
    return as_segments(subtitles::read_srt(content, kCleanBlocks));
}

std::vector<SubtitleSegment> parse_vtt_to_segments(std::string_view content) {
    return as_segments(subtitles::read_vtt(content, kCleanBlocks));
}

std::vector<std::string> parse_vtt_cue_settings(std::string_view content) {
    subtitles::BlockOptions options = kCleanBlocks;
    options.keep_settings = true;
    std::vector<std::string> settings;
    for (subtitles::Cue& cue : subtitles::read_vtt(content, options))
        settings.push_back(std::move(cue.settings));
    return settings;
}

std::string with_vtt_cue_settings(std::string_view vtt, const std::vector<std::string>& settings) {
    std::string out;
    out.reserve(vtt.size() + 16 * settings.size());
    std::size_t cue = 0;
    std::size_t from = 0;
    while (from < vtt.size()) {
        std::size_t end = vtt.find('\n', from);
        if (end == std::string_view::npos)
            end = vtt.size();
        const std::string_view line = vtt.substr(from, end - from);
        out.append(line);
        // Texts never hold an arrow (the writer escapes it), so this is a timing line.
        if (line.find(subtitles::kCueArrow) != std::string_view::npos) {
            if (cue < settings.size() && !settings[cue].empty()) {
                out.push_back(' ');
                out.append(settings[cue]);
            }
            ++cue;
        }
        if (end < vtt.size())
            out.push_back('\n');
        from = end + 1;
    }
    return out;
}

std::vector<TranscriptSegment> parse_ass_to_transcript_segments(std::string_view content) {
    return subtitles::cues_as<TranscriptSegment>(subtitles::read_ass(
        content, {.keywords_any_case = true, .comma_is_point = false, .trim_lines = true}));
}

namespace {

bool is_wrapper_tag(std::string_view name) {
    return name == "i" || name == "b" || name == "u" || name == "font";
}

// The tags that open the text and are closed only at its very end, outermost first.
CueWrapper wrapper_of(std::string_view text) {
    CueWrapper out;
    std::vector<std::string> closes;
    while (true) {
        text = language_utils::trim_unicode_whitespace(text);
        const auto open = language_utils::markup_tag_at(text, 0);
        if (!open || open->closing || !is_wrapper_tag(open->name))
            break;
        const std::string close = "</" + std::string(open->name) + ">";
        // The first close of that tag must be the text's end, or the tag wraps only a part.
        const std::size_t at = text.find(close, open->length);
        if (at == std::string_view::npos || at + close.size() != text.size())
            break;
        out.open.append(text.substr(0, open->length));
        closes.push_back(close);
        text = text.substr(open->length, at - open->length);
    }
    for (auto it = closes.rbegin(); it != closes.rend(); ++it)
        out.close.append(*it);
    return out;
}

}  // namespace

std::vector<CueWrapper> parse_cue_wrappers(std::string_view content, std::string_view path) {
    const subtitles::BlockOptions raw{.keep_markup = true, .line_joiner = "\n"};
    const std::vector<subtitles::Cue> cues = subtitle_file_extension(path) == "vtt"
                                                 ? subtitles::read_vtt(content, raw)
                                                 : subtitles::read_srt(content, raw);
    std::vector<CueWrapper> out;
    out.reserve(cues.size());
    for (const subtitles::Cue& cue : cues) {
        // A cue of markup alone is none to the cleaning reader.
        if (language_utils::trim_unicode_whitespace(clean_subtitle_text(cue.text)).empty())
            continue;
        out.push_back(wrapper_of(cue.text));
    }
    return out;
}

void restore_cue_wrappers(std::vector<SubtitleSegment>& cues,
                          const std::vector<CueWrapper>& wrappers) {
    if (cues.size() != wrappers.size())
        return;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (!wrappers[i].open.empty())
            cues[i].text = wrappers[i].open + cues[i].text + wrappers[i].close;
    }
}

std::vector<SubtitleSegment> parse_subtitle_file_to_segments(std::string_view content,
                                                             std::string_view path) {
    if (subtitle_file_extension(path) == "vtt")
        return parse_vtt_to_segments(content);
    return parse_srt_to_segments(content);
}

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
