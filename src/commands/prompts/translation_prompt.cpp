/*
 * Builds a prompt by appending fixed text and rendered data to one string, so the order of the
 * appends is the order the model reads. Language codes become names through a table, and segments
 * are written by SubtitleSegment::to_json after their times are rounded. Nothing is kept between
 * calls.
 */
#include "commands/prompts/translation_prompt.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "commands/prompts/translation_prompt_text.h"
#include "subtitles/inline_tags.h"

namespace tarnwick::commands::prompts {

namespace {

// A regional code needs its own row, since the lookup does not fall back to the part before the
// hyphen: "de-AT" is not listed, so the prompt would carry "de-AT" and not "Deutsch".
constexpr std::pair<std::string_view, std::string_view> kLanguageNames[] = {
    {"zh", "简体中文"},      {"zh-CN", "简体中文"},      {"zh-Hans", "简体中文"},
    {"zh-TW", "繁体中文"},   {"zh-Hant", "繁体中文"},    {"en", "English"},
    {"en-US", "English"},    {"en-GB", "English"},       {"ja", "日本語"},
    {"ja-JP", "日本語"},     {"ko", "한국어"},           {"ko-KR", "한국어"},
    {"fr", "Français"},      {"fr-FR", "Français"},      {"de", "Deutsch"},
    {"de-DE", "Deutsch"},    {"es", "Español"},          {"es-ES", "Español"},
    {"pt", "Português"},     {"pt-PT", "Português"},     {"pt-BR", "Português"},
    {"ru", "Русский"},       {"ru-RU", "Русский"},       {"ar", "العربية"},
    {"ar-SA", "العربية"},    {"it", "Italiano"},         {"it-IT", "Italiano"},
    {"nl", "Nederlands"},    {"nl-NL", "Nederlands"},    {"pl", "Polski"},
    {"pl-PL", "Polski"},     {"tr", "Türkçe"},           {"tr-TR", "Türkçe"},
    {"vi", "Tiếng Việt"},    {"vi-VN", "Tiếng Việt"},    {"th", "ไทย"},
    {"th-TH", "ไทย"},        {"id", "Bahasa Indonesia"}, {"id-ID", "Bahasa Indonesia"},
    {"ms", "Bahasa Melayu"}, {"ms-MY", "Bahasa Melayu"},
};

// Times at most to the millisecond: a time read as 176.456 and moved by a sum would otherwise
// reach the model as 176.45600000000002.
double to_millis(double seconds) {
    // NaN and infinity pass through unchanged and end up as null in the JSON.
    return std::isfinite(seconds) ? std::round(seconds * 1000.0) / 1000.0 : seconds;
}

std::string segments_json(const std::vector<segmentation::SubtitleSegment>& segments) {
    utils::OrderedJson list = utils::OrderedJson::array();
    for (const auto& s : segments)
        list.push_back(segmentation::SubtitleSegment{to_millis(s.start), to_millis(s.end), s.text}
                           .to_json());
    return list.dump(2, ' ', false, utils::OrderedJson::error_handler_t::replace);
}

}  // namespace

std::string_view format_language_name(std::string_view code) {
    for (const auto& [key, name] : kLanguageNames)
        if (key == code)
            return name;
    // This view is the caller's own text, so it is valid only as long as the argument's storage.
    return code;
}

std::string build_translation_prompt(const std::vector<segmentation::SubtitleSegment>& segments,
                                     std::string_view target_language,
                                     const std::vector<pre_analysis::GlossaryItem>& glossary,
                                     const std::vector<std::string>& previous_context) {
    std::string prompt(kTranslationHead);
    prompt += format_language_name(target_language);
    prompt += kTranslationAfterLanguage;
    if (!glossary.empty()) {
        prompt += kTranslationGlossaryOpen;
        prompt += pre_analysis::glossary_prompt_json(glossary);
        prompt += kTranslationGlossaryClose;
    }
    if (!previous_context.empty()) {
        prompt += kTranslationPreviousOpen;
        for (std::size_t i = 0; i < previous_context.size(); ++i) {
            // Newlines go only between entries: "A" and "B" give "1. A", a newline, then "2. B".
            // The two newlines after the loop leave a blank line before the input heading.
            if (i > 0)
                prompt += '\n';
            prompt += std::to_string(i + 1);
            prompt += ". ";
            prompt += previous_context[i];
        }
        prompt += "\n\n";
    }
    prompt += kTranslationInputOpen;
    prompt += segments_json(segments);
    prompt += kTranslationRules;
    const auto styled = [](const segmentation::SubtitleSegment& s) {
        return subtitles::has_style_tags(s.text);
    };
    // The tag rule is numbered 7 and continues the six in kTranslationRules, so it has to follow
    // them directly; one styled cue is enough to add it.
    if (std::any_of(segments.begin(), segments.end(), styled))
        prompt += kTranslationTagRule;
    prompt += kTranslationAnswerFormat;
    return prompt;
}

}  // namespace tarnwick::commands::prompts
