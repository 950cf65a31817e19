/*
 * Follows a frontend log event from JSON text to the written log record. The first cases check
 * target, level and field rendering separately; later ones check the assembled message, the
 * reader's refusals and the final command with its captured output. The helpers parse text into a
 * node and then into an event, so most tables can hold plain JSON strings. Many inputs are near
 * misses, which pin down how unknown targets, unknown levels and line breaks inside values are
 * handled.
 */
#include "system/frontend_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "utils/strict_json.h"

namespace tarnwick::system {
namespace TARNWICK_UNITY_ID {

using utils::JsonNode;

// A parse failure is recorded without stopping the case: the caller gets a default node, so the
// remaining table rows still run.
JsonNode node(std::string_view text) {
    auto n = utils::parse_json_node(text);
    EXPECT_TRUE(n) << text;
    return n ? *n : JsonNode();
}

// The error is read only on failure, both in the message and in the fallback, because a successful
// result holds no error to print.
FrontendLogEvent event_from(std::string_view text) {
    auto e = read_frontend_log_event(node(text));
    EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error().text());
    return e ? *e : FrontendLogEvent{};
}

TEST(FrontendLogTarget, KeepsOnlyTheKnownAreas) {
    for (const char* t : {"Sub:Burn", "Sub:Model", "Sub:Refine", "Sub:Preview", "Sub:Translate",
                          "Sub:Transcribe"}) {
        EXPECT_EQ(frontend_log_target(t), t);
    }
    // Matching is exact: a different case, a trailing space, an empty string or a bare "Sub:"
    // prefix all fall back to the general target.
    for (const char* t : {"sub:burn", "Sub:Burn ", "", "App:Frontend2", "Sub:"}) {
        EXPECT_EQ(frontend_log_target(t), "App:Frontend") << '"' << t << '"';
    }
}

TEST(FrontendLogLevel, MapsCaseInsensitivelyAndDefaultsToInfo) {
    // Case is ignored but the whole word must match, so "WARN" becomes warn while "Warning" falls
    // back to info. "trace" is not a known level here and becomes info too.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "info"}, {"WARN", "warn"},  {"Warning", "info"}, {"debug", "debug"},
        {"ErRoR", "error"},     {"trace", "info"}, {"", "info"},        {"info", "info"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(frontend_log_level(in), out) << in.value_or("<absent>");
    }
}

// Pairs come out sorted by key, not in input order. Keys outside the allowed set, such as
// "secret", are dropped, and so are allowed keys whose value is an object or array.
TEST(FrontendLogFields, RendersAllowedScalarsInKeyOrder) {
    const std::string long_text(100, 'x');
    struct Case {
        std::string fields;
        std::string text;
    };
    // Limits shown by the rows: a value of 100 characters is cut to 80; carriage return, line feed
    // and NUL each become one space, so "a\r\nINFO" keeps two spaces and cannot start a new log
    // line, while a tab stays. Null is printed as a word, the first of two equal keys wins, and a
    // node that is not an object gives an empty text.
    const Case cases[] = {
        {R"({"status":"ok","exit_code":1})", "exit_code=1 status=ok"},
        {R"({"version":"1.2 beta","secret":"k","model":{"a":1},"arch":[1]})", "version=1.2 beta"},
        {R"({"task_id":null,"binary":true,"exit_code":-3,"capability":1.5,"platform":1e20})",
         "binary=true capability=1.5 exit_code=-3 platform=1e20 task_id=null"},
        {R"({"provider":")" + long_text + R"("})", "provider=" + std::string(80, 'x')},
        {R"({"status":"a\r\nINFO forged","model":"b\u0000c\td"})",
         "model=b c\td status=a  INFO forged"},
        {R"({"status":"first","status":"second"})", "status=first"},
        {"{}", ""},
        {"[1,2]", ""},
        {R"("status=ok")", ""},
        {"5", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frontend_log_fields(node(c.fields)), c.text) << c.fields;
    }
    // Absent fields give the same empty text as an empty object.
    EXPECT_EQ(frontend_log_fields(std::nullopt), "");
}

TEST(FrontendLogRecord, BuildsTheMessage) {
    // Each character takes two bytes in UTF-8, so this is 100 characters but 200 bytes. The
    // expected event keeps 80 characters, 160 bytes, which shows that the limit counts characters
    // and that no character is split.
    const std::string hundred_multibyte = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\xC3\xA9";  // é
        return s;
    }();
    std::string eighty_multibyte;
    for (int i = 0; i < 80; ++i)
        eighty_multibyte += "\xC3\xA9";
    struct Case {
        std::string json;
        logger::Level level;
        std::string message;
    };
    // The rows join the separate rules: an unknown target is replaced, empty fields add nothing
    // after the event name, and a line break in the event becomes a space, even at its end. The
    // array form gives target, event, level and fields by position; a null or omitted level means
    // info.
    const Case cases[] = {
        {R"({"target":"Sub:Model","event":"migrated_legacy_model","fields":{"status":"migrated","capability":"legacy_model"}})",
         logger::Level::Info,
         "[Sub:Model] event=migrated_legacy_model capability=legacy_model status=migrated"},
        {R"({"target":"sub:burn","event":"x","level":"WARN","fields":{}})", logger::Level::Warn,
         "[App:Frontend] event=x"},
        {R"({"target":"Sub:Burn","event":")" + hundred_multibyte + R"(","level":"error"})",
         logger::Level::Error, "[Sub:Burn] event=" + eighty_multibyte},
        {R"({"target":"Sub:Burn","event":"a\nERROR [DB:Init] forged\r","level":"debug"})",
         logger::Level::Debug, "[Sub:Burn] event=a ERROR [DB:Init] forged "},
        {R"(["Sub:Preview","frame",null,{"status":"ok"}])", logger::Level::Info,
         "[Sub:Preview] event=frame status=ok"},
        {R"(["Sub:Preview","frame"])", logger::Level::Info, "[Sub:Preview] event=frame"},
    };
    for (const Case& c : cases) {
        const FrontendLogRecord rec = frontend_log_record(event_from(c.json));
        EXPECT_EQ(rec.level, c.level) << c.json;
        EXPECT_EQ(rec.message, c.message) << c.json;
    }
}

