#pragma once

// Chinese text: conversion between Simplified and Traditional script
// with OpenCC, and splitting of Chinese lines at their spaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::language_utils {

enum class ChineseScript { Simplified, Traditional };

// Traditional for exactly "zh-TW", Simplified for every other language and for none.
ChineseScript target_script_for(std::optional<std::string_view> language);

// True when the converter may rewrite the text: it holds an ideograph of U+4E00-U+9FFF and no
// kana (kanji in Japanese text are not Chinese characters to be converted).
bool should_convert_chinese_text(std::string_view text);

// The text in the target script. The two converters are built once per process, on first
// use; a text that should not be converted comes back unchanged without building one, and so
// does every text when OpenCC's dictionaries cannot be loaded (logged once).
std::string convert_chinese_text(std::string_view text, ChineseScript target);

// The whole text through the shared Traditional-to-Simplified converter, with no kana guard
// (comparison forms want a Japanese text's kanji read as their Simplified forms too). The text
// comes back unchanged when OpenCC's dictionaries cannot be loaded or the conversion fails.
std::string convert_traditional_to_simplified(std::string_view text);

// True when segmentation::preprocess_segments_for_chinese would split a segment with this text: its
// trimmed text holds a Chinese ideograph and an ASCII space.
bool needs_chinese_split(std::string_view text);

}  // namespace tarnwick::language_utils
