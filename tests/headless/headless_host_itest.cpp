// The headless host as a real child process, fed JSON lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "app_config.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using utils::Json;
using utils::OrderedJson;

// Lets a test write a command's arguments as JSON text and hand the parsed object to `send` or
// `call`.
OrderedJson args(std::string_view text) {
    return OrderedJson::parse(text);
}

// GoogleTest builds a new fixture for each test, so no test sees another's host process or data
// folder. The order of the members matters: `data_` is constructed before `host_` and destroyed
// after it, so the folder is there for as long as `host_` exists.
class HeadlessHostTest : public ::testing::Test {
  protected:
    TempDataDir data_;
    HeadlessHost host_{headless_program(), {{"NO_COLOR", "1"}}};
};

TEST_F(HeadlessHostTest, AnswersEachLineInTheFormOfItsCommand) {
    struct Case {
        std::string line;
        // Also picks the key to compare: "value" when true, "error" when false.
        bool ok;
        std::string reply;  // JSON text of "value" or "error"
    };
    // The rows pin down that command names match exactly (`Greet` and `greet ` are both unknown),
    // that an empty name is accepted while a missing one is an error, and that a wrong type deep
    // inside an argument is reported with its field and struct. The last row has a string id,
    // which must come back as a string.
    const std::vector<Case> cases = {
        {R"({"id":1,"cmd":"greet","args":{"name":"Ada"}})", true,
         R"("Hello, Ada! Tarnwick's back end is listening.")"},
        {R"({"id":2,"cmd":"greet","args":{"name":""}})", true,
         R"("Hello, ! Tarnwick's back end is listening.")"},
        {R"({"id":3,"cmd":"greet","args":{}})", false,
         R"("invalid args `name` for command `greet`: missing required key")"},
        {R"({"id":4,"cmd":"Greet","args":{"name":"a"}})", false, R"("command `Greet` not found")"},
        {R"({"id":5,"cmd":"greet ","args":{"name":"a"}})", false,
         R"("command `greet ` not found")"},
        {R"({"id":6,"cmd":"no_such_command"})", false, R"("command `no_such_command` not found")"},
        {R"({"id":7,"cmd":"get_task_status","args":{"taskId":5}})", false,
         R"("invalid args `taskId` for command `get_task_status`: invalid type: integer `5`, expected a string")"},
        {R"({"id":8,"cmd":"get_task_status","args":"taskId"})", false,
         R"("invalid args `taskId` for command `get_task_status`: invalid type: string \"taskId\", expected an argument object")"},
        {R"({"id":9,"cmd":"get_system_info"})", true,
         R"({"success":true,"data":{"arch":"x86_64","platform":"linux","version":")" +
             std::string(config::kAppVersion) + R"("},"error":null})"},
        {R"({"id":10,"cmd":"get_settings"})", true,
         R"({"success":true,"data":{"general":{"theme":{"mode":"system"}}},"error":null})"},
        {R"({"id":11,"cmd":"update_settings","args":{"settings":{"general":{"theme":{"mode":"Dark"}}}}})",
         false,
         R"("invalid args `settings` for command `update_settings`: unknown variant `Dark`, expected one of `light`, `dark`, `system` at `mode` in struct ThemeSettings")"},
        {R"({"id":12,"cmd":"cancel_task","args":{"taskId":"t"}})", true,
         R"({"success":true,"data":null,"error":null})"},
        {R"({"id":"s","cmd":"log_frontend_event","args":{"event":{"target":1,"event":"x"}}})",
         false,
         R"("invalid args `event` for command `log_frontend_event`: invalid type: integer `1`, expected a string at `target` in struct FrontendLogEvent")"},
    };
    // Everything is sent before the first reply is read, so the host has to cope with a backlog,
    // and replies are matched by id rather than by position.
    for (const Case& c : cases)
        host_.send_line(c.line);
    for (const Case& c : cases) {
        const Json id = Json::parse(c.line)["id"];
        const Json reply = host_.reply(id);
        // Stops the test if no reply object came, because the checks below index into it.
        ASSERT_TRUE(reply.is_object()) << c.line;
        EXPECT_EQ(reply["ok"], Json(c.ok)) << c.line;
        // Both sides are parsed JSON, so spacing in the expected text does not count.
        EXPECT_EQ(reply[c.ok ? "value" : "error"], Json::parse(c.reply)) << c.line;
    }
    // Failed commands do not change the exit status: it is zero although several rows above expect
    // errors.
    EXPECT_EQ(host_.wait_exit(), 0);
}

