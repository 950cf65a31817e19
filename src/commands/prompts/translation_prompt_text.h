#pragma once

// The fixed pieces of the translation prompt, in the order they are put together.

#include <string_view>

namespace tarnwick::commands::prompts {

inline constexpr std::string_view kTranslationHead = "# 任务：字幕翻译\n\n请将以下字幕翻译成";
inline constexpr std::string_view kTranslationAfterLanguage = "。\n\n";
inline constexpr std::string_view kTranslationGlossaryOpen = "\n**术语表**：\n```json\n";
inline constexpr std::string_view kTranslationGlossaryClose =
    "\n```\n\n翻译时请遵循术语表中的标准翻译。如果 `keep_original` 为 true，保留原文不翻译。\n";
inline constexpr std::string_view kTranslationPreviousOpen =
    "\n**前序译文**（供参考，保持翻译风格一致）：\n";
inline constexpr std::string_view kTranslationInputOpen = "## 输入字幕\n\n```json\n";
inline constexpr std::string_view kTranslationRules =
    "\n```\n\n"
    "## 翻译要求\n\n"
    "1. **准确性**：准确传达原文含义，不遗漏信息\n"
    "2. **自然性**：使用目标语言的自然表达，不要逐字翻译\n"
    "3. **时间轴保持**：保持原有的 start 和 end 时间戳不变\n"
    "4. **术语一致性**：专有名词、技术术语保持一致\n"
    "5. **格式规范**：\n"
    "   - 中文字幕：不使用句号、逗号、问号、感叹号、顿号\n"
    "   - 英文字幕：必须使用正确的标点符号\n"
    "6. **长度适配**：翻译后的字幕长度应与原文相近，避免过长或过短\n";
// Only a batch whose texts hold styling tags asks for them to be kept.
inline constexpr std::string_view kTranslationTagRule =
    "7. **标签保留**：原文中的 `<i>`、`<b>`、`<u>`、`<font>` 标签原样保留，"
    "放在译文中对应词语的两侧，不要增加、删除或改写标签\n";
inline constexpr std::string_view kTranslationAnswerFormat =
    "\n"
    "## 输出格式\n\n"
    "返回 JSON 数组，保持原有结构：\n"
    "```json\n"
    "[\n"
    "  {\"start\": 0.0, \"end\": 2.5, \"text\": \"翻译后的文本\"},\n"
    "  ...\n"
    "]\n"
    "```\n\n"
    "直接输出 JSON，不要添加任何解释。";

}  // namespace tarnwick::commands::prompts
