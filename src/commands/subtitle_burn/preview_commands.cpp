/*
 * Answers two requests of the burn-in screen: the font list and the cues of one subtitle file. For
 * cues, the path from the request goes to load_cues_from_path, which reads the text and picks a
 * parser by format, and the result leaves through to_json in the response envelope. Both commands
 * log the full error and answer with a code and a message worded for the screen; the cue command
 * picks these by the reason the error carries.
 */
#include "commands/subtitle_burn/preview_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "commands/subtitle_burn/font_cache.h"
#include "commands/subtitle_burn/log_target.h"
#include "commands/subtitle_burn/subtitle_preparation.h"
#include "engine/output_files.h"
#include "error_handling/user_facing.h"
#include "logger/log.h"
#include "utils/encoding.h"

namespace tarnwick::commands::subtitle_burn {

Result<LoadSubtitleBurnCuesRequest> LoadSubtitleBurnCuesRequest::from_json(
    const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct LoadSubtitleBurnCuesRequest", {"subtitle_path"});
    LoadSubtitleBurnCuesRequest out;
    r.required("subtitle_path", out.subtitle_path, utils::json_value::text);
    return r.finish(std::move(out));
}

utils::OrderedJson LoadSubtitleBurnCuesResult::to_json() const {
    utils::OrderedJson list = utils::OrderedJson::array();
    for (const SubtitleCue& cue : cues)
        list.push_back(cue.to_json());
    utils::OrderedJson out = utils::OrderedJson::object();
    out["cues"] = std::move(list);
    out["format"] = format;
    out["styled"] = styled;
    // The key is left out rather than sent as null, so a reader can tell a styled file by its
    // presence.
    if (ass_content)
        out["ass_content"] = *ass_content;
    return out;
}

Result<LoadSubtitleBurnCuesResult> load_cues_from_path(const std::string& subtitle_path) {
    std::error_code ec;
    // With the error_code overload a missing path, a folder and a path that cannot be examined all
    // end here without an exception; a link to a regular file passes.
    if (!std::filesystem::is_regular_file(subtitle_path, ec))
        return fail(std::string(kCueFileUnavailable));
    LoadSubtitleBurnCuesResult result;
    result.format = subtitle_format(subtitle_path);
    // Read before the format is judged, so a file that cannot be read reports that error even when
    // its format is unsupported too.
    auto text = read_subtitle_text(subtitle_path);
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (result.format == "srt") {
        result.cues = parse_srt_cues(*text);
    } else if (result.format == "vtt") {
        result.cues = parse_vtt_cues(*text);
    } else if (result.format == "ass" || result.format == "ssa") {
        result.cues = parse_ass_cues(*text);
        result.styled = true;
        // The move must stay after parsing, which still needs the text; it saves a copy of the
        // whole document.
        result.ass_content = std::move(*text);
    } else {
        return fail(std::string(kUnsupportedFormat));
    }
    return result;
}

api_response::ApiResponse list_subtitle_burn_fonts() {
    auto fonts = cached_system_fonts();
    if (!fonts) {
        // The warning is the one place where the cause is kept, since the answer below carries
        // fixed words only.
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Burn] Failed to list fonts: {}", fonts.error().message));
        return api_response::ApiResponse::fail("SUBTITLE_BURN_FONTS_FAILED",
                                               "Subtitle burn fonts could not be loaded");
    }
    utils::OrderedJson list = utils::OrderedJson::array();
    for (const SubtitleBurnFont& font : *fonts)
        list.push_back(font.to_json());
    return api_response::ApiResponse::ok(std::move(list));
}

api_response::ApiResponse load_subtitle_burn_cues(const LoadSubtitleBurnCuesRequest& req) {
    auto loaded = load_cues_from_path(req.subtitle_path);
    if (!loaded) {
        logger::warn(kLogTarget, fmt::format("[Sub:Burn] Failed to load subtitle cues: {}",
                                             loaded.error().message));
        // Only what the user can mend reaches the screen, each under a code of its own that the
        // screen words: the encoding, or a file that is too large for a subtitle.
        const std::string& why = loaded.error().message;
        // The cases below are told apart by this reason, not by the message, so rewording a
        // message does not change the code sent.
        const std::string& reason = loaded.error().service.reason;
        if (reason == utils::kNotUtf8Reason) {
            return api_response::ApiResponse::fail(
                std::string(error_handling::kSubtitleNotUtf8Reason),
                fmt::format("{}: {}", kCuesNotLoaded, utils::kNotUtf8Text));
        }
        // Only the part after the last ": " is shown: "a: b: too big" yields "too big", which
        // drops whatever the message says before it. A too-large error without that separator
        // falls through to the general answer.
        if (const auto at = why.rfind(": ");
            reason == engine::kTooLargeInputReason && at != std::string::npos) {
            return api_response::ApiResponse::fail(
                std::string(kSubtitleTooLargeCode),
                fmt::format("{}: {}", kCuesNotLoaded, why.substr(at + 2)));
        }
        return api_response::ApiResponse::fail(std::string(kCuesFailedCode),
                                               std::string(kCuesNotLoaded));
    }
    return api_response::ApiResponse::ok(loaded->to_json());
}

}  // namespace tarnwick::commands::subtitle_burn
