/*
 * Builds the complete text sent to the model for one chunk of segments. The language, once
 * trimmed, picks the instruction: empty or "auto" gives the organize-only text, and anything else
 * gives the translate text with the language's name inserted three times. The chunk's own text is
 * cleaned line by line, run together, and placed after the instruction. The state here is
 * constant, so calls do not affect one another.
 */
#include "commands/video_transcript/transcript_prompts.h"

#include <array>
#include <utility>

#include "commands/video_transcript/transcript_text.h"
#include "language_utils/char_classes.h"

namespace tarnwick::commands::video_transcript {

namespace {

// The closing line feed matters: the chunk's text is appended with no separator, so this is what
// puts it on a line of its own.
constexpr std::string_view kOrganizePrompt =
    "You are formatting subtitle text into a transcript.\n"
    "\n"
    "Task: Organize the input subtitle text into natural paragraphs.\n"
    "\n"
    "Rules:\n"
    "1. Use the original input language. Do not translate.\n"
    "2. Preserve the original content, wording, meaning, order, numbers, names, and existing "
    "punctuation.\n"
    "3. Do not summarize, rewrite, polish, simplify, expand, add content, omit content, or add "
    "conclusions.\n"
    "4. Only remove subtitle line breaks caused by cue boundaries and group the text into "
    "readable paragraphs.\n"
    "5. Do not output one line per subtitle cue.\n"
    "6. Output plain text paragraphs only. Separate paragraphs with one blank line. Do not "
    "output titles, bullets, lists, Markdown, timestamps, or explanations.\n"
    "\n"
    "Example:\n"
    "Input subtitle text:\n"
    "Most people can't\n"
    "take a 30-second elevator ride.\n"
    "They feel trapped.\n"
    "\n"
    "Correct output:\n"
    "Most people can't take a 30-second elevator ride. They feel trapped.\n"
    "\n"
    "Now process the real subtitle text below. The example only shows the required format; do "
    "not copy it.\n"
    "\n"
    "Subtitle text (timestamps and cue line breaks already removed):\n";

// The translate prompt around its three mentions of the language name.
constexpr std::string_view kTranslateBeforeTask =
    "You are formatting subtitle text into a transcript.\n"
    "\n"
    "Task: Faithfully translate the input subtitle text into ";
// The pieces are cut right at the name: the one before ends in a space and this one starts with a
// comma, giving "into Japanese, then organize". Moving a space or comma across a cut would show in
// the prompt.
constexpr std::string_view kTranslateBeforeRule1 =
    ", then organize it into natural paragraphs.\n"
    "\n"
    "Rules:\n"
    "1. Translate all content faithfully into ";
constexpr std::string_view kTranslateBeforeLastLine =
    ", preserving meaning, order, details, numbers, names, and terms.\n"
    "2. Do not summarize, rewrite beyond translation, polish beyond translation, simplify, "
    "expand, add content, omit content, or add conclusions.\n"
    "3. Keep existing punctuation where it still fits the target language; otherwise use "
    "equivalent target-language punctuation.\n"
    "4. Only remove subtitle line breaks caused by cue boundaries and group the translated text "
    "into readable paragraphs.\n"
    "5. Do not output one line per subtitle cue.\n"
    "6. Output plain text paragraphs only. Separate paragraphs with one blank line. Do not "
    "output titles, bullets, lists, Markdown, timestamps, or explanations.\n"
    "\n"
    "Format example only (English input translated to Simplified Chinese):\n"
    "Input subtitle text:\n"
    "Most people can't\n"
    "take a 30-second elevator ride.\n"
    "But Mei can.\n"
    "\n"
    "Example output:\n"
    "大多数人无法乘坐 30 秒的电梯。但 Mei 可以。\n"
    "\n"
    "Now process the real subtitle text below. The example only shows the required paragraph "
    "format; do not copy the example language. Output must be ";
constexpr std::string_view kTranslateEnd =
    ".\n"
    "\n"
    "Subtitle text (timestamps and cue line breaks already removed):\n";

// Searched from the top with exact comparison, so a regional code does not fall back to its base
// language: "fr-FR" and "fr" both need a row. A code such as "fr-CA" or "FR" finds nothing and
// stands in the prompt as written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kLanguageNames{{
    {"zh-CN", "Simplified Chinese"},
    {"zh", "Simplified Chinese"},
    {"zh-TW", "Traditional Chinese"},
    {"en-US", "English"},
    {"en", "English"},
    {"ja-JP", "Japanese"},
    {"ja", "Japanese"},
    {"ko-KR", "Korean"},
    {"ko", "Korean"},
    {"fr-FR", "French"},
    {"fr", "French"},
    {"de-DE", "German"},
    {"de", "German"},
    {"es-ES", "Spanish"},
    {"es", "Spanish"},
    {"pt-PT", "Portuguese"},
    {"pt-BR", "Portuguese"},
    {"pt", "Portuguese"},
    {"ru-RU", "Russian"},
    {"ru", "Russian"},
    {"ar-SA", "Arabic"},
    {"ar", "Arabic"},
    {"it-IT", "Italian"},
    {"it", "Italian"},
    {"nl-NL", "Dutch"},
    {"nl", "Dutch"},
    {"pl-PL", "Polish"},
    {"pl", "Polish"},
    {"tr-TR", "Turkish"},
    {"tr", "Turkish"},
    {"vi-VN", "Vietnamese"},
    {"vi", "Vietnamese"},
    {"th-TH", "Thai"},
    {"th", "Thai"},
    {"id-ID", "Indonesian"},
    {"id", "Indonesian"},
    {"ms-MY", "Malay"},
    {"ms", "Malay"},
}};

