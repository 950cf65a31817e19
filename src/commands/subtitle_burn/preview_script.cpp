/*
 * Turns the screen's cues and style into an ASS script for the live preview. A request is parsed
 * with its nested cues and style, widths_for supplies the character widths of the chosen font, and
 * the ASS writer gets all of these together with the frame size. The widths are kept per thread,
 * so requests share no font state across threads.
 */
#include "commands/subtitle_burn/preview_script.h"

#include <utility>

#include "commands/subtitle_burn/ass_writer.h"
#include "commands/subtitle_burn/font_cache.h"
#include "commands/subtitle_burn/line_wrap.h"

namespace tarnwick::commands::subtitle_burn {

namespace {

// Reads one element of the request's "cues" list; "settings" may be missing, the other three keys
// may not.
Result<SubtitleCue> cue_from_json(const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct SubtitleCue", {"start", "end", "text", "settings"});
    SubtitleCue cue;
    r.required("start", cue.start, utils::json_value::f64);
    r.required("end", cue.end, utils::json_value::f64);
    r.required("text", cue.text, utils::json_value::text);
    r.defaulted("settings", cue.settings, utils::json_value::text);
    return r.finish(std::move(cue));
}

// Path and face index must both match, as one font file can hold several faces. When the font list
// cannot be had, no font counts as listed and the widths are estimates.
bool listed(const std::string& path, std::uint32_t index) {
    auto fonts = cached_system_fonts();
    if (!fonts)
        return false;
    for (const SubtitleBurnFont& font : *fonts) {
        if (font.font_index == index && font_paths_equal(font.path, path))
            return true;
    }
    return false;
}

// Style edits rebuild the script many times with one font: each pool thread keeps the face it
// measured with last (a face serves one thread), so only a change of font opens a file.
const GlyphWidths& widths_for(const BurnInStyle& style) {
    // The initial values already agree with each other: no path, index 0 and estimated widths are
    // the right answer for a style without a font.
    struct Last {
        std::optional<std::string> path;
        std::uint32_t index = 0;
        GlyphWidths widths;
    };
    thread_local Last last;
    const std::uint32_t index = style.font_index.value_or(0);
    // Paths are compared as plain text here, so another spelling of the same path only costs a new
    // lookup.
    if (last.path == style.font_path && last.index == index)
        return last.widths;
    // Only fonts the picker offers are opened, as a burn opens only the font it resolved.
    last.widths = style.font_path && listed(*style.font_path, index)
                      ? GlyphWidths::of_font(*style.font_path, index)
                      : GlyphWidths();
    // The key is stored after the widths: if measuring throws, the old key still stands beside the
    // old widths. A font that was not listed is remembered as well, with its estimates.
    last.path = style.font_path;
    last.index = index;
    // The reference stays valid on this thread, but the next call with another font changes what
    // it refers to, so use it before calling again.
    return last.widths;
}

}  // namespace

Result<BuildSubtitleBurnPreviewRequest> BuildSubtitleBurnPreviewRequest::from_json(
    const utils::JsonNode& node) {
    utils::RecordReader r(node, "struct BuildSubtitleBurnPreviewRequest",
                          {"cues", "style", "width", "height"});
    BuildSubtitleBurnPreviewRequest out;
    r.required_record_list("cues", out.cues, "struct SubtitleCue", cue_from_json);
    r.required_record("style", out.style, "struct BurnInStyle",
                      [](const utils::JsonNode& n) { return BurnInStyle::from_json(n); });
    r.optional("width", out.width, utils::json_value::u32);
    r.optional("height", out.height, utils::json_value::u32);
    return r.finish(std::move(out));
}

// Width and height go on as they came, set or not; the choice for an absent size is left to the
// writer.
std::string preview_script(const BuildSubtitleBurnPreviewRequest& req) {
    return cues_to_ass_with_resolution(req.cues, req.style, req.width, req.height,
                                       widths_for(req.style));
}

api_response::ApiResponse build_subtitle_burn_preview(const BuildSubtitleBurnPreviewRequest& req) {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["script"] = preview_script(req);
    return api_response::ApiResponse::ok(std::move(out));
}

}  // namespace tarnwick::commands::subtitle_burn
