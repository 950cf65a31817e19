/*
 * Checks the path from raw response bytes to stream items: a body source hands out pieces,
 * SseLineBuffer cuts them into lines, parse_chunk_json reads the JSON of a data line, and
 * EventStream gives out the result one item per call. FakeBody plays the network and counts pulls,
 * which lets tests show that the parser asks for no more than it needs. Stream tests drain
 * everything into a list of strings, so texts, errors and their order are compared at once. The
 * JSON tests call parse_chunk_json directly and separate three outcomes: a chunk, no chunk, and a
 * parse error.
 */
#include "commands/streaming_gemini/sse_parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tarnwick::commands::streaming_gemini {
namespace TARNWICK_UNITY_ID {

// An empty line_end makes an event whose line never completes. The text goes into the JSON
// unescaped, so quotes and backslashes would break it.
std::string event(std::string_view text, std::string_view line_end = "\n") {
    return "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + std::string(text) +
           "\"}]}}]}" + std::string(line_end);
}

// A body handed out piece by piece, optionally failing after the last piece; counts how
// many pieces the parser has pulled so far.
struct FakeBody {
    std::vector<std::string> pieces;
    std::optional<std::string> failure{};
    // Shared with the closure that source() returns. A plain counter would be copied into the
    // closure, and the test would go on seeing 0.
    std::shared_ptr<std::size_t> pulled = std::make_shared<std::size_t>(0);

    BodyChunkSource source() {
        // Pieces and failure are copied, so the source does not depend on the FakeBody staying
        // alive. The position is the shared counter, so a second source from the same body would
        // carry on where the first one stopped.
        return [pieces = pieces, failure = failure,
                pulled = pulled]() -> Result<std::optional<std::string>> {
            if (*pulled < pieces.size())
                return std::optional<std::string>(pieces[(*pulled)++]);
            // The call that reports the end or the failure is counted too: three pieces followed
            // by a failure leave the counter at 4.
            ++*pulled;
            if (failure)
                return fail(*failure);
            return std::optional<std::string>();
        };
    }
};

std::vector<StreamItem> drain(EventStream stream) {
    std::vector<StreamItem> items;
    while (auto item = stream.next())
        items.push_back(std::move(*item));
    return items;
}

// Errors are put in angle brackets, so a single list comparison covers texts and errors in the
// order they came.
std::vector<std::string> texts(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const StreamItem& item : items) {
        if (item)
            out.push_back(item->text);
        else
            out.push_back(fmt::format("<{}>", item.error().display_text()));
    }
    return out;
}

TEST(SseStream, JoinsLinesAndCharactersAcrossNetworkChunks) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> expected;
    };
    // The last letter of the word before the blank is the two bytes C3 A9, which gives the cases
    // below a character to cut in half.
    const std::string whole = event("caf\xC3\xA9 ok");
    // Bytes can be decoded only once a line is whole: a piece ending in C3 would otherwise turn
    // half a character into U+FFFD, which is kept for bytes that are really invalid, such as FF.
    // In the partial case "b" is lost because the body ends before a line feed completes its line.
    const std::vector<Case> cases = {
        {"line feed in the second chunk",
         {whole.substr(0, whole.size() - 1), "\n"},
         {"caf\xC3\xA9 ok"}},
        {"multi-byte character split",
         {whole.substr(0, whole.find('\xA9')), whole.substr(whole.find('\xA9'))},
         {"caf\xC3\xA9 ok"}},
        {"one byte at a time",
         [&] {
             std::vector<std::string> bytes;
             for (char c : whole)
                 bytes.emplace_back(1, c);
             return bytes;
         }(),
         {"caf\xC3\xA9 ok"}},
        {"two events in one chunk", {event("a") + event("b")}, {"a", "b"}},
        {"carriage return and line feed", {event("a", "\r\n\r\n"), event("b", "\n\n")}, {"a", "b"}},
        {"invalid bytes become U+FFFD", {event("x\xFFy")}, {"x\xEF\xBF\xBDy"}},
        {"Unicode blanks around the line", {"\xC2\xA0" + event("a", "\xE3\x80\x80\n")}, {"a"}},
        {"partial last line is dropped", {event("a"), event("b", "")}, {"a"}},
        {"empty body", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBody body{c.pieces};
        EXPECT_EQ(texts(drain(parse_sse_stream(body.source()))), c.expected);
    }
}