// Compares without regard to ASCII letter case, so "Auto" and "AUTO" count while "auto-en" does
// not. The folding is done by hand and therefore does not depend on the process locale.
bool is_auto(std::string_view code) {
    constexpr std::string_view kAuto = "auto";
    // Equal length is settled first, since the loop indexes kAuto with positions taken from code.
    if (code.size() != kAuto.size())
        return false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kAuto[i])
            return false;
    }
    return true;
}

}  // namespace

std::string transcript_language_display_name(std::string_view code) {
    for (const auto& [known, name] : kLanguageNames)
        if (known == code)
            return std::string(name);
    // An unknown code is no error: "sv" yields "sv", and the prompt then asks for a translation
    // into "sv".
    return std::string(code);
}

// Does no trimming itself, so " auto " passed directly would take the translate branch;
// build_transcript_prompt trims before calling.
std::string transcript_prompt_instruction(std::string_view language) {
    if (language.empty() || is_auto(language))
        return std::string(kOrganizePrompt);
    const std::string name = transcript_language_display_name(language);
    std::string prompt;
    prompt.append(kTranslateBeforeTask)
        .append(name)
        .append(kTranslateBeforeRule1)
        .append(name)
        .append(kTranslateBeforeLastLine)
        .append(name)
        .append(kTranslateEnd);
    return prompt;
}

// Example: a segment "a\r\n\r\n  b " is normalized to "a\n\n  b ", split into "a", "" and "  b ",
// and collapsed to "a", "" and "b". The empty piece is dropped and the other two go to
// append_text_fragment, which decides the spacing between them. Segments run together the same
// way, because body carries over from one to the next. With no usable text the result is the
// instruction alone.
std::string build_transcript_prompt(std::span<const TranscriptSegment> segments,
                                    std::string_view language) {
    std::string body;
    for (const TranscriptSegment& segment : segments) {
        // split_lines returns views into this string, so it has to be a named local that outlives
        // the inner loop.
        const std::string text = normalize_line_breaks(segment.text);
        for (std::string_view line : split_lines(text)) {
            const std::string joined = collapse_white_space(line);
            if (!joined.empty())
                append_text_fragment(body, joined);
        }
    }
    std::string prompt =
        transcript_prompt_instruction(language_utils::trim_unicode_whitespace(language));
    prompt.append(body);
    return prompt;
}

}  // namespace tarnwick::commands::video_transcript
