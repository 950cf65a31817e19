/*
 * Walks the subtasks of a create request in order and returns the first complaint found, or
 * success when there is none. check_create_request tests the list and each dependency index
 * itself, then hands the options that are present to check_models, which picks the rule by their
 * kind: a speech model needs a known provider, a Gemini model a known prefix. No service is asked,
 * so a name that passes here may still be one its provider does not have.
 */
#include "commands/ai_subtitles/store/create_checks.h"
#include "utils/ascii_text.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarnwick::commands::ai_subtitles {

namespace {

// "provider:model" of a speech service we have; empty means the default.
bool known_speech_model(std::string_view model) {
    if (model.empty())
        return true;
    const auto colon = model.find(':');
    // Refuses a name without a colon and one with nothing after it: in "groq:" the colon is at 4,
    // and 4 + 1 equals the size 5.
    if (colon == std::string_view::npos || colon + 1 == model.size())
        return false;
    // Only the provider is compared, ignoring case; what follows the colon is accepted as it
    // stands.
    const std::string provider = utils::ascii_lower(model.substr(0, colon));
    return provider == "openai" || provider == "groq";
}

// A Gemini model name, bare or as "models/<name>"; empty means the default.
bool known_gemini_model(std::string_view model) {
    const std::string lower = utils::ascii_lower(model);
    return lower.empty() || lower.starts_with("gemini") || lower.starts_with("models/gemini");
}

Result<void> unknown(std::string_view model) {
    return fail(fmt::format("Unknown model: {}", model));
}

Result<void> check_models(const SubTaskOptions& options) {
    if (const auto* o = options.get_if<TranscribeOptions>(); o && !known_speech_model(o->model))
        return unknown(o->model);
    if (const auto* o = options.get_if<TranscribeWithRefineOptions>()) {
        if (!known_speech_model(o->transcribe_model))
            return unknown(o->transcribe_model);
        if (!known_gemini_model(o->refine_model))
            return unknown(o->refine_model);
    }
    if (const auto* o = options.get_if<TranslateOptions>(); o && !known_gemini_model(o->model))
        return unknown(o->model);
    if (const auto* o = options.get_if<TranscriptOptions>(); o && !known_gemini_model(o->model))
        return unknown(o->model);
    return {};
}

}  // namespace

Result<void> check_create_request(const CreateTaskGroupRequest& req) {
    if (req.subtasks.empty())
        return fail("A task group needs at least one subtask");
    for (std::size_t p = 0; p < req.subtasks.size(); ++p) {
        const CreateSubTaskRequest& sub = req.subtasks[p];
        // At p = 2 only 0 and 1 pass, so no subtask depends on itself and no cycle can form.
        if (sub.depends_on_index && *sub.depends_on_index >= p)
            return fail(
                fmt::format("Subtask {} depends on subtask {}, which is not an earlier "
                            "subtask of the group",
                            p, *sub.depends_on_index));
        if (sub.options)
            if (auto checked = check_models(*sub.options); !checked)
                return checked;
    }
    return {};
}

}  // namespace tarnwick::commands::ai_subtitles
