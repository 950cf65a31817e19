/*
 * Converts the result of a finished subtask to tagged JSON and back, and answers questions about
 * how degraded that result is. Each alternative has its own fields, while the warning text and its
 * codes lie beside them at the top level, whichever alternative is held. Reading therefore picks
 * the alternative by tag, reads its fields, and hands the still open reader to a shared helper
 * that adds the warning parts and closes it. The three queries at the end look at the codes and
 * the kind of result, not at the warning text.
 */
#include "commands/ai_subtitles/model/subtask_output.h"

#include "commands/ai_subtitles/model/json_write.h"
#include "commands/ai_subtitles/model/notice_codes.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::commands::ai_subtitles {

namespace {

// The order matches the case numbers in from_json. The tags are spelled again as literals in
// to_json, so both places must agree or stored rows stop reading back.
constexpr std::string_view kOutputTags[] = {"transcription", "refinement", "translation",
                                            "transcript", "subtitle_burn"};
constexpr std::string_view kOutputRecord = "internally tagged enum SubTaskOutput";

// Every alternative reads the shared top-level warning and its codes last.
template <typename V>
Result<SubTaskOutput> finish(utils::RecordReader& r, V v) {
    // The reader comes in by reference with the alternative's own fields already read, so a
    // failure among those is still pending here and comes out through r.finish.
    std::optional<std::string> warning;
    r.optional("warning", warning, utils::json_value::text);
    std::vector<utils::Notice> codes;
    // A missing key leaves the list empty. The codes are skipped once an earlier read has failed,
    // so that a second failure is not recorded on top of the first.
    if (const utils::JsonNode* node = r.get("warning_codes"); node != nullptr && r.ok()) {
        auto read = utils::notices_from_json(*node);
        if (read)
            codes = std::move(*read);
        else
            r.fail_at("warning_codes", read.error().message);
    }
    // The braces fill the members in declaration order: value, warning, warning_codes. Reordering
    // them in the struct would break this line.
    return r.finish(SubTaskOutput{std::move(v), std::move(warning), std::move(codes)});
}

}  // namespace

utils::OrderedJson SubTaskOutput::to_json() const {
    utils::OrderedJson out = json_object(6);
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Transcription>) {
                out["type"] = "transcription";
                out["verbose_json_path"] = v.verbose_json_path;
                out["srt_path"] = v.srt_path;
                if (v.vtt_path)
                    out["vtt_path"] = *v.vtt_path;
                if (v.txt_path)
                    out["txt_path"] = *v.txt_path;
                // False is expressed by leaving the key out, and the reader turns a missing key
                // back into false.
                if (v.first_pass_kept)
                    out["first_pass_kept"] = true;
            } else if constexpr (std::is_same_v<V, Refinement>) {
                out["type"] = "refinement";
                out["refined_srt_path"] = v.refined_srt_path;
            } else if constexpr (std::is_same_v<V, Translation>) {
                out["type"] = "translation";
                out["translated_srt_path"] = v.translated_srt_path;
                out["target_language"] = v.target_language;
                if (v.vtt_path)
                    out["vtt_path"] = *v.vtt_path;
            } else if constexpr (std::is_same_v<V, Transcript>) {
                out["type"] = "transcript";
                out["markdown_path"] = v.markdown_path;
                if (v.docx_path)
                    out["docx_path"] = *v.docx_path;
                if (v.txt_path)
                    out["txt_path"] = *v.txt_path;
            } else {
                out["type"] = "subtitle_burn";
                out["output_video_path"] = v.output_video_path;
                out["video_path"] = v.video_path;
                out["subtitle_path"] = v.subtitle_path;
                // JSON has no NaN or infinity, so there are three outcomes: 12.5 is written as
                // 12.5, NaN as null, and an absent duration gets no key at all.
                if (v.duration) {
                    out["duration"] = std::isfinite(*v.duration) ? utils::OrderedJson(*v.duration)
                                                                 : utils::OrderedJson(nullptr);
                }
            }
        },
        value);
    // Written after the visit, so the warning keys follow the fields of whichever alternative was
    // held.
    if (warning)
        out["warning"] = *warning;
    if (!warning_codes.empty())
        out["warning_codes"] = utils::notices_to_json(warning_codes);
    return out;
}

std::string SubTaskOutput::to_json_text() const {
    return utils::dump_json(to_json());
}

