/*
 * Checks how the text of a model's answer becomes a PreAnalysisOutput. A table runs answers
 * through the parser and compares the whole result, the error message or the logged summary line.
 * Ids differ on every parse, so the table blanks them before comparing, and a separate test checks
 * their form and uniqueness.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/pre_analysis/response_parse.h"
#include "support/log_capture.h"

namespace tarnwick::commands::pre_analysis {
namespace TARNWICK_UNITY_ID {

using pre_analysis::ContentSummary;
using pre_analysis::GlossaryItem;
using pre_analysis::PreAnalysisOutput;
using pre_analysis::SpeakerProfile;

// Ids are fresh UUIDs; the table compares everything else.
PreAnalysisOutput without_ids(PreAnalysisOutput out) {
    // `out` is the function's own copy, so the caller's parsed result keeps its ids.
    for (auto& item : out.glossary)
        item.id.clear();
    // Only the generated `id` is blanked; `speaker_id`, such as "Speaker 1", comes from the answer
    // and is still compared.
    for (auto& speaker : out.speakers)
        speaker.id.clear();
    return out;
}

// Builds an expected result with the same {3, 9} that the table hands to the parser, so every
// comparison also proves the pair comes through unchanged. Leaving out the summary means no
// summary, which is not equal to an empty ContentSummary{}.
PreAnalysisOutput output(std::string language, std::vector<GlossaryItem> glossary = {},
                         std::vector<SpeakerProfile> speakers = {},
                         std::optional<ContentSummary> summary = std::nullopt) {
    return PreAnalysisOutput{
        std::move(glossary), std::move(speakers), std::move(language), {3, 9}, std::move(summary)};
}

// Lower-case hyphenated version 4: xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx
bool is_uuid_v4(const std::string& id) {
    // The length test comes first so that a short string fails before positions 14 and 19 are
    // read. Those are the first digits of the third and fourth groups.
    if (id.size() != 36 || id[14] != '4' ||
        std::string_view("89ab").find(id[19]) == std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        // Upper-case hex digits are rejected too.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

struct Case {
    const char* name;
    std::string answer;
    std::optional<PreAnalysisOutput> expected;  // none: the parse fails
    // The summary line: INFO "Content summary: ..." or DEBUG "No content summary ...".
    std::optional<std::string> summary_log{};
};

// Expected when the answer has no "content_summary" member at all; a null member logs the "Content
// summary" line with None values instead.
constexpr const char* kNoSummary = "[Sub:Analyze] No content summary in response";

TEST(PreAnalysisResponseParseTest, ReadsWhatItCanAndDefaultsTheRest) {
    // Failure is kept for text that is not JSON as a whole; valid JSON of an unexpected shape
    // falls back to defaults, such as "auto" for a missing or non-string language. A glossary
    // entry needs a string term and translation, so of the six incomplete entries only D and E
    // survive, and D's "true" is a string, not a boolean, so it reads as false. A speaker needs an
    // id and a voice description. The gender "robot" is kept because it is a string, while the
    // role 3 is dropped.
    const std::vector<Case> cases = {
        {"complete answer",
         R"({"primary_language":"zh",
             "glossary":[{"term":"ThinkStation","translation":"ThinkStation","keep_original":true,
                          "notes":"Product name"},
                         {"term":"直播","translation":"live stream","keep_original":false}],
             "speakers":[{"id":"Speaker 1","voice_description":"Male, mid-range","role":"Host",
                          "gender":"male","name":"Li Wei"}],
             "content_summary":{"genre":"科技评测","topic":"say \"hi\"\n","style":"讲解",
                                "key_themes":["直播技术","摄像机位"]}})",
         output("zh",
                {{"", "ThinkStation", "ThinkStation", true, "Product name"},
                 {"", "直播", "live stream", false, std::nullopt}},
                {{"", "Speaker 1", "Male, mid-range", "Host", "male", "Li Wei"}},
                ContentSummary{"科技评测", "say \"hi\"\n", "讲解", {"直播技术", "摄像机位"}}),
         R"([Sub:Analyze] Content summary: genre=Some("科技评测"), topic=Some("say \"hi\"\n"), )"
         R"(style=Some("讲解"), themes=2)"},
        {"incomplete glossary entries are skipped or defaulted",
         R"({"glossary":[{"term":"A"},
                         {"translation":"b"},
                         {"term":1,"translation":"c"},
                         {"term":"D","translation":"d","keep_original":"true","notes":null},
                         {"term":"E","translation":"e","notes":7},
                         "F"]})",
         output("auto", {{"", "D", "d", false, std::nullopt}, {"", "E", "e", false, std::nullopt}}),
         kNoSummary},
        {"incomplete speakers are skipped, odd values kept or left out",
         R"({"primary_language":5,
             "speakers":[{"id":"Speaker 2","voice_description":"Soft","gender":"robot","name":null,
                          "role":3},
                         {"id":"Speaker 3"},
                         {"voice_description":"Deep"},
                         null]})",
         output("auto", {}, {{"", "Speaker 2", "Soft", std::nullopt, "robot", std::nullopt}}),
         kNoSummary},
        {"a null summary is a summary with nothing in it",
         R"({"primary_language":"en","content_summary":null})",
         output("en", {}, {}, ContentSummary{}),
         "[Sub:Analyze] Content summary: genre=None, topic=None, style=None, themes=0"},
        {"only the string themes are kept",
         R"({"content_summary":{"genre":"news","topic":2,"key_themes":["a",1,"b",null]}})",
         output("auto", {}, {}, ContentSummary{"news", std::nullopt, std::nullopt, {"a", "b"}}),
         R"([Sub:Analyze] Content summary: genre=Some("news"), topic=None, style=None, themes=2)"},
        {"lists of the wrong kind are empty",
         R"({"glossary":{"term":"A","translation":"a"},"speakers":"Speaker 1",
             "content_summary":{"key_themes":"a"}})",
         output("auto", {}, {}, ContentSummary{}),
         "[Sub:Analyze] Content summary: genre=None, topic=None, style=None, themes=0"},
        {"an array answer gives the defaults", R"([{"primary_language":"zh"}])", output("auto"),
         kNoSummary},
        {"a fenced answer is not JSON", "```json\n{\"primary_language\":\"zh\"}\n```",
         std::nullopt},
        {"text around the JSON", R"(Here it is: {"primary_language":"zh"})", std::nullopt},
        {"trailing text", R"({"primary_language":"zh"} done)", std::nullopt},
        {"a byte order mark", "\xEF\xBB\xBF{\"primary_language\":\"zh\"}", std::nullopt},
        {"nothing at all", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the parse so that the line is caught as it is logged, and at debug level
        // because the "No content summary" line is written at DEBUG.
        tarnwick::testing::LogCapture logs{"debug"};
        auto parsed = parse_pre_analysis_response(c.answer, {3, 9});
        if (!c.expected) {
            // A failed ASSERT leaves the test body, so the remaining rows do not run; it also
            // keeps error() from being read on a result that holds a value.
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message, "Failed to parse JSON response");
            // A failed parse has no output to compare, and these rows set no `summary_log`.
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(without_ids(*parsed), *c.expected);
        if (c.summary_log) {
            EXPECT_TRUE(logs.has_message(*c.summary_log)) << *c.summary_log;
        }
    }
}

// Parses one answer twice, so ids derived from the content or from an entry's position would
// repeat and fail.
TEST(PreAnalysisResponseParseTest, GivesEveryEntryAFreshUuid) {
    const std::string answer =
        R"({"glossary":[{"term":"A","translation":"a"},{"term":"B","translation":"b"}],
            "speakers":[{"id":"Speaker 2","voice_description":"Soft"}]})";
    auto first = parse_pre_analysis_response(answer, {});
    auto second = parse_pre_analysis_response(answer, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());

    std::vector<std::string> ids;
    // Glossary and speaker ids go into one list, so they must differ across both kinds and both
    // parses: three from each parse, six in total.
    for (const auto* out : {&*first, &*second}) {
        for (const auto& item : out->glossary)
            ids.push_back(item.id);
        for (const auto& speaker : out->speakers)
            ids.push_back(speaker.id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(is_uuid_v4(ids[i])) << ids[i];
        // Comparing only with earlier ids covers each pair once, 15 pairs for six ids, and never
        // sets an id against itself.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(ids[i], ids[j]);
    }
    // The answer's own "id" ends up in `speaker_id`, apart from the generated one. With no
    // speakers, at(0) throws and the test fails instead of reading past the end.
    EXPECT_EQ(first->speakers.at(0).speaker_id, "Speaker 2");
}

}  // namespace
}  // namespace tarnwick::commands::pre_analysis
