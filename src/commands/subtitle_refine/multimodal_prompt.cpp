/*
 * Turns one audio chunk's cues and pre-analysis into the refinement prompt, and builds the JSON
 * schema for the answer. The cue count, the cues as JSON and the context blocks are each made as a
 * string first, and fill_template then sets them into the fixed wording in one pass. Both public
 * functions work from their arguments and constants alone, so calls share no state.
 */
#include "commands/subtitle_refine/multimodal_prompt.h"

#include <array>
#include <exception>
#include <string_view>

#include "commands/subtitle_refine/multimodal_prompt_text.h"

namespace tarnwick::commands::subtitle_refine {
namespace {

constexpr std::string_view kUnknown = "Unknown";
constexpr std::string_view kNoThemes = "None";

std::string cue_json(std::span<const SubtitleSegment> segments) {
    try {
        utils::OrderedJson cues = utils::OrderedJson::array();
        for (const SubtitleSegment& s : segments)
            cues.push_back(s.to_json());
        return cues.dump(2, ' ', false, utils::OrderedJson::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

void append_line(std::string& out, std::string_view label,
                 const std::optional<std::string>& value) {
    out.append(label);
    // Only a missing value reads as "Unknown"; one that is present but empty leaves nothing after
    // the label.
    out.append(value ? std::string_view(*value) : kUnknown);
    out.push_back('\n');
}

void append_content_block(std::string& out, const pre_analysis::ContentSummary& summary) {
    out.append("\n**CONTENT CONTEXT** (to help with accurate correction):\n");
    append_line(out, "- Genre: ", summary.genre);
    append_line(out, "- Topic: ", summary.topic);
    append_line(out, "- Style: ", summary.style);
    out.append("- Key Themes: ");
    if (summary.key_themes.empty())
        out.append(kNoThemes);
    for (std::size_t i = 0; i < summary.key_themes.size(); ++i) {
        if (i > 0)
            out.append(", ");
        out.append(summary.key_themes[i]);
    }
    out.append(
        "\n\nUse this context to make better judgments about terminology and corrections.\n"
        "For example, if the genre is \"tech review\", technical terms in the transcription are "
        "more likely to be correct.\n");
}

void append_glossary_block(std::string& out, const std::vector<GlossaryItem>& glossary) {
    out.append("\n**GLOSSARY TERMS**:\n");
    // The sentence after the JSON speaks of keep_original, so that name has to match the field the
    // JSON carries.
    out.append(pre_analysis::glossary_prompt_json(glossary));
    out.append(
        "\n\nApply these terms consistently. If keep_original is true, keep the term as-is.\n");
}

void append_speaker_block(std::string& out,
                          const std::vector<pre_analysis::SpeakerProfile>& speakers) {
    out.append("\n**SPEAKER PROFILES**:\n");
    out.append(pre_analysis::speakers_prompt_json(speakers));
    out.append("\n\nAssign speaker IDs to each segment based on voice matching.\n");
}

std::string context_blocks(const MultiModalRefinementOptions& options) {
    std::string out;
    // Each block opens and ends with a newline, so any subset of them joins cleanly. With none,
    // the result is empty and the template's "{context}" line is left blank.
    if (options.content_summary)
        append_content_block(out, *options.content_summary);
    if (!options.glossary.empty())
        append_glossary_block(out, options.glossary);
    if (!options.speakers.empty())
        append_speaker_block(out, options.speakers);
    return out;
}

// One pass over the template: text put in is never searched again, so a cue that happens
// to contain "{n}" stays as written.
std::string fill_template(std::string_view tpl, std::string_view count, std::string_view context,
                          std::string_view cues) {
    struct Slot {
        std::string_view name;
        std::string_view value;
    };
    const std::array<Slot, 3> slots{{{"{n}", count}, {"{context}", context}, {"{cues}", cues}}};
    std::string out;
    out.reserve(tpl.size() + context.size() + cues.size() + 5 * count.size());
    std::size_t from = 0;
    for (std::size_t at = tpl.find('{'); at != std::string_view::npos; at = tpl.find('{', at)) {
        const Slot* hit = nullptr;
        for (const Slot& slot : slots) {
            if (tpl.substr(at).starts_with(slot.name)) {
                hit = &slot;
                break;
            }
        }
        // A brace of the wording's own JSON examples, as in {"start": 0.0, matches no slot: the
        // search moves on by one and `from` stays, so that text is copied with the next stretch.
        if (hit == nullptr) {
            ++at;
            continue;
        }
        // For "a{n}b" with count "12", `at` is 1: "a" and "12" are written, `at` and `from` become
        // 4, and the tail after the loop adds "b".
        out.append(tpl.substr(from, at - from));
        out.append(hit->value);
        at += hit->name.size();
        from = at;
    }
    out.append(tpl.substr(from));
    return out;
}

utils::Json typed(std::string_view type) {
    // One inner pair led by a string makes an object, so typed("array") is {"type":"array"}.
    return utils::Json{{"type", type}};
}

}  // namespace

std::string build_multimodal_refinement_prompt(std::span<const SubtitleSegment> segments,
                                               const MultiModalRefinementOptions& options) {
    // fill_template takes views of these temporaries, which live until the full expression ends;
    // the string it returns owns its text.
    return fill_template(kMultimodalRefinementTemplate, std::to_string(segments.size()),
                         context_blocks(options), cue_json(segments));
}

utils::Json build_refinement_response_schema() {
    utils::Json cue = typed("object");
    cue["properties"] = utils::Json{{"start", typed("number")},
                                    {"end", typed("number")},
                                    {"text", typed("string")},
                                    {"speaker", typed("string")}};
    cue["required"] = utils::Json::array({"start", "end", "text"});
    utils::Json schema = typed("array");
    schema["items"] = std::move(cue);
    return schema;
}

}  // namespace tarnwick::commands::subtitle_refine
