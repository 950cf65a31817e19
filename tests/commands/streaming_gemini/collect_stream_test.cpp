/*
 * Checks how a Gemini answer stream is reduced to one text or one StreamError, and what the
 * outcome does to the circuit breaker's failure count. Streams are built either from ready-made
 * items, which bypass the parser, or from SSE text that body_of feeds through parse_sse_stream.
 * The breaker is reached through an accessor and outlives a single test, so the fixture resets it
 * on both sides, and loops that compare counts set it up again for each case. The later tests set
 * apart a safety block, an answer cut short and an answer that merely lacks its finish reason.
 */
#include "commands/streaming_gemini/collect_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/sse_parser.h"
#include "support/fake_servers.h"

namespace tarnwick::commands::streaming_gemini {
namespace TARNWICK_UNITY_ID {

namespace breaker = gemini_circuit_breaker;

// Without a reason, finish_reason stays unset, which marks an event in the middle of an answer. An
// empty text with a reason, as in chunk("", "SAFETY"), gives an event that does nothing but finish
// it.
StreamItem chunk(std::string text, std::optional<std::string> reason = std::nullopt) {
    StreamChunk c;
    c.text = std::move(text);
    if (reason)
        c.finish_reason = FinishReason::from_text(*reason);
    return c;
}

// The error travels as an item of the stream, so the collector meets it in its place among the
// chunks, after the texts queued before it.
StreamItem failure(StreamError error) {
    return std::unexpected(std::move(error));
}

class CollectStreamText : public ::testing::Test {
  protected:
    // Exact counts such as 1U and 2U hold only if failures left by earlier tests in the same
    // process are cleared first.
    void SetUp() override { breaker::gemini_circuit_breaker().reset(); }
    // Failures recorded here must not leak into other tests that use the same breaker, even when
    // an ASSERT ends the test body early.
    void TearDown() override { breaker::gemini_circuit_breaker().reset(); }

    // Two counted failures: one more would open the breaker.
    static void two_failures() {
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
    }
};

TEST_F(CollectStreamText, JoinsTextsUpToTheEventThatFinishesTheAnswer) {
    struct Case {
        const char* name;
        std::vector<StreamItem> items;
        std::string text;
        std::optional<std::string> reason;
    };
    std::vector<Case> cases;
    cases.push_back({"texts joined up to the finish",
                     {chunk("a"), chunk(" b"), chunk(" c", "STOP")},
                     "a b c",
                     "STOP"});
    // The finish is the answer's last event: whatever follows is never read.
    cases.push_back({"nothing read after the finish",
                     {chunk("a", "MAX_TOKENS"), chunk("b"),
                      failure(StreamError::stream_interrupted(Error("connection reset")))},
                     "a",
                     "MAX_TOKENS"});
    cases.push_back({"no useful event", {}, "", std::nullopt});
    // The references are not const because each case's items are moved into its stream, so a case
    // can be run only once.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count starts at 2 again for each case. The case before it ended in a success that
        // cleared it, and starting from 0 would let the last check pass even if collecting never
        // touched the breaker.
        two_failures();
        auto collected = collect_stream_text(EventStream::from_items(std::move(c.items)));
        ASSERT_TRUE(collected.has_value());
        EXPECT_EQ(collected->text, c.text);
        // This has to be an ASSERT: if only the expected side had a reason, the dereference below
        // would read an empty optional.
        ASSERT_EQ(collected->finish_reason.has_value(), c.reason.has_value());
        if (c.reason) {
            EXPECT_EQ(collected->finish_reason->text(), *c.reason);
        }
        // A drained stream is a success: the breaker forgets the earlier failures.
        EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 0U);
    }
}

TEST_F(CollectStreamText, FirstErrorIsReportedOnceAndReturnedWithoutTheText) {
    std::vector<StreamItem> items;
    items.push_back(chunk("one "));
    items.push_back(chunk("two "));
    items.push_back(chunk("three"));
    // As the transfer layer hands over a failed read.
    items.push_back(failure(
        StreamError::stream_interrupted(Error("error reading response body: curl: (18)"))));
    items.push_back(chunk("never read"));

    auto collected = collect_stream_text(EventStream::from_items(std::move(items)));
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().display_text(),
              "Stream interrupted: error reading response body: curl: (18)");
    // The fixture left the count at 0, so 1 means the failure was recorded exactly once. The
    // breaker keeps the same prefixed text that the caller receives.
    const auto state = breaker::gemini_circuit_breaker().snapshot();
    EXPECT_EQ(state.consecutive_failures, 1U);
    EXPECT_EQ(state.last_error, "Stream interrupted: error reading response body: curl: (18)");
}

TEST_F(CollectStreamText, ACancelledTransferIsNotHeldAgainstTheService) {
    two_failures();
    std::vector<StreamItem> items;
    items.push_back(chunk("partial"));
    // As the transfer layer hands over a cancel: the kind says so, not the text.
    items.push_back(
        failure(StreamError::stream_interrupted(Error("Cancelled", ErrorKind::cancelled))));
    auto collected = collect_stream_text(EventStream::from_items(std::move(items)));
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().display_text(), "Stream interrupted: Cancelled");
    // The count must stay at 2. A counted failure would make it 3 and open the breaker, while
    // treating the cancel as a success would drop it to 0.
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 2U);
    EXPECT_FALSE(breaker::is_gemini_cooldown_active());
}