TEST(SseStream, AnEventIsGivenOutAsSoonAsItsLineIsComplete) {
    const std::string first = event("one");
    // The first event is spread over two pieces, cut after ten bytes, so it takes two pulls to
    // complete its line.
    FakeBody body{{first.substr(0, 10), first.substr(10), event("two"), event("three")}};
    EventStream stream = parse_sse_stream(body.source());

    auto item = stream.next();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->text, "one");
    EXPECT_EQ(*body.pulled, 2U);  // parsed once, right after the line feed arrived

    item = stream.next();
    ASSERT_TRUE(item && *item);
    EXPECT_EQ((*item)->text, "two");
    // One more pull was enough for the second event. The piece holding "three" has not been asked
    // for, so the parser does not read ahead.
    EXPECT_EQ(*body.pulled, 3U);
}

TEST(ChunkJson, AnErrorObjectKeepsItsStatusAndNothingElse) {
    struct Case {
        const char* payload;
        std::uint16_t status;
    };
    // A usable code such as 429 is kept. A missing code and 42, which is no HTTP status, both
    // become 500, so error_status is set in all three cases.
    for (const Case& c :
         {Case{R"({"error":{"code":429,"message":"slow down"}})", 429},
          Case{R"({"error":{"message":"no code"}})", 500}, Case{R"({"error":{"code":42}})", 500}}) {
        SCOPED_TRACE(c.payload);
        auto parsed = parse_chunk_json(c.payload);
        ASSERT_TRUE(parsed.has_value() && parsed->has_value());
        EXPECT_EQ((*parsed)->error_status, c.status);
        // The service's message stays out of the text, where it could be taken for part of the
        // answer.
        EXPECT_EQ((*parsed)->text, "");
    }
}

TEST(SseStream, SkipsLinesThatAreNotDataEvents) {
    // The capture has to exist before the stream is drained, since parsing and its warnings happen
    // during the drain.
    testing::LogCapture logs;
    // The prefix must match exactly: "data:" without the blank and "DATA: " are both passed over
    // (substr(6) cuts off the original "data: "). [DONE] does not end the stream, as the event
    // after it still arrives, and an event with nothing but usage gives no item.
    FakeBody body{{"event: message\n", "id: 7\n", ": keep-alive\n", "\n",
                   "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"no blank\"}]}}]}\n",
                   "DATA: " + event("upper").substr(6), "data: [DONE]\n" + event("after done"),
                   "data: {\"usageMetadata\":{\"totalTokenCount\":4}}\n",
                   "data: {\"error\":{\"code\":500,\"status\":\"INTERNAL\"}}\n", event("last")}};
    // The error event comes through (without text) for the reader of the answer to judge.
    EXPECT_EQ(texts(drain(parse_sse_stream(body.source()))),
              (std::vector<std::string>{"after done", "", "last"}));
    // Passing over these lines is normal and stays silent. Had [DONE] been handed to the JSON
    // parser, a warning would have been recorded here.
    EXPECT_TRUE(logs.records().empty());
}

TEST(SseStream, InvalidJsonIsLoggedAndSkipped) {
    testing::LogCapture logs;
    // The broken payload ends with a line feed, so it counts as a complete line and reaches the
    // JSON parser, unlike an unfinished tail. The stream goes on with "b" afterwards.
    FakeBody body{{event("a"), "data: {\"candidates\": [\n", event("b")}};
    EXPECT_EQ(texts(drain(parse_sse_stream(body.source()))), (std::vector<std::string>{"a", "b"}));

    const auto records = logs.records();
    // Checked with ASSERT because records[0] is read next.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, logger::Level::Warn);
    EXPECT_TRUE(records[0].message.starts_with(
        "[Streaming] Failed to parse chunk: Parse error: Invalid JSON: "))
        << records[0].message;
}

TEST(SseStream, TransportFailureEndsTheStreamAfterWhatArrived) {
    // The last piece holds a whole event and the start of another. "c" must still come out before
    // the error, while the unfinished tail is dropped.
    FakeBody body{{event("a"), event("b"), event("c") + "data: {\"cand"},
                  "error reading response body: curl: (18) transfer closed"};
    EventStream stream = parse_sse_stream(body.source());
    EXPECT_EQ(
        texts(drain(std::move(stream))),
        (std::vector<std::string>{
            "a", "b", "c",
            "<Stream interrupted: error reading response body: curl: (18) transfer closed>"}));
    // Three pieces and the failing call make 4. The drain asks once more after the error, and that
    // must not pull from the source again.
    EXPECT_EQ(*body.pulled, 4U);
}

