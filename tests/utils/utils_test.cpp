/*
 * Checks text, encoding, time, identifier, temporary-path and service-origin helpers against fixed
 * expected values. The strict decoders are given malformed input and must refuse it, while lossy
 * UTF-8 conversion and JSON output must replace bad bytes and carry on. ASSERT guards a result
 * that later lines index or dereference; EXPECT lets a test go on and report further mismatches.
 * The last test changes the process environment and the stored origins, so its steps depend on
 * their order and it resets both at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/temp_path.h"
#include "support/fake_clock.h"
#include "utils/clock.h"
#include "utils/encoding.h"
#include "utils/json_text.h"
#include "utils/number_text.h"
#include "utils/utf8.h"
#include "utils/uuid.h"

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

TEST(Uuid, IsLowerCaseVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // The length is asserted first so that the fixed indexes below stay inside the string.
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[14], '4');
        // The variant digit has the top bits 10, which leaves only 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) {
            EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        }
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 200 entries.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Base64, RoundTripsAndRejectsNonCanonicalText) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << c.encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
    }
    // Unused bits before the padding must be zero: in "Zh==" the h is 33, binary 100001, and its
    // low four bits are not, whereas the g of "Zg==" is 32. The other entries cover missing or
    // misplaced padding, whitespace, joined encodings and the URL-safe alphabet.
    for (const char* bad :
         {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "Zg==Zg==", "Zm-v", "=Zg="}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

TEST(Hex, RoundTripsAndRejectsBadText) {
    const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(hex_encode(bytes), "00abff10");
    // Decoding takes either letter case although encoding writes lower case; an odd digit count or
    // a non-hex character yields no value.
    EXPECT_EQ(hex_decode("00ABff10").value(), bytes);
    EXPECT_FALSE(hex_decode("abc").has_value());
    EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(NumberText, ShortestRoundTripForms) {
    struct Case {
        double value;
        const char* text;
    };
    // The pairs 0.0001 with 0.00001 and 1e15 with 1e16 pin where plain notation gives way to an
    // exponent. Whole numbers in plain notation keep ".0", but exponent forms do not gain one.
    for (const Case& c :
         {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{100.0, "100.0"},
          Case{0.0, "0.0"}, Case{1234.5678, "1234.5678"}, Case{0.0001, "0.0001"},
          Case{0.00001, "1e-5"}, Case{1.5e-7, "1.5e-7"}, Case{1e15, "1000000000000000.0"},
          Case{1e16, "1e16"}, Case{1.25e20, "1.25e20"},
          Case{0.30000000000000004, "0.30000000000000004"}}) {
        EXPECT_EQ(shortest_number_text(c.value), c.text);
    }
    // A float must be shortened at its own precision; widened to double first, 0.1f would give
    // 0.10000000149011612.
    EXPECT_EQ(shortest_number_text(0.1f), "0.1");
    EXPECT_EQ(shortest_number_text(0.7f), "0.7");
}

TEST(Rfc3339, LocalTimeWithNumericOffset) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1741914307));
    {
        testing::ScopedTimeZone tz("Asia/Shanghai");
        EXPECT_EQ(rfc3339_local(t), "2025-03-14T09:05:07+08:00");
        EXPECT_EQ(local_date(t), "2025-03-14");
        EXPECT_EQ(local_time_of_day(t), "09:05:07");
    }
    {
        testing::ScopedTimeZone tz("UTC");
        EXPECT_EQ(rfc3339_local(t), "2025-03-14T01:05:07+00:00");
    }
    {
        // A half-hour negative offset checks the sign and minutes and moves the date back:
        // 01:05:07 less 2:30 is 22:35:07 the day before.
        testing::ScopedTimeZone tz("America/St_Johns");
        EXPECT_EQ(rfc3339_local(t), "2025-03-13T22:35:07-02:30");
    }
    // Fractions of a second are dropped, not rounded.
    testing::ScopedTimeZone tz("UTC");
    EXPECT_EQ(rfc3339_local(t + std::chrono::milliseconds(999)), "2025-03-14T01:05:07+00:00");
}

TEST(Utf8, LossyDecodingAndCharacterCuts) {
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    // The literal is split because a hex escape takes every hex digit after it, so "\xFFb" would
    // swallow the b.
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(to_valid_utf8("\xE2\x82"
                            "x"),
              "\xEF\xBF\xBD"
              "x");
    // These six bytes hold three characters of one, two and three bytes; length and prefix count
    // characters, not bytes.
    EXPECT_EQ(utf8_length("h\xC3\xA9\xE4\xB8\xAD"), 3u);
    EXPECT_EQ(utf8_prefix("h\xC3\xA9\xE4\xB8\xAD", 2), "h\xC3\xA9");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    // Byte 2 is the second half of the character that starts at byte 1, so the cut moves back to
    // 1.
    EXPECT_EQ(floor_char_boundary("h\xC3\xA9x", 2), 1u);
}

TEST(TextBytes, UnicodeWithAMarkDecodesAndLegacyBytesAreRefused) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;  // none: refused with kNotUtf8Text
    };
    // The s suffix keeps embedded zero bytes, where a plain literal would end at the first. The
    // UTF-32 LE mark begins with the UTF-16 LE mark, so the longer one has to be recognised first.
    // The pair D83D DE00 joins to 1F600, and 110000 is one past the last code point. A UTF-8 mark
    // stays in the result; the UTF-16 and UTF-32 marks do not.
    const std::vector<Case> cases = {
        {"UTF-8 kept, mark and all", "\xEF\xBB\xBFh\xC3\xA9", "\xEF\xBB\xBFh\xC3\xA9"},
        {"empty", "", ""},
        {"UTF-16 LE with a pair", "\xFF\xFEh\x00\xE9\x00\x3D\xD8\x00\xDE"s,
         "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16 BE", "\xFE\xFF\x00h\x4F\x60"s, "h\xE4\xBD\xA0"},
        {"UTF-32 LE", "\xFF\xFE\x00\x00h\x00\x00\x00\x00\xF6\x01\x00"s, "h\xF0\x9F\x98\x80"},
        {"UTF-32 BE", "\x00\x00\xFE\xFF\x00\x00\x00h"s, "h"},
        {"cp1252", "caf\xE9 \x93quoted\x94", std::nullopt},
        {"GBK", "\xC4\xE3\xBA\xC3", std::nullopt},
        {"Big5", "\xA7\x41\xA6\x6E", std::nullopt},
        {"UTF-16 without a mark", "h\x00\xE9\x00"s, std::nullopt},
        {"UTF-16 of odd length", "\xFF\xFEh\x00i"s, std::nullopt},
        {"UTF-16 with a lone surrogate", "\xFF\xFE\x3D\xD8h\x00"s, std::nullopt},
        {"UTF-32 beyond Unicode", "\x00\x00\xFE\xFF\x00\x11\x00\x00"s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_text_bytes(c.bytes);
        if (c.text) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(*decoded, *c.text);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message, "the file is not UTF-8 text; save it as UTF-8");
        }
    }
}

TEST(JsonText, NeverThrowsOnInvalidUtf8) {
    OrderedJson v;
    v["b"] = "caf\xC3\xA9";
    v["a"] = std::string("bad\xFF");
    // Keys come out in insertion order, b before a, and the stray byte becomes U+FFFD.
    EXPECT_EQ(dump_json(v), "{\"b\":\"caf\xC3\xA9\",\"a\":\"bad\xEF\xBF\xBD\"}");
}

TEST(TempPaths, RemovedWhenOwnerGoes) {
    std::filesystem::path dir_path;
    std::filesystem::path file_path;
    {
        auto dir = platform::TempDir::create("tarnwick_test_");
        ASSERT_TRUE(dir.has_value());
        dir_path = dir->path();
        // Nested content means that removal has to be recursive.
        std::filesystem::create_directories(dir_path / "a" / "b");
        auto file = platform::TempFile::reserve("tarnwick_test_", ".wav");
        file_path = file.path();
        EXPECT_EQ(file_path.extension(), ".wav");
        // Creating the file ensures that the final check sees a removal and not a file that never
        // existed.
        std::FILE* f = std::fopen(file_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_TRUE(std::filesystem::exists(dir_path / "a" / "b"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir_path));
    EXPECT_FALSE(std::filesystem::exists(file_path));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::utils

#include "platform/service_origins.h"

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

TEST(ServiceOrigins, HostsAndLoopbackRule) {
    // The host is lower-cased and loses its port, IPv6 brackets stay, and an ftp address gives an
    // empty host.
    EXPECT_EQ(platform::url_host("https://API.openai.com/v1/x?y"), "api.openai.com");
    EXPECT_EQ(platform::url_host("http://127.0.0.2:8080"), "127.0.0.2");
    EXPECT_EQ(platform::url_host("http://[::1]:80/"), "[::1]");
    EXPECT_EQ(platform::url_host("ftp://x"), "");
    EXPECT_TRUE(platform::is_allowed_origin("https://generativelanguage.googleapis.com"));
    EXPECT_TRUE(platform::is_allowed_origin("http://127.0.0.1:5000"));
    EXPECT_TRUE(platform::is_allowed_origin("http://localhost:5000"));
    EXPECT_FALSE(platform::is_allowed_origin("http://example.com"));
    // A prefix comparison would mistake this name for the loopback address.
    EXPECT_FALSE(platform::is_allowed_origin("http://127.0.0.1.example.com"));
}

TEST(ServiceOrigins, EnvironmentOverridesAreReadOnce) {
    ::setenv("TARNWICK_OPENAI_ORIGIN", "http://127.0.0.2:1234/", 1);
    // Drops origins stored by earlier calls so the new variable is read; its trailing slash is
    // removed.
    platform::reset_service_origins();
    EXPECT_EQ(platform::service_origins().openai, "http://127.0.0.2:1234");
    EXPECT_EQ(platform::service_origins().groq, "https://api.groq.com");
    ::unsetenv("TARNWICK_OPENAI_ORIGIN");
    // The variable is already gone, so this answer can only come from the stored value.
    EXPECT_EQ(platform::service_origins().openai, "http://127.0.0.2:1234");
    // Without this reset the override would remain for later tests in the same process.
    platform::reset_service_origins();
    EXPECT_EQ(platform::service_origins().openai, "https://api.openai.com");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::utils