TEST_F(CollectStreamText, AnErrorObjectInTheStreamEndsItLikeItsStatus) {
    // Answered 200, then the service's error as an event.
    auto parsed = parse_chunk_json(testing::FakeGemini::overloaded().body);
    // The outer value says that the JSON was readable, the inner one that it held a usable event.
    // Both are needed before the double dereference below.
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    std::vector<StreamItem> items;
    items.push_back(chunk("[{\"start\""));
    // The event goes in as an ordinary chunk carrying an error_status, not as an unexpected item,
    // so turning it into the 503 error is the collector's work.
    items.push_back(**parsed);
    auto collected = collect_stream_text(EventStream::from_items(std::move(items)));
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().status(), 503);
    EXPECT_EQ(collected.error().error_kind(), ErrorKind::unavailable);
    EXPECT_EQ(collected.error().display_text().find("overloaded"), std::string::npos);
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 1U);
}

TEST_F(CollectStreamText, ASafetyBlockReadsAsBlockedNotAsAnUnreadableAnswer) {
    // Only block_reason is set: there is no text and no finish reason, so the block has to be
    // recognised from this field alone.
    StreamChunk refused;
    refused.block_reason = "PROHIBITED_CONTENT";
    struct Case {
        const char* name;
        std::vector<StreamItem> items;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"prompt refused", {refused}, std::string(kSafetyBlocked) + " (PROHIBITED_CONTENT)"});
    // The text "[{" that arrived before the stop is not returned. The caller gets the error, with
    // the finish reason in parentheses.
    cases.push_back({"answer stopped",
                     {chunk("[{"), chunk("", "SAFETY")},
                     std::string(kSafetyBlocked) + " (SAFETY)"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto collected = collect_answer_text(EventStream::from_items(std::move(c.items)));
        ASSERT_FALSE(collected.has_value());
        EXPECT_EQ(collected.error().kind(), StreamError::Kind::Blocked);
        EXPECT_EQ(collected.error().display_text(), c.text);
        EXPECT_EQ(collected.error().error_kind(), ErrorKind::bad_answer);
    }
    // The counterpart of the cases above: with STOP the same function hands back the text, so it
    // is the reason that decides.
    auto fine = collect_answer_text(EventStream::from_items({chunk("[]", "STOP")}));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->text, "[]");
}

// A body in pieces, then its end, or a transport failure in place of the end.
EventStream body_of(std::vector<std::string> pieces, bool ends_broken = false) {
    // Each call hands out one piece and moves at forward, which is why the lambda is mutable. With
    // two pieces, the third call gives the end or the failure.
    return parse_sse_stream(
        [pieces = std::move(pieces), at = std::size_t{0},
         ends_broken]() mutable -> Result<std::optional<std::string>> {
            if (at < pieces.size())
                return pieces[at++];
            if (ends_broken)
                return fail("connection reset by peer", ErrorKind::unavailable);
            return std::optional<std::string>();
        });
}

// The text is pasted into the JSON unescaped, so it must not contain quotes or backslashes. The
// finish reason is added after content is closed, which makes it a field of the candidate and not
// of its content.
std::string event(std::string_view text, std::string_view finish = "") {
    std::string out = R"(data: {"candidates":[{"content":{"parts":[{"text":")" + std::string(text) +
                      R"("}]})";
    if (!finish.empty())
        out += R"(,"finishReason":")" + std::string(finish) + "\"";
    return out + "}]}\r\n\r\n";
}

// A caller that keeps the text as it comes takes only a whole answer: one that ends with its
// finish reason and skipped no event. A cut one is a failed try (asked again), reported to the
// breaker; an answer with its finish is whole whatever the connection does after it.
TEST_F(CollectStreamText, AWholeAnswerEndsWithItsFinishAndSkipsNoEvent) {
    struct Case {
        const char* name;
        EventStream stream;
        std::optional<std::string> text;  // none: a failed try
        std::string_view why{};
    };
    std::vector<Case> cases;
    cases.push_back({"whole", body_of({event("one "), event("two", "STOP")}), "one two"});
    // The failure sits behind the event with STOP, so the text is already complete when the
    // connection breaks.
    cases.push_back({"broken after its finish",
                     body_of({event("one "), event("two", "STOP")}, true), "one two"});
    cases.push_back({"an unreadable event after its finish is never read",
                     body_of({event("one", "STOP"), "data: {not json\n", event("x")}), "one"});
    cases.push_back({"ended without a finish", body_of({event("one "), event("two")}),
                     std::nullopt, kAnswerEndedEarly});
    // The JSON is cut off but its line is complete, so the parser reaches it and fails on it. STOP
    // does arrive later, yet "one three" would hide a gap, so a finish reason alone is not enough.
    cases.push_back({"a middle event unreadable",
                     body_of({event("one "), "data: {\"candidates\":[{\"con\n",
                              event("three", "STOP")}),
                     std::nullopt, kAnswerEventUnreadable});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two failing cases follow each other. Without this reset the second would find a count of
        // 2 instead of 1.
        breaker::gemini_circuit_breaker().reset();
        auto collected = collect_whole_answer_text(std::move(c.stream));
        ASSERT_EQ(collected.has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(collected->text, *c.text);
            continue;
        }
        EXPECT_EQ(collected.error().kind(), StreamError::Kind::StreamInterrupted);
        EXPECT_EQ(collected.error().error_kind(), ErrorKind::unavailable);
        EXPECT_EQ(collected.error().display_text(), "Stream interrupted: " + std::string(c.why));
        EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 1U);
    }
    // Callers that read the answer as a whole document keep the old reading.
    auto lenient = collect_answer_text(body_of({event("one ")}));
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(lenient->text, "one ");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::streaming_gemini
