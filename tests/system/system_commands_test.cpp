/*
 * Checks the system commands mainly through the exact JSON text they return, so a changed key
 * order or a missing null fails a case. Settings go through the JSON reader before they reach the
 * update command, and log output is captured to see what that command writes. Times come from a
 * fixed instant or a fake clock, which keeps the expected timestamps constant.
 */
#include "system/system_commands.h"

#include <gtest/gtest.h>

#include "app_config.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "system/greet.h"
#include "utils/strict_json.h"

namespace tarnwick::system {
namespace TARNWICK_UNITY_ID {

using namespace std::chrono;

// The text must be valid JSON: the node is dereferenced right after the check, and only the
// settings reader's own refusals come back in the result.
Result<AppSettings> read_settings(std::string_view text) {
    auto node = utils::parse_json_node(text);
    EXPECT_TRUE(node) << text;
    return read_app_settings(*node);
}

TEST(Greet, EmbedsTheNameAsGiven) {
    EXPECT_EQ(greet("Ada"), "Hello, Ada! Tarnwick's back end is listening.");
    EXPECT_EQ(greet(""), "Hello, ! Tarnwick's back end is listening.");
}

TEST(AppSettingsReader, TakesOnlyTheThreeModesAndEveryKey) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: reads
    };
    // Unknown keys are ignored at every level (x, y and z in the second row), but a missing or
    // repeated known key is refused. Mode names are case-sensitive, so "Dark" fails where "dark"
    // reads.
    const Case cases[] = {
        {R"({"general":{"theme":{"mode":"dark"}}})", nullptr},
        {R"({"general":{"theme":{"mode":"light","x":1},"y":[]},"z":null})", nullptr},
        {R"({"general":{"theme":{"mode":"Dark"}}})",
         "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
        {R"({"general":{"theme":{}}})", "missing field `mode` in struct ThemeSettings"},
        {R"({"general":{}})", "missing field `theme` in struct GeneralSettings"},
        {R"({})", "missing field `general` in struct AppSettings"},
        {R"({"general":null})",
         "invalid type: null, expected struct GeneralSettings at `general` in struct AppSettings"},
        {R"({"general":{"theme":{"mode":"dark","mode":"light"}}})",
         "duplicate field `mode` in struct ThemeSettings"},
        {R"("dark")", "invalid type: string \"dark\", expected struct AppSettings"},
    };
    for (const Case& c : cases) {
        auto s = read_settings(c.json);
        if (c.error == nullptr) {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // called on a successful read.
            EXPECT_TRUE(s) << c.json << ": " << s.error().text();
        } else {
            ASSERT_FALSE(s) << c.json;
            EXPECT_TRUE(s.error().text().starts_with(c.error))
                << c.json << ": " << s.error().text();
        }
    }
}

// The capture is opened at debug level because the message is logged at that level and would
// otherwise be filtered out.
TEST(UpdateSettings, LogsTheDebugFormAndChangesNothing) {
    testing::LogCapture capture("debug");
    auto dark = read_settings(R"({"general":{"theme":{"mode":"dark"}}})");
    ASSERT_TRUE(dark);
    EXPECT_EQ(update_settings(*dark).to_json_text(),
              R"({"success":true,"data":null,"error":null})");
    EXPECT_TRUE(capture.has_message(
        "[Settings] Updating: AppSettings { general: GeneralSettings { theme: ThemeSettings { "
        "mode: Dark } } }"));
    // back() on an empty vector is undefined, so the case must stop here when nothing was
    // captured.
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records().back().target, "tarnwick_lib::commands::system");
    EXPECT_EQ(capture.records().back().level, logger::Level::Debug);
    // The mode is still "system" after an update to dark: the update is logged but not kept.
    EXPECT_EQ(get_settings().to_json_text(),
              R"({"success":true,"data":{"general":{"theme":{"mode":"system"}}},"error":null})");
}

// The architecture and platform are literals, so this case passes only on 64-bit x86 Linux; the
// version follows the configured constant.
TEST(SystemInfo, ReportsThisBuild) {
    EXPECT_EQ(
        get_system_info().to_json_text(),
        std::string(R"({"success":true,"data":{"arch":"x86_64","platform":"linux","version":")") +
            config::kAppVersion + R"("},"error":null})");
}

TEST(Rfc3339Utc, ShowsOnlyTheSubSecondDigitsNeeded) {
    const auto base = system_clock::time_point(seconds(1741914307));  // 2025-03-14T01:05:07Z
    struct Case {
        nanoseconds extra;
        const char* text;
    };
    // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms gives
    // .120 and 2 µs gives .000002, but 1500 ns is 1.5 µs and needs all nine, .000001500.
    const Case cases[] = {
        {nanoseconds(0), "2025-03-14T01:05:07+00:00"},
        {milliseconds(120), "2025-03-14T01:05:07.120+00:00"},
        {microseconds(2), "2025-03-14T01:05:07.000002+00:00"},
        {nanoseconds(1500), "2025-03-14T01:05:07.000001500+00:00"},
        {nanoseconds(999'999'999), "2025-03-14T01:05:07.999999999+00:00"},
    };
    for (const Case& c : cases) {
        // The sum must have the clock's own duration type. The last two rows need a clock that
        // ticks in nanoseconds, as libstdc++'s does; a coarser one would cut their digits.
        EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra)), c.text);
    }
}

// The id is echoed without a lookup, even when empty, and both timestamps are the fake clock's
// current time.
TEST(TaskStatus, IsTheFixedSampleForAnyId) {
    testing::FakeClock clock(system_clock::time_point(seconds(1741914307)));
    for (const char* id : {"", "no-such-task"}) {
        EXPECT_EQ(get_task_status(clock, id).to_json_text(),
                  std::string(R"({"success":true,"data":{"task_id":")") + id +
                      R"(","task_type":"media","status":"running","progress":50.0,)"
                      R"("message":"Processing...","created_at":"2025-03-14T01:05:07+00:00",)"
                      R"("updated_at":"2025-03-14T01:05:07+00:00"},"error":null})");
    }
    EXPECT_EQ(cancel_task("x").to_json_text(), R"({"success":true,"data":null,"error":null})");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::system