// A repeated key in the event itself is refused, unlike one inside `fields`, where the first value
// is kept. The array form must have two to four elements, so lengths 1 and 5 fail before any
// element's type matters.
TEST(FrontendLogEventReader, RefusesMissingOrMistypedKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"event":"x"})", "missing field `target` in struct FrontendLogEvent"},
        {R"({"target":"Sub:Burn"})", "missing field `event` in struct FrontendLogEvent"},
        {R"({"target":5,"event":"x"})", "invalid type: integer `5`, expected a string at `target`"},
        {R"({"target":"a","event":"x","level":3})",
         "invalid type: integer `3`, expected a string at `level`"},
        {R"({"target":"a","event":"x","event":"y"})", "duplicate field `event`"},
        {R"(["a"])", "invalid length 1, expected struct FrontendLogEvent with 2 to 4 elements"},
        {R"(["a","b",null,null,null])", "invalid length 5"},
        {R"(["a",1])", "invalid type: integer `1`, expected a string at `event`"},
        {R"("x")", "invalid type: string \"x\", expected struct FrontendLogEvent"},
    };
    for (const auto& [json, error] : cases) {
        auto e = read_frontend_log_event(node(json));
        // Stops the case if the event was accepted, since error() below needs a failed result.
        ASSERT_FALSE(e) << json;
        // Only the beginning is compared, so a row may leave out the tail of a message, as
        // "invalid length 5" does.
        EXPECT_TRUE(e.error().text().starts_with(error)) << json << ": " << e.error().text();
    }
}

// The debug event is filtered out yet gets the same successful answer as the written one, so a
// caller cannot tell from the reply whether a record was made.
TEST(LogFrontendEvent, LogsUnderTheSystemTargetAndAlwaysSucceeds) {
    testing::LogCapture capture;  // default filter: debug is not written
    const auto warn = event_from(R"({"target":"Sub:Burn","event":"e1","level":"WARN"})");
    const auto debug = event_from(R"({"target":"Sub:Burn","event":"e2","level":"debug"})");
    EXPECT_EQ(log_frontend_event(warn).to_json_text(),
              R"({"success":true,"data":null,"error":null})");
    EXPECT_EQ(log_frontend_event(debug).to_json_text(),
              R"({"success":true,"data":null,"error":null})");
    const auto records = capture.records();
    // Must hold before records[0] is read; the single record also shows that the debug event left
    // none.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Warn);
    EXPECT_EQ(records[0].target, "tarnwick_lib::commands::system");
    // The frontend's own target goes into the message text, while the record's target names the
    // backend command module.
    EXPECT_EQ(records[0].message, "[Sub:Burn] event=e1");
    EXPECT_TRUE(records[0].fields.empty());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::system
