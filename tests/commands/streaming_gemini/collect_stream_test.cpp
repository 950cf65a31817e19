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

StreamItem chunk(std::string text, std::optional<std::string> reason = std::nullopt) {
    StreamChunk c;
    c.text = std::move(text);
    if (reason)
        c.finish_reason = FinishReason::from_text(*reason);
    return c;
}

StreamItem failure(StreamError error) {
    return std::unexpected(std::move(error));
}

class CollectStreamText : public ::testing::Test {
  protected:
    void SetUp() override { breaker::gemini_circuit_breaker().reset(); }
    void TearDown() override { breaker::gemini_circuit_breaker().reset(); }

    // Two counted failures: one more would open the breaker.
    static void two_failures() {
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
        breaker::record_gemini_failure(Error("Connection failed: connection reset by peer", ErrorKind::unavailable));
    }
};

TEST_F(CollectStreamText, JoinsTextsAndKeepsTheLastFinishReason) {
    struct Case {
        const char* name;
        std::vector<StreamItem> items;
        std::string text;
        std::optional<std::string> reason;
    };
    std::vector<Case> cases;
    cases.push_back({"early reason kept",
                     {chunk("a", "MAX_TOKENS"), chunk("b"), chunk("")},
                     "ab",
                     "MAX_TOKENS"});
    cases.push_back(
        {"later reason replaces", {chunk("a", "SAFETY"), chunk(" b", "STOP")}, "a b", "STOP"});
    cases.push_back({"no useful event", {}, "", std::nullopt});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        two_failures();
        auto collected = collect_stream_text(EventStream::from_items(std::move(c.items)));
        ASSERT_TRUE(collected.has_value());
        EXPECT_EQ(collected->text, c.text);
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
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 2U);
    EXPECT_FALSE(breaker::is_gemini_cooldown_active());
}

TEST_F(CollectStreamText, AnErrorObjectInTheStreamEndsItLikeItsStatus) {
    // Answered 200, then the service's error as an event.
    auto parsed = parse_chunk_json(testing::FakeGemini::overloaded().body);
    ASSERT_TRUE(parsed.has_value() && parsed->has_value());
    std::vector<StreamItem> items;
    items.push_back(chunk("[{\"start\""));
    items.push_back(**parsed);
    auto collected = collect_stream_text(EventStream::from_items(std::move(items)));
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().status(), 503);
    EXPECT_EQ(collected.error().error_kind(), ErrorKind::unavailable);
    EXPECT_EQ(collected.error().display_text().find("overloaded"), std::string::npos);
    EXPECT_EQ(breaker::gemini_circuit_breaker().snapshot().consecutive_failures, 1U);
}

TEST_F(CollectStreamText, ASafetyBlockReadsAsBlockedNotAsAnUnreadableAnswer) {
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
    auto fine = collect_answer_text(EventStream::from_items({chunk("[]", "STOP")}));
    ASSERT_TRUE(fine.has_value());
    EXPECT_EQ(fine->text, "[]");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::streaming_gemini
