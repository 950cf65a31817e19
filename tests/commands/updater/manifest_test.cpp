/*
 * Checks the steps from a manifest's text to what the page is told. A body is parsed into an
 * UpdateRecord or an error text, that text is classified into a code, and a good record is written
 * out as the update info. The date and version helpers behind these steps are tested on their own
 * with tables of edge cases.
 */
#include "commands/updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "commands/updater/update_commands.h"
#include "utils/json_text.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

// Selects the entry in `platforms` and is also quoted in the not-found text below, so the two must
// agree.
constexpr std::string_view kPlatform = "linux-x86_64";

Result<UpdateRecord> read(std::string_view body) {
    return parse_update_manifest(body, kPlatform);
}

TEST(UpdateManifest, ReadsThePlatformEntryOrTheTopLevelLocation) {
    // The leading v of the version is dropped, the other platform's entry is ignored, and unknown
    // keys such as "extra" do no harm.
    auto per_platform = read(R"({
        "version": "v0.9.0", "notes": "Fixes", "pub_date": "2025-03-01T12:00:00Z",
        "platforms": {
            "darwin-x86_64": {"url": "https://u/mac", "signature": "m"},
            "linux-x86_64": {"url": "https://u/linux", "signature": "s"}
        },
        "extra": [1, 2, {"ignored": true}]
    })");
    ASSERT_TRUE(per_platform.has_value()) << per_platform.error().text();
    EXPECT_EQ(per_platform->version, "0.9.0");
    EXPECT_EQ(per_platform->notes, "Fixes");
    EXPECT_EQ(per_platform->url, "https://u/linux");
    EXPECT_EQ(per_platform->signature, "s");

    // Without a `platforms` object the top-level url and signature are used, and `name` serves as
    // the version. Missing notes and date are left unset and are not errors.
    auto top = read(R"({"name": "1.0.0", "url": "https://u/all", "signature": "t"})");
    ASSERT_TRUE(top.has_value()) << top.error().text();
    EXPECT_EQ(top->version, "1.0.0");
    EXPECT_EQ(top->notes, std::nullopt);
    EXPECT_FALSE(top->date.has_value());
    EXPECT_EQ(top->url, "https://u/all");
}

TEST(UpdateManifest, FailsWithTheTextsTheCodesAreMadeFrom) {
    struct Case {
        const char* body;
        std::string error;
        std::string code;
    };
    const std::string not_found =
        "the platform `linux-x86_64` was not found in the response `platforms` object";
    // Only a `platforms` object that lacks this platform gives the not-ready code; the other
    // faults are failed checks. A version needs all three numbers, so "1.0" is refused, and a
    // repeated `version` key is refused too instead of one value winning.
    const Case cases[] = {
        {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
         not_found, "UPDATE_PLATFORM_PACKAGE_NOT_READY"},
        {R"({"version":"1.0.0","platforms":{}})", not_found, "UPDATE_PLATFORM_PACKAGE_NOT_READY"},
        {R"({"version":"1.0.0","signature":"s"})",
         "the `url` field was not set on the updater response", "UPDATE_CHECK_FAILED"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the `signature` field was not set on the updater response", "UPDATE_CHECK_FAILED"},
        {R"({"version":"1.0.0","pub_date":"yesterday","url":"u","signature":"s"})",
         "invalid value for `pub_date`: `yesterday`", "UPDATE_CHECK_FAILED"},
        {R"({"version":"1.0","url":"u","signature":"s"})", "invalid value for `version`: `1.0`",
         "UPDATE_CHECK_FAILED"},
        {R"({"url":"u","signature":"s"})",
         "the `version` field was not set on the updater response", "UPDATE_CHECK_FAILED"},
        {R"({"version":100,"url":"u","signature":"s"})", "invalid type for `version`",
         "UPDATE_CHECK_FAILED"},
        {R"({"version":"1.0.0","version":"2.0.0","url":"u","signature":"s"})", "version",
         "UPDATE_CHECK_FAILED"},
        {R"([1,2])", "", "UPDATE_CHECK_FAILED"},
        {"<html>502 Bad Gateway</html>", "failed to read the update manifest",
         "UPDATE_CHECK_FAILED"},
    };
    for (const Case& c : cases) {
        const auto got = read(c.body);
        ASSERT_FALSE(got.has_value()) << c.body;
        // Looks for a part of the text, so the parser may add detail around it.
        EXPECT_NE(got.error().text().find(c.error), std::string::npos)
            << c.body << " -> " << got.error().text();
        // The code is derived from the error's wording alone, so rewording a parser message can
        // change the code the page receives.
        EXPECT_EQ(classify_update_check_error(got.error().text()), c.code) << c.body;
    }
}

TEST(UpdateCheckError, PlatformTextsAreRecognisedWhateverTheirCase) {
    EXPECT_EQ(classify_update_check_error(
                  "None of the fallback platforms `[\"linux-x86_64\"]` were found in the "
                  "response `platforms` object"),
              "UPDATE_PLATFORM_PACKAGE_NOT_READY");
    EXPECT_EQ(classify_update_check_error("NONE OF THE FALLBACK PLATFORMS matched"),
              "UPDATE_PLATFORM_PACKAGE_NOT_READY");
    EXPECT_EQ(
        classify_update_check_error("error sending request: curl: (7) Couldn't connect to server"),
        "UPDATE_CHECK_FAILED");
    // The word alone is not enough; the text has to say that the platform was not found.
    EXPECT_EQ(classify_update_check_error("platforms"), "UPDATE_CHECK_FAILED");
}

TEST(UpdateInfo, WritesEveryKeyAndTheDateInUtcWholeSeconds) {
    // 20:00:00.250 at +08:00 is 12:00:00.250 in UTC, and the fraction is then dropped.
    const auto dated = read(R"({"version":"0.9.0","notes":"n",
        "pub_date":"2025-03-01T20:00:00.250+08:00","url":"u","signature":"s"})");
    ASSERT_TRUE(dated.has_value());
    EXPECT_EQ(utils::dump_json(update_info(*dated)),
              R"({"version":"0.9.0","body":"n","date":"2025-03-01T12:00:00+00:00"})");

    const auto bare = read(R"({"version":"0.9.0","url":"u","signature":"s"})");
    ASSERT_TRUE(bare.has_value());
    // Missing values are written as null, so the page finds the same three keys each time.
    EXPECT_EQ(utils::dump_json(update_info(*bare)),
              R"({"version":"0.9.0","body":null,"date":null})");
}