Result<SubTaskOutput> SubTaskOutput::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    auto tag = utils::read_variant_tag(node, kOutputRecord, "type", kOutputTags);
    if (!tag)
        return std::unexpected(tag.error());
    switch (*tag) {
        case 0: {
            utils::RecordReader r(node, "struct variant SubTaskOutput::Transcription",
                                  {"verbose_json_path", "srt_path", "vtt_path", "txt_path",
                                   "first_pass_kept", "warning", "warning_codes"});
            Transcription v;
            r.required("verbose_json_path", v.verbose_json_path, text);
            r.required("srt_path", v.srt_path, text);
            r.optional("vtt_path", v.vtt_path, text);
            r.optional("txt_path", v.txt_path, text);
            // The field is a plain bool, while an optional read needs an optional target, so a
            // local takes the value and absence collapses to false.
            std::optional<bool> kept;
            r.optional("first_pass_kept", kept, utils::json_value::boolean);
            v.first_pass_kept = kept.value_or(false);
            // The reader must not be finished before this call, since the helper still has the two
            // warning keys to read from it. The other cases end the same way.
            return finish(r, std::move(v));
        }
        case 1: {
            utils::RecordReader r(node, "struct variant SubTaskOutput::Refinement",
                                  {"refined_srt_path", "warning", "warning_codes"});
            Refinement v;
            r.required("refined_srt_path", v.refined_srt_path, text);
            return finish(r, std::move(v));
        }
        case 2: {
            utils::RecordReader r(
                node, "struct variant SubTaskOutput::Translation",
                {"translated_srt_path", "target_language", "vtt_path", "warning",
                 "warning_codes"});
            Translation v;
            r.required("translated_srt_path", v.translated_srt_path, text);
            r.required("target_language", v.target_language, text);
            r.optional("vtt_path", v.vtt_path, text);
            return finish(r, std::move(v));
        }
        case 3: {
            utils::RecordReader r(
                node, "struct variant SubTaskOutput::Transcript",
                {"markdown_path", "docx_path", "txt_path", "warning", "warning_codes"});
            Transcript v;
            r.required("markdown_path", v.markdown_path, text);
            r.optional("docx_path", v.docx_path, text);
            r.optional("txt_path", v.txt_path, text);
            return finish(r, std::move(v));
        }
        // Index 4, "subtitle_burn". Another tag in the table would need its own case, or it would
        // be read as a burn.
        default: {
            utils::RecordReader r(node, "struct variant SubTaskOutput::SubtitleBurn",
                                  {"output_video_path", "video_path", "subtitle_path", "duration",
                                   "warning", "warning_codes"});
            SubtitleBurn v;
            r.required("output_video_path", v.output_video_path, text);
            r.required("video_path", v.video_path, text);
            r.required("subtitle_path", v.subtitle_path, text);
            r.optional("duration", v.duration, utils::json_value::f64);
            return finish(r, std::move(v));
        }
    }
}

Result<SubTaskOutput> SubTaskOutput::from_json_text(std::string_view text) {
    return utils::read_json_text(text, [](const utils::JsonNode& n) { return from_json(n); });
}

// Both the kind and a code must match: a translation carrying kRefinementFailed gives false, a
// transcription carrying kRefinementFailedPartly gives true. A result with warning text but no
// codes also gives false.
bool SubTaskOutput::refinement_fell_back() const {
    if (transcription() == nullptr)
        return false;
    for (const utils::Notice& n : warning_codes)
        if (n.code == notice_codes::kRefinementFailed ||
            n.code == notice_codes::kRefinementFailedPartly)
            return true;
    return false;
}

// Wider than refinement_fell_back: kMadeFromFirstPass counts on whatever kind of output carries
// it. A translation with that code gives false there and true here, which is how the state of a
// first pass is seen on results derived from it.
bool SubTaskOutput::from_first_pass() const {
    if (refinement_fell_back())
        return true;
    for (const utils::Notice& n : warning_codes)
        if (n.code == notice_codes::kMadeFromFirstPass)
            return true;
    return false;
}

// The kind is tested first, so the code has no effect on other outputs. With no codes, any_of over
// the empty list gives false, meaning the translation is not reported as unfinished.
bool SubTaskOutput::translation_unfinished() const {
    if (translation() == nullptr)
        return false;
    return std::any_of(warning_codes.begin(), warning_codes.end(), [](const utils::Notice& n) {
        return n.code == notice_codes::kTranslationUnfinished;
    });
}

}  // namespace tarnwick::commands::ai_subtitles
