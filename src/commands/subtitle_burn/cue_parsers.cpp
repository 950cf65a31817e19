#include "commands/subtitle_burn/cue_parsers.h"

#include "subtitles/ass_reader.h"
#include "subtitles/block_reader.h"
#include "subtitles/timestamps.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

// Burn-in keeps markup as written and joins a cue's lines with the ASS hard break.
constexpr subtitles::BlockOptions kBurnBlocks{
    .keep_markup = true, .line_joiner = "\\N", .keep_settings = true};

SubtitleCue as_burn_cue(subtitles::Cue&& cue) {
    SubtitleCue out = subtitles::cue_as<SubtitleCue>(std::move(cue));
    out.settings = std::move(cue.settings);
    return out;
}

std::vector<SubtitleCue> as_burn_cues(std::vector<subtitles::Cue> cues) {
    std::vector<SubtitleCue> out;
    out.reserve(cues.size());
    for (subtitles::Cue& cue : cues)
        out.push_back(as_burn_cue(std::move(cue)));
    return out;
}

}  // namespace

utils::OrderedJson SubtitleCue::to_json() const {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["start"] = start;
    out["end"] = end;
    out["text"] = text;
    if (!settings.empty())
        out["settings"] = settings;
    return out;
}

std::optional<double> parse_subtitle_time(std::string_view text) {
    return subtitles::read_clock_time(text, true);
}

std::optional<SubtitleCue> parse_subtitle_block(std::string_view block) {
    // Blank lines inside are dropped rather than ending the block.
    std::vector<std::string_view> lines;
    for (const auto& piece : subtitles::split_cue_blocks(block, false))
        lines.insert(lines.end(), piece.begin(), piece.end());
    auto cue = subtitles::read_cue_block(lines, kBurnBlocks);
    if (!cue)
        return std::nullopt;
    return as_burn_cue(std::move(*cue));
}

std::vector<SubtitleCue> parse_srt_cues(std::string_view content) {
    // SubRip has no cue settings; words after the end time are not placements.
    subtitles::BlockOptions options = kBurnBlocks;
    options.keep_settings = false;
    return as_burn_cues(subtitles::read_srt(content, options));
}

std::vector<SubtitleCue> parse_vtt_cues(std::string_view content) {
    return as_burn_cues(subtitles::read_vtt(content, kBurnBlocks));
}

std::vector<SubtitleCue> parse_ass_cues(std::string_view content) {
    return as_burn_cues(subtitles::read_ass(content, {}));
}

}  // namespace tarnwick::commands::subtitle_burn