TEST_F(HeadlessHostTest, LinesThatAreNotInvocationsAreAnsweredAndTheHostGoesOn) {
    host_.send_line("this is not json");
    host_.send_line(R"({"id":41,"cmd":7})");
    host_.send_line(R"(["greet"])");
    host_.send_line("");  // blank lines are skipped, not answered
    host_.send_line(R"({"id":42,"cmd":"greet","args":{"name":"still here"}})");
    EXPECT_EQ(host_.reply(42)["ok"], Json(true));
    ASSERT_EQ(host_.wait_exit(), 0);

    // Read only after the exit, so a surplus reply sent late would be counted too.
    const auto replies = host_.replies();
    // Five lines went in and the blank one gets no answer, which leaves four. The indexes below
    // rely on this size and on replies coming in the order of the lines.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0]["id"], Json(nullptr));
    EXPECT_TRUE(replies[0]["error"].get<std::string>().starts_with("invalid JSON: "));
    // The id was readable although "cmd" was not a string, so the error still carries it. The
    // array below is valid JSON but has no id to return, hence null.
    EXPECT_EQ(replies[1]["id"], Json(41));
    EXPECT_EQ(replies[1]["error"], Json("\"cmd\" must be a string"));
    EXPECT_EQ(replies[2]["id"], Json(nullptr));
    EXPECT_EQ(replies[2]["ok"], Json(false));
}

TEST_F(HeadlessHostTest, ExitsZeroAfterInputClosesWithEveryInvocationAnsweredOnce) {
    // Divides evenly by the three kinds of call below, giving twenty of each.
    constexpr int kCalls = 60;
    for (int i = 0; i < kCalls; ++i) {
        switch (i % 3) {
            case 0:
                host_.send("greet", args(R"({"name":"n"})"));
                break;
            case 1:
                host_.send("get_task_status", args(R"({"taskId":"t"})"));
                break;
            // Leaves out `taskId`: a call with bad arguments must be answered once like the
            // others.
            default:
                host_.send("get_task_status", args(R"({})"));
                break;
        }
    }
    // Closing at once: the host must still answer everything queued before it leaves.
    ASSERT_EQ(host_.wait_exit(), 0) << host_.stderr_text();
    std::map<std::int64_t, int> answers;
    for (const auto& r : host_.replies())
        ++answers[r["id"].get<std::int64_t>()];
    // Sixty distinct ids show that no call was lost; the count of one for each id then rules out
    // double answers.
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
    for (const auto& [id, n] : answers)
        EXPECT_EQ(n, 1) << "id " << id;
    for (const auto& line : host_.lines()) {
        EXPECT_TRUE(line.is_object()) << "stdout carries JSON lines only: " << line.dump();
    }
}

TEST_F(HeadlessHostTest, FrontendEventsReachTheLogFileAsSingleLines) {
    const char* calls[] = {
        // object form; disallowed and nested fields dropped, keys sorted
        R"({"event":{"target":"Sub:Model","event":"migrated_legacy_model","level":"warn","fields":{"status":"migrated","secret":"k","capability":"legacy_model","model":{"x":1}}}})",
        // array form, unknown target
        R"({"event":["Sub:Nope","array_form",null,{"exit_code":3}]})",
        // CR/LF in the event name and in a field must not start a log line of their own
        R"({"event":{"target":"Sub:Burn","event":"evil\nERROR [DB:Init] forged name","fields":{"status":"bad\r\n WARN [API:Save] forged field"}}})",
        // debug is below the default filter
        R"({"event":{"target":"Sub:Burn","event":"quiet","level":"debug"}})",
    };
    // All four calls report the same success, even the debug event that is never written, so only
    // the log file can show what was kept.
    for (const char* a : calls) {
        EXPECT_EQ(host_.call("log_frontend_event", args(a))["value"],
                  Json::parse(R"({"success":true,"data":null,"error":null})"));
    }
    // The log is read after the host has ended, when it can write no more lines.
    ASSERT_EQ(host_.wait_exit(), 0);

    const auto lines = read_log_lines(data_.app_data_dir());
    // Gives the first line containing the text, or an empty string if there is none, so comparing
    // with "" tests for presence or absence.
    auto line_with = [&](std::string_view text) -> std::string {
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos)
                return l;
        }
        return {};
    };
    // Found by a short text first, so that a mismatch in the rest prints the real line.
    // `capability` must come before `status` although it was sent later, and "(tid:" straight
    // after `status` shows that `secret` and `model` are gone.
    const std::string migrated = line_with("event=migrated_legacy_model");
    EXPECT_NE(
        migrated.find("  WARN [Sub:Model] event=migrated_legacy_model capability=legacy_model "
                      "status=migrated (tid:"),
        std::string::npos)
        << migrated;
    // A null level is logged as INFO, and the unknown target is replaced by `App:Frontend`.
    EXPECT_NE(line_with(" INFO [App:Frontend] event=array_form exit_code=3 (tid:"), "");
    // Each CR or LF becomes one space: "bad\r\n WARN" turns into "bad", two spaces for the line
    // break and the space already there, so three before WARN.
    EXPECT_NE(line_with("[Sub:Burn] event=evil ERROR [DB:Init] forged name status=bad   WARN "
                        "[API:Save] forged field (tid:"),
              "");
    EXPECT_EQ(line_with("event=quiet"), "");
    // Looks at how every line begins, since the search above would not notice a forged line
    // standing elsewhere in the file.
    for (const auto& l : lines) {
        EXPECT_FALSE(l.starts_with("ERROR") || l.starts_with(" WARN") || l.starts_with("forged"))
            << "a page text started a log line: " << l;
    }
}

}  // namespace
}  // namespace tarnwick::testing
