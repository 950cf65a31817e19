/*
 * Swaps retired model names for their successors through a small table searched from the top.
 */
#include "commands/ai_subtitles/model/model_names.h"

#include "logger/log.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

struct RetiredModel {
    std::string_view name;
    std::string_view replacement;
};

constexpr RetiredModel kRetiredModels[] = {
    {"gemini-3.1-flash-lite-preview", "gemini-3.1-flash-lite"},
};

}  // namespace

void normalize_legacy_gemini_model(std::string& model, std::string_view context) {
    for (const auto& retired : kRetiredModels) {
        // The comparison is exact, so a name with a prefix or different letter case is left alone.
        if (model != retired.name)
            continue;
        std::string message = "[Sub:Model] migrated_legacy_model context=";
        message.append(context)
            .append(" model=")
            .append(retired.name)
            .append(" target=")
            .append(retired.replacement);
        logger::info(logger::targets::kAiSubtitles, message);
        model = std::string(retired.replacement);
        // The replacement is not looked up in turn, so a table entry must name the final model
        // directly.
        return;
    }
}

}  // namespace tarnwick::commands::ai_subtitles
