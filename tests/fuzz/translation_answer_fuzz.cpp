// The translation model's answer (a JSON array of cues, trailing commas forgiven) and the
// translation progress record read back from a subtask's output column.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "commands/ai_subtitles/store/translation_progress.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "fuzz_input.h"
#include "segmentation/subtitle_segment.h"

namespace ai = tarnwick::commands::ai_subtitles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    tarnwick::segmentation::parse_subtitle_segments(
        tarnwick::commands::subtitle_refine::cleanup_json_trailing_commas(text));

    ai::is_translation_progress_record(text);
    auto progress = ai::TranslationProgress::from_json_text(text);
    if (progress) {
        // What was read is written back as it was read.
        auto again = ai::TranslationProgress::from_json_text(progress->to_json_text());
        if (!again || !(*again == *progress))
            std::abort();
        progress->fits(40, 25);
    }
    return 0;
}
