#include "main/dispatch_protocol.h"

#include <gtest/gtest.h>

#include <utility>

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

using utils::Json;

TEST(InvocationLine, ReadsIdCommandAndArguments) {
    auto inv = parse_invocation_line(R"({"cmd":"greet","args":{"name":"Ada"},"id":7,"x":1})");
    ASSERT_TRUE(inv) << inv.error().message;
    EXPECT_EQ(inv->id, Json(7));
    EXPECT_EQ(inv->cmd, "greet");
    EXPECT_EQ(inv->args.to_ordered_json().dump(), R"({"name":"Ada"})");

    for (const char* line :
         {R"({"id":"a-1","cmd":"x"})", R"({"id":"a-1","cmd":"x","args":null})"}) {
        auto no_args = parse_invocation_line(line);
        ASSERT_TRUE(no_args) << line;
        EXPECT_EQ(no_args->id, Json("a-1"));
        EXPECT_EQ(no_args->args.to_ordered_json().dump(), "{}") << line;
    }
    // Arguments that are not an object are passed on: the command's argument reader names the
    // key it could not read.
    auto odd = parse_invocation_line(R"({"id":1,"cmd":"x","args":[1]})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->args.to_ordered_json().dump(), "[1]");
}

TEST(InvocationLine, RefusesWhatIsNotAnInvocationUnderTheIdItCouldRead) {
    struct Case {
        const char* line;
        const char* id;  // JSON text of the id the refusal carries
        const char* message_start;
    };
    const Case cases[] = {
        {"not json", "null", "invalid JSON: "},
        {R"({"id":1,"cmd":"x")", "null", "invalid JSON: "},
        {R"({"id":1,"cmd":"x"} trailing)", "null", "invalid JSON: "},
        {"[1,2]", "null", "an invocation must be a JSON object"},
        {R"({"cmd":"x"})", "null", "missing \"id\""},
        {R"({"id":null,"cmd":"x"})", "null", "missing \"id\""},
        {R"({"id":{"a":1},"cmd":"x"})", "null", "\"id\" must be a number or a string"},
        {R"({"id":3})", "3", "missing \"cmd\""},
        {R"({"id":3,"cmd":5})", "3", "\"cmd\" must be a string"},
        {R"({"id":3,"cmd":"a","cmd":"b"})", "3", "duplicate key \"cmd\""},
        {R"({"id":3,"id":4,"cmd":"a"})", "null", "duplicate key \"id\""},
    };
    for (const Case& c : cases) {
        auto inv = parse_invocation_line(c.line);
        ASSERT_FALSE(inv) << c.line;
        EXPECT_EQ(inv.error().id.dump(), c.id) << c.line;
        EXPECT_TRUE(inv.error().message.starts_with(c.message_start))
            << c.line << " -> " << inv.error().message;
    }
}

TEST(OutputLines, AreOneCompactObjectEach) {
    EXPECT_EQ(reply_line(Json(7), Reply::resolve("Hello")),
              "{\"id\":7,\"ok\":true,\"value\":\"Hello\"}\n");
    EXPECT_EQ(reply_line(Json("x"), Reply::reject_text("no\nway")),
              "{\"id\":\"x\",\"ok\":false,\"error\":\"no\\nway\"}\n");
    EXPECT_EQ(error_line(nullptr, "bad"), "{\"id\":null,\"ok\":false,\"error\":\"bad\"}\n");
    // Key order of the payload is kept; pretty-printed payloads are compacted; text that is not
    // JSON travels as a string.
    EXPECT_EQ(event_line("ai-subtask:progress", "{\n  \"z\": 1,\n  \"a\": [true]\n}"),
              "{\"event\":\"ai-subtask:progress\",\"payload\":{\"z\":1,\"a\":[true]}}\n");
    EXPECT_EQ(event_line("e", "oops\n{"), "{\"event\":\"e\",\"payload\":\"oops\\n{\"}\n");
    EXPECT_EQ(channel_line(3, utils::OrderedJson::object({{"event", "Finished"}})),
              "{\"channel\":3,\"message\":{\"event\":\"Finished\"}}\n");
}

// A result written as text (the task list) reaches the line as written, inside its envelope;
// the tree form of the same response reads it back.
TEST(OutputLines, CarryAResultWrittenAsTextAsItIs) {
    utils::JsonPieces text;
    text.tail() += R"([{"a":"é\n","b":[1,2.5]}])";
    api_response::ApiResponse response = api_response::ApiResponse::ok_text(std::move(text));
    EXPECT_EQ(response.to_json().dump(),
              R"({"success":true,"data":[{"a":"é\n","b":[1,2.5]}],"error":null})");
    EXPECT_EQ(reply_line(Json(4), Reply::envelope(std::move(response))),
              "{\"id\":4,\"ok\":true,\"value\":{\"success\":true,\"data\":"
              "[{\"a\":\"é\\n\",\"b\":[1,2.5]}],\"error\":null}}\n");
}

}  // namespace
}  // namespace tarnwick::main
