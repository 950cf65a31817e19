#pragma once

// The one user message a subtitle translation batch sends: a fixed instruction naming the
// target language, the group's glossary and the lines translated just before (each only when
// there is one), the batch as JSON, the rules (with one that keeps <i>, <b>, <u> and <font>
// tags when a cue of the batch has them) and the answer format. Pure text building.

#include <string>
#include <string_view>
#include <vector>

#include "commands/pre_analysis/pre_analysis_records.h"
#include "segmentation/subtitle_segment.h"

namespace tarnwick::commands::prompts {

// The name the instruction uses for a language code ("zh-TW" -> "繁体中文"), or the code
// itself when the table has no entry; codes match whole and case-sensitively.
std::string_view format_language_name(std::string_view code);

std::string build_translation_prompt(const std::vector<segmentation::SubtitleSegment>& segments,
                                     std::string_view target_language,
                                     const std::vector<pre_analysis::GlossaryItem>& glossary,
                                     const std::vector<std::string>& previous_context);

}  // namespace tarnwick::commands::prompts