TEST(SseStream, AnOverlongLineEndsTheStream) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"no line feed ever", {std::string(40, 'x'), std::string(40, 'x'), "never pulled"}},
        {"complete but too long", {event(std::string(80, 'y')) + event("never")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBody body{c.pieces};
        // The limit is 64 bytes. In the first case 40 bytes fit, and the second pull makes 80 and
        // ends the stream before the third piece. In the second case one piece holds the whole
        // line, yet its length still counts, and the good event behind it is not given out.
        EXPECT_EQ(texts(drain(parse_sse_stream(body.source(), 64))),
                  (std::vector<std::string>{"<Stream interrupted: line too long>"}));
        EXPECT_LE(*body.pulled, 2U);
    }
    // Up to the limit is fine.
    FakeBody fits{{event("z")}};
    // Subtracting 1 takes off the line feed. A line exactly as long as the limit passes, and its
    // line feed is not counted.
    EXPECT_EQ(texts(drain(parse_sse_stream(fits.source(), event("z").size() - 1))),
              (std::vector<std::string>{"z"}));
}

TEST(SseLineBufferTest, KeepsOnlyWhatIsNotYetALine) {
    SseLineBuffer buffer;
    buffer.append("ab\ncd");
    EXPECT_EQ(buffer.next_line(), "ab");
    // An empty optional means that no complete line is waiting. The empty string further down is a
    // real, blank line, so callers must not confuse the two.
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    EXPECT_EQ(buffer.pending_bytes(), 2U);
    buffer.append("e\r\n\nf");
    // The kept "cd" is joined with the new "e". Only the line feed is removed: the carriage return
    // stays in the line, and removing it is left to whoever reads the line.
    EXPECT_EQ(buffer.next_line(), "cde\r");
    EXPECT_EQ(buffer.next_line(), "");
    EXPECT_EQ(buffer.next_line(), std::nullopt);
    // Of the six bytes left over or added, only the "f" after the last line feed remains.
    EXPECT_EQ(buffer.pending_bytes(), 1U);
}

TEST(ChunkJson, ReadsTextAndFinishReasonOfTheFirstCandidateOnly) {
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::string> text;  // nullopt: no chunk
        std::optional<std::string> reason{};
        // Rows whose reason is none of the known words rely on this default: "stop" in lower case
        // and the empty reason are kept as text but count as Other.
        FinishReason::Kind kind = FinishReason::Kind::Other;
    };
    // A finish reason without text still makes a chunk, with an empty text, because the reader
    // needs the finish. An empty part with only a signature makes none. In the thoughts row
    // "musing" is left out for its thought flag, and "an", the part without text and "swer" join
    // to "answer".
    const std::vector<Case> cases = {
        {"text", R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", "hi"},
        {"finish without text", R"({"candidates":[{"finishReason":"STOP"}]})", "", "STOP",
         FinishReason::Kind::Stop},
        {"text and max tokens",
         R"({"candidates":[{"content":{"parts":[{"text":"cut"}]},"finishReason":"MAX_TOKENS"}]})",
         "cut", "MAX_TOKENS", FinishReason::Kind::MaxTokens},
        {"safety", R"({"candidates":[{"finishReason":"SAFETY"}]})", "", "SAFETY",
         FinishReason::Kind::Safety},
        {"recitation", R"({"candidates":[{"finishReason":"RECITATION"}]})", "", "RECITATION",
         FinishReason::Kind::Recitation},
        {"lower-case stop is another reason", R"({"candidates":[{"finishReason":"stop"}]})", "",
         "stop"},
        {"empty reason", R"({"candidates":[{"finishReason":""}]})", "", ""},
        {"every part counts, in order",
         R"({"candidates":[{"content":{"parts":[{"text":"first "},{"text":"second"}]}}]})",
         "first second"},
        {"thoughts are left out, signatures add nothing",
         R"({"candidates":[{"content":{"parts":[{"text":"musing","thought":true},)"
         R"({"text":"an","thoughtSignature":"c2ln"},{"thoughtSignature":"c2ln"},{"text":"swer"}]},)"
         R"("finishReason":"STOP"}]})",
         "answer", "STOP", FinishReason::Kind::Stop},
        {"a signature alone is no event",
         R"({"candidates":[{"content":{"parts":[{"text":"","thoughtSignature":"c2ln"}]}}]})",
         std::nullopt},
        {"only the first candidate counts",
         R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},{"content":{"parts":[{"text":"two"}]}}]})",
         "one"},
        {"text that is not a string", R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
         std::nullopt},
        {"reason that is not a string", R"({"candidates":[{"finishReason":1}]})", std::nullopt},
        {"no candidates", R"({"candidates":[]})", std::nullopt},
        {"not an object", "[1,2]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_chunk_json(c.payload);
        // This holds for the odd shapes too: valid JSON of the wrong form, such as [1,2], is no
        // chunk rather than an error.
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->has_value(), c.text.has_value());
        if (!c.text)
            continue;
        EXPECT_EQ((*parsed)->text, *c.text);
        ASSERT_EQ((*parsed)->finish_reason.has_value(), c.reason.has_value());
        if (c.reason) {
            EXPECT_EQ((*parsed)->finish_reason->text(), *c.reason);
            EXPECT_EQ((*parsed)->finish_reason->kind(), c.kind);
        }
    }
}

