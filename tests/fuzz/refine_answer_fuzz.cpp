// The refinement answer readers: fence and prose extraction, trailing-comma cleanup, the
// truncated-JSON fix, the chunk answer as a whole (against a small word list) and the audio
// refinement answer with its last-resort object salvage.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/audio_answer_validation.h"
#include "fuzz_input.h"

namespace refine = tarnwick::commands::subtitle_refine;

namespace {

const std::vector<refine::SubtitleWord>& words() {
    static const std::vector<refine::SubtitleWord> list = [] {
        std::vector<refine::SubtitleWord> out;
        for (int i = 0; i < 40; ++i)
            out.push_back({"w" + std::to_string(i), i * 0.5, i * 0.5 + 0.4});
        return out;
    }();
    return list;
}

const std::vector<refine::SubtitleSegment> kFirstPass = {
    {0.0, 1.5, "hello there"}, {1.5, 3.0, "general kenobi"}, {3.0, 4.2, "you are a bold one"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = tarnwick::fuzz::as_text(data, size);
    const std::string extracted = refine::extract_json_from_response(text);
    const std::string cleaned = refine::cleanup_json_trailing_commas(extracted);
    refine::try_fix_truncated_json(cleaned);
    refine::try_fix_truncated_json(text);
    refine::parse_chunk_response(text, words(), 39);
    refine::parse_refinement_response(text, kFirstPass);
    refine::extract_complete_objects(text);
    return 0;
}
