/*
 * Builds log records with a fixed time and thread number and compares the exact text made from
 * them for the log file, the console and the window's event. A helper fills each record by
 * rendering its message and fields once, and the three formatters then work from that same record.
 * Expected times are local, so the record must be built while the test's time zone is in force. A
 * separate test checks the numbers given to threads.
 */
#include "logger/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_clock.h"
#include "utils/clock.h"
#include "utils/json_text.h"

namespace tarnwick::logger {
namespace TARNWICK_UNITY_ID {

// 2025-03-14T09:05:07 at +08:00.
constexpr std::int64_t kMorning = 1741914307;

// Does by hand what a logging call would, with thread 1 unless told otherwise, so that the
// expected lines can be written out in full.
Record make_record(Level level, std::string_view message, std::initializer_list<Field> fields,
                   std::uint64_t thread = 1) {
    Record record;
    record.level = level;
    record.target = "tarnwick_lib::logger";
    record.time = std::chrono::system_clock::time_point(std::chrono::seconds(kMorning));
    // The timestamp text is fixed here, in the zone in force at this moment; changing the zone
    // later would not alter it.
    record.timestamp = utils::rfc3339_local(record.time);
    record.thread = thread;
    render_fields(record, message, fields);
    return record;
}

class LogFormat : public ::testing::Test {
  protected:
    testing::ScopedTimeZone tz_{"TST-8"};
};

TEST_F(LogFormat, FileLineLayout) {
    struct Case {
        Record record;
        std::string expected;
    };
    // Levels are right-aligned to five columns, hence two spaces before INFO and one before ERROR.
    // Strings are quoted with inner quotes left as they are, Display values are bare, and a whole
    // double keeps its ".0". An empty message still leaves its separating space. The target does
    // not appear in the line.
    const Case cases[] = {
        {make_record(Level::Info, "[App:Logger] Logger initialized successfully", {}),
         "2025-03-14T09:05:07+08:00  INFO [App:Logger] Logger initialized successfully (tid:1)\n"},
        {make_record(Level::Warn, "w", {}, 42), "2025-03-14T09:05:07+08:00  WARN w (tid:42)\n"},
        {make_record(Level::Error, "e", {}), "2025-03-14T09:05:07+08:00 ERROR e (tid:1)\n"},
        {make_record(Level::Debug, "d", {}), "2025-03-14T09:05:07+08:00 DEBUG d (tid:1)\n"},
        {make_record(Level::Trace, "t", {}), "2025-03-14T09:05:07+08:00 TRACE t (tid:1)\n"},
        {make_record(Level::Info, "", {}), "2025-03-14T09:05:07+08:00  INFO  (tid:1)\n"},
        {make_record(Level::Info, "[Sub:Pool] done",
                     {{"name", "a \"b\" c"},
                      {"count", 3},
                      {"neg", std::int64_t{-7}},
                      {"size", std::uint64_t{18446744073709551615ULL}},
                      {"ok", true},
                      {"off", false},
                      {"ratio", 0.25},
                      {"whole", 2.0},
                      {"tiny", 1.5e-7},
                      {"kind", Display{"BurnIn"}}}),
         "2025-03-14T09:05:07+08:00  INFO [Sub:Pool] done name=\"a \"b\" c\" count=3 neg=-7 "
         "size=18446744073709551615 ok=true off=false ratio=0.25 whole=2.0 tiny=1.5e-7 "
         "kind=BurnIn (tid:1)\n"},
        // A field named "message" is the message, written once and unquoted.
        {make_record(Level::Info, "", {{"message", "from field"}, {"k", "v"}}),
         "2025-03-14T09:05:07+08:00  INFO from field k=\"v\" (tid:1)\n"},
        {make_record(Level::Info, "", {{"k", ""}}),
         "2025-03-14T09:05:07+08:00  INFO  k=\"\" (tid:1)\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_file_line(c.record), c.expected);
}

TEST_F(LogFormat, ZeroOffsetIsWrittenWithPlusSign) {
    // Overrides the fixture's zone for this test. The same instant, 09:05:07 at +08:00, becomes
    // 01:05:07, and the offset is spelled "+00:00" rather than "Z".
    testing::ScopedTimeZone utc("UTC0");
    EXPECT_EQ(format_file_line(make_record(Level::Info, "m", {})),
              "2025-03-14T01:05:07+00:00  INFO m (tid:1)\n");
}

// Outside text (a file name, a page's message) must not be able to forge log lines.
TEST_F(LogFormat, ControlCharactersCannotStartALine) {
    const Record record =
        make_record(Level::Info, "open a.srt\r\n2025-03-14T09:05:07+08:00 ERROR forged\x1b[2J",
                    {{"name", "x\ny\rz\x01\tw"}, {"shown", Display{"d\ne"}}});
    // Each control character becomes one space, so "\r\n" gives two and the escape before "[2J"
    // gives one. A tab is kept, as the "name" field shows.
    const std::string forged_free = "open a.srt  2025-03-14T09:05:07+08:00 ERROR forged [2J";

    const std::string file_line = format_file_line(record);
    EXPECT_EQ(file_line, "2025-03-14T09:05:07+08:00  INFO " + forged_free +
                             " name=\"x y z \tw\" shown=d e (tid:1)\n");

    const std::string console = format_console_line(record, false);
    EXPECT_EQ(console, "09:05:07  INFO " + forged_free + " name=\"x y z \tw\" shown=d e\n");

    // Parsed first, so the comparison is with the decoded message and not with its JSON escapes.
    const auto payload = utils::Json::parse(log_message_payload(record));
    EXPECT_EQ(payload["message"], forged_free + " name=\"x y z \tw\" shown=d e");

    // The last character is cut off because the closing newline is the one line break that belongs
    // there.
    for (const std::string& text :
         {file_line.substr(0, file_line.size() - 1), console.substr(0, console.size() - 1)}) {
        // Read as unsigned, since a byte from 0x80 up could be negative as plain char and be
        // mistaken for a control character.
        for (unsigned char c : text)
            EXPECT_FALSE(c < 0x20 && c != '\t') << int(c);
    }
}

TEST_F(LogFormat, EventPayloadKeysAndMessage) {
    // Compared as raw text, which pins the order of the keys as well as their values.
    EXPECT_EQ(log_message_payload(make_record(Level::Warn, "[DB:Init] slow", {})),
              R"({"timestamp":"2025-03-14T09:05:07+08:00","level":"WARN",)"
              R"("target":"tarnwick_lib::logger","message":"[DB:Init] slow"})");
    // The quotes around "gemini" are escaped inside the payload, so this case is parsed before
    // comparing.
    const auto with_fields = utils::Json::parse(log_message_payload(
        make_record(Level::Info, "[API:Save] saved", {{"provider", "gemini"}, {"n", 2}})));
    EXPECT_EQ(with_fields["message"], "[API:Save] saved provider=\"gemini\" n=2");
}

TEST_F(LogFormat, ConsoleLineColourOnlyWhenAsked) {
    const Record record = make_record(Level::Error, "[Gemini:Breaker] open", {{"n", 3}});
    EXPECT_EQ(format_console_line(record, false), "09:05:07 ERROR [Gemini:Breaker] open n=3\n");
    const std::string coloured = format_console_line(record, true);
    // Colour wraps the level alone: 31 is red and 0 resets it. The message that follows stays free
    // of codes, so it can be found as plain text.
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("[Gemini:Breaker] open n=3\n"), std::string::npos);
    EXPECT_EQ(coloured.find("tarnwick_lib"), std::string::npos);
    EXPECT_EQ(coloured.find("tid"), std::string::npos);
}

TEST(LogThreadNumber, PositiveStableAndDistinctPerThread) {
    const std::uint64_t mine = thread_number();
    EXPECT_GT(mine, 0u);
    EXPECT_EQ(thread_number(), mine);
    std::uint64_t a = 0, b = 0;
    std::thread ta([&] { a = thread_number(); });
    std::thread tb([&] { b = thread_number(); });
    // Joining makes `a` and `b` readable here without a lock.
    ta.join();
    tb.join();
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, 0u);
    // Must hold even if the first thread ended before the second began, so a number may not be
    // reused.
    EXPECT_NE(a, b);
    EXPECT_NE(a, mine);
    EXPECT_NE(b, mine);
}

}  // namespace
}  // namespace tarnwick::logger
