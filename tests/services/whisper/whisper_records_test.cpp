/*
 * Pins down how a verbose transcription response is read into records and how word and segment
 * records are written back as JSON. Reading is table-driven: an accepted body is compared with a
 * whole expected record, while a rejected one need only yield no value, so its error text stays
 * open. The writing cases compare the dumped text exactly, which fixes key order and number format
 * as well as content.
 */
#include "services/whisper/whisper_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using Segments = std::vector<services::whisper::WhisperSegment>;
using Words = std::vector<services::whisper::WhisperWord>;

TEST(WhisperResponseReading, AcceptedBodies) {
    struct Case {
        const char* body;
        services::whisper::WhisperVerboseJson expected;
    };
    // Fields an entry does not name keep their defaults, so comparing whole records also catches a
    // field that was filled by mistake: top-level "start" and "end" must leave no trace. In the
    // last entry "end" comes before "start", yet the word still reads as 1.5 to 2.0.
    const std::vector<Case> cases = {
        {R"({})", {}},
        {R"( {"text": "hi"} )", {.text = "hi"}},
        {R"({"text": null, "segments": null, "words": null, "language": null})", {}},
        {R"({"segments": [], "words": []})", {.segments = Segments{}, .words = Words{}}},
        {R"({"text": "hello", "start": 0, "end": 1})", {.text = "hello"}},
        // "text" stands in for "word"; integral times widen to doubles.
        {R"({"words": [{"text": "hello", "start": 0, "end": 1}]})",
         {.words = Words{{0.0, 1.0, "hello"}}}},
        // Keys the records do not know are skipped whatever they hold.
        {R"({"task": "transcribe", "duration": 3.5, "x_groq": {"id": "req_1"},
             "segments": [{"id": 0, "seek": 0, "start": 0.5, "end": 2.25, "text": " Hi there",
                           "tokens": [1, 2], "avg_logprob": -0.2, "no_speech_prob": null}],
             "words": [{"end": 2, "word": "ok", "start": 1.5, "probability": 0.9}],
             "language": "english"})",
         {.segments = Segments{{0.5, 2.25, " Hi there"}},
          .words = Words{{1.5, 2.0, "ok"}},
          .language = "english"}},
    };
    for (const Case& c : cases) {
        auto read = services::whisper::read_whisper_verbose_json(c.body);
        // Stops the test here because the next line dereferences the result. The streamed text is
        // evaluated only on failure, so error() is not touched when a value is present.
        ASSERT_TRUE(read.has_value()) << c.body << ": " << read.error().message;
        EXPECT_EQ(*read, c.expected) << c.body;
    }
}

TEST(WhisperResponseReading, RejectedBodies) {
    // A repeated key is refused even where the key itself is unknown, as with "extra" and "p".
    // "word" and "text" fill the same field, so giving both is refused too.
    for (const char* body : {
             "",
             "not json",
             R"({"text": "a"} {"text": "b"})",
             R"([])",
             R"({"text": 5})",
             R"({"segments": {}})",
             R"({"segments": [{"start": 0, "end": 1}]})",  // no text
             R"({"segments": [{"start": "0.5", "end": 1, "text": "a"}]})",
             R"({"segments": [{"start": null, "end": 1, "text": "a"}]})",
             R"({"segments": [{"start": true, "end": 1, "text": "a"}]})",
             R"({"segments": [{"start": 0, "end": 1, "text": 7}]})",
             R"({"words": [{"start": 0, "end": 1}]})",  // neither word nor text
             R"({"words": [{"start": 0, "end": 1, "word": "a", "text": "a"}]})",
             R"({"words": [{"start": 0, "end": 1, "word": "a", "start": 2}]})",
             R"({"words": [{"start": 0, "end": 1, "word": "a", "p": 1, "p": 2}]})",
             R"({"text": "a", "text": "b"})",
             R"({"extra": 1, "extra": 2})",
             // One bad word rejects the good segments too.
             R"({"segments": [{"start": 0, "end": 1, "text": "a"}], "words": [{"start": 0}]})",
             R"({"segments": ["x"]})",
         }) {
        EXPECT_FALSE(services::whisper::read_whisper_verbose_json(body).has_value()) << body;
    }
}

TEST(WhisperRecordWriting, KeysInAlphabeticalOrderAndNonFiniteTimesAsNull) {
    EXPECT_EQ(services::whisper::words_to_json({{1.5, 2.0, "ok"}}).dump(),
              R"([{"end":2.0,"start":1.5,"word":"ok"}])");
    // The product exceeds the largest double, about 1.8e308, and becomes infinity, which JSON
    // cannot express.
    EXPECT_EQ(services::whisper::segments_to_json({{0.1, 1e300 * 1e300, " a"}}).dump(),
              R"([{"end":null,"start":0.1,"text":" a"}])");
    EXPECT_EQ(services::whisper::segments_to_json({}).dump(), "[]");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