TEST(UpdateInfo, DatesAcrossOffsetsAndCalendarEdges) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    // 00:30 at +01:00 falls back to 23:30 on 28 February, and 23:59:59.999999 at -05:30 moves on
    // to 05:29:59 on 1 March, cut and not rounded up. One second before 1970 checks a negative
    // time. Refused are a day or hour that does not exist, a missing offset, a dot without digits
    // and an offset without its colon.
    const Case cases[] = {
        {"2025-03-01T12:00:00Z", "2025-03-01T12:00:00+00:00"},
        {"2025-03-01t12:00:00z", "2025-03-01T12:00:00+00:00"},
        {"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00+00:00"},
        {"2024-02-29T23:59:59.999999-05:30", "2024-03-01T05:29:59+00:00"},
        {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00"},
        {"2025-02-29T00:00:00Z", nullptr},
        {"2025-03-01T24:00:00Z", nullptr},
        {"2025-03-01T12:00:00", nullptr},
        {"2025-03-01T12:00:00.Z", nullptr},
        {"2025-03-01T12:00:00+0800", nullptr},
        {"2025-03-01", nullptr},
    };
    for (const Case& c : cases) {
        const auto got = parse_rfc3339(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(utc_rfc3339(got->unix_seconds), c.out) << c.in;
    }
}

TEST(UpdateVersions, SemanticVersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Numbers are compared as numbers, so 0.8.9 comes before 0.8.10 although it sorts after it as
    // text. A pre-release comes before its release, a longer pre-release list after its own
    // prefix, and build data after the plus sign does not count.
    const Case cases[] = {
        {"0.8.11", "0.8.10", 1},
        {"0.8.10", "0.8.10", 0},
        {"0.8.9", "0.8.10", -1},
        {"v1.0.0", "0.99.99", 1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},  // alphanumeric after numeric
        {"1.0.0-rc.10", "1.0.0-rc.9", 1},
        {"1.0.0+build.5", "1.0.0+build.1", 0},
    };
    for (const Case& c : cases) {
        const auto got = compare_versions(c.a, c.b);
        ASSERT_TRUE(got.has_value()) << c.a << " " << c.b;
        // Compared exactly, so the result must be -1, 0 or 1 and not just have the right sign.
        EXPECT_EQ(*got, c.order) << c.a << " vs " << c.b;
    }
    // Two numbers, a leading zero and an empty pre-release give no order at all, so a caller must
    // check for a value before using it.
    EXPECT_FALSE(compare_versions("1.0", "1.0.0").has_value());
    EXPECT_FALSE(compare_versions("01.0.0", "1.0.0").has_value());
    EXPECT_FALSE(compare_versions("1.0.0-", "1.0.0").has_value());
}

}  // namespace
}  // namespace tarnwick::commands::updater
