#pragma once

// The fixed texts of word-indexed refinement that go to the model. Each template that takes
// words holds "{words}" exactly once; none of them holds the "INPUT WORDS:" marker.

#include <string_view>

namespace tarnwick::commands::subtitle_refine {

// The one-request prompts: all instructions and all words in one text.
extern const std::string_view kEnglishRefineTemplate;
extern const std::string_view kChineseRefineTemplate;

// The instructions of a chunked run; the words travel separately in the words block.
extern const std::string_view kEnglishRefineSystemInstruction;
extern const std::string_view kChineseRefineSystemInstruction;

// One chunk's request over the shared words; "{start}" and "{end}" each appear twice.
extern const std::string_view kChunkRangePromptTemplate;

// Put in front of the one-request template: the glossary lines go between header and the
// final line break, the language text between head and tail.
extern const std::string_view kGlossaryBlockHeader;
extern const std::string_view kLanguageBlockHead;
extern const std::string_view kLanguageBlockTail;

// Put after a request's last text when it asks again for an answer the word hold refused.
extern const std::string_view kRefusalNote;

inline constexpr std::string_view kKeepOriginalMark = "(保留原文)";
inline constexpr std::string_view kGlossaryMarker = "INPUT WORDS:";

}  // namespace tarnwick::commands::subtitle_refine