TEST(ChunkJson, ReadsThePromptsBlockReason) {
    // The row with OTHER gives a chunk although its candidates are empty, so the block reason
    // alone is enough. A missing reason, or one that is not a string, leaves nothing to report and
    // no chunk.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":3}})",
         "SAFETY"},
        {R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[]})", "OTHER"},
        {R"({"promptFeedback":{"safetyRatings":[]}})", std::nullopt},
        {R"({"promptFeedback":{"blockReason":7}})", std::nullopt},
    };
    for (const auto& [payload, reason] : cases) {
        SCOPED_TRACE(payload);
        auto parsed = parse_chunk_json(payload);
        ASSERT_TRUE(parsed.has_value());
        ASSERT_EQ(parsed->has_value(), reason.has_value());
        if (reason) {
            EXPECT_EQ((*parsed)->block_reason, reason);
        }
    }
}

TEST(ChunkJson, UsageIsReadWholeOrNotAtAll) {
    // The object is left open on purpose: each case appends its usage value and the closing brace.
    const std::string head =
        R"({"candidates":[{"content":{"parts":[{"text":"t"}]}}],"usageMetadata":)";
    struct Case {
        const char* name;
        std::string usage;
        std::optional<UsageMetadata> expected;
    };
    // The expected values stand in the order prompt, candidates, total, cached. Null counts as
    // missing, and negative numbers are kept. A value that is not a whole number in the signed
    // 64-bit range voids the usage: 2.0 is refused for being written as a fraction, and
    // 9223372036854775808 is one above INT64_MAX.
    const std::vector<Case> cases = {
        {"all four",
         R"({"promptTokenCount":10,"candidatesTokenCount":2,"totalTokenCount":12,"cachedContentTokenCount":8,"thoughtsTokenCount":1})",
         UsageMetadata{10, 2, 12, 8}},
        {"missing and null", R"({"totalTokenCount":12,"promptTokenCount":null})",
         UsageMetadata{std::nullopt, std::nullopt, 12, std::nullopt}},
        {"largest signed value", R"({"totalTokenCount":9223372036854775807})",
         UsageMetadata{std::nullopt, std::nullopt, INT64_MAX, std::nullopt}},
        {"negative", R"({"totalTokenCount":-3})",
         UsageMetadata{std::nullopt, std::nullopt, -3, std::nullopt}},
        {"fraction", R"({"totalTokenCount":1.5})", std::nullopt},
        {"whole number written as a fraction", R"({"totalTokenCount":2.0})", std::nullopt},
        {"above the signed range", R"({"totalTokenCount":9223372036854775808})", std::nullopt},
        {"text", R"({"totalTokenCount":"12"})", std::nullopt},
        {"not an object", "7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_chunk_json(head + c.usage + "}");
        ASSERT_TRUE(parsed && *parsed);
        // Unusable usage must not cost the answer its text, so the chunk is expected in every row.
        EXPECT_EQ((*parsed)->text, "t");
        EXPECT_EQ((*parsed)->usage, c.expected);
    }
}

TEST(ChunkJson, InvalidJsonIsAParseError) {
    auto parsed = parse_chunk_json("{\"candidates\":");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), StreamError::Kind::ParseError);
    // Only the start is compared, which leaves the detail after the prefix free to change.
    EXPECT_TRUE(parsed.error().display_text().starts_with("Parse error: Invalid JSON: "))
        << parsed.error().display_text();
}

// The prefixes are part of what callers see, and the collecting and stream tests compare them
// literally. Only message() adds none, so its text must make sense by itself.
TEST(StreamErrorText, EachVariantLeadsWithItsWords) {
    EXPECT_EQ(StreamError::message("Gemini service cooldown is active").display_text(),
              "Gemini service cooldown is active");
    EXPECT_EQ(StreamError::connection_failed("x").display_text(), "Connection failed: x");
    EXPECT_EQ(StreamError::api_status(429, "provider_status=RESOURCE_EXHAUSTED http_status=429")
                  .display_text(),
              "API error (429): provider_status=RESOURCE_EXHAUSTED http_status=429");
    EXPECT_EQ(StreamError::parse_error("Invalid JSON: y").display_text(),
              "Parse error: Invalid JSON: y");
    EXPECT_EQ(StreamError::stream_interrupted("z").display_text(), "Stream interrupted: z");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::streaming_gemini
