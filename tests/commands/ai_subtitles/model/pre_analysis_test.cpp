// Pre-analysis records: glossary items, speakers, content summary and the stored-output view.

#include "commands/ai_subtitles/model/shared_records.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// The item has no notes key, which lets the first test check that an absent optional field reads
// as empty.
const std::string kItem = R"({"id":"g1","term":"RAG","translation":"RAG","keep_original":true})";
// This text is also the expected output of the speaker write test, compared byte for byte. Its key
// order and its lack of spaces must therefore match what SpeakerProfile::to_json produces.
const std::string kSpeaker = R"({"id":"s1","speaker_id":"Speaker 1","voice_description":"low"})";

Result<PreAnalysisOutput> read(const std::string& json) {
    return PreAnalysisOutput::from_json_text(json);
}

// Splices raw JSON text without escaping. The first two arguments are list contents without their
// brackets, with commas between items. The last one lands after the closing bracket of
// analyzed_chunk_indices, so it must begin with a comma when it is not empty. With two empty
// strings the result is
// {"glossary":[],"speakers":[],"primary_language":"zh","analyzed_chunk_indices":[0,1]}.
std::string document(const std::string& glossary, const std::string& speakers,
                     const std::string& rest = "") {
    return R"({"glossary":[)" + glossary + R"(],"speakers":[)" + speakers +
           R"(],"primary_language":"zh","analyzed_chunk_indices":[0,1])" + rest + "}";
}

TEST(PreAnalysisJson, ReadsTheWholeDocument) {
    // The key genre2 belongs to no field and has a number as its value, so the read must pass over
    // unknown keys. The topic is left out to show that it is optional.
    auto doc = read(document(kItem, kSpeaker,
                             R"(,"content_summary":{"genre":"podcast","genre2":1,)"
                             R"("key_themes":["ai","search"]})"));
    ASSERT_TRUE(doc) << doc.error().text();
    // Stops the test before the indexing below could reach into an empty list.
    ASSERT_EQ(doc->glossary.size(), 1u);
    EXPECT_TRUE(doc->glossary[0].keep_original);
    EXPECT_FALSE(doc->glossary[0].notes);
    EXPECT_EQ(doc->speakers[0].speaker_id, "Speaker 1");
    EXPECT_EQ(doc->analyzed_chunk_indices, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_TRUE(doc->content_summary);
    EXPECT_EQ(doc->content_summary->genre, "podcast");
    EXPECT_FALSE(doc->content_summary->topic);
    EXPECT_EQ(doc->content_summary->key_themes, (std::vector<std::string>{"ai", "search"}));

    // Empty lists are valid everywhere, and the summary is optional.
    auto empty = read(R"({"glossary":[],"speakers":[],"primary_language":"auto",)"
                      R"("analyzed_chunk_indices":[],"content_summary":{"key_themes":[]}})");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->content_summary->key_themes.empty());
    // A null summary reads the same as a missing one. The lists are stricter: a null glossary is
    // an error, as the failure table shows.
    auto no_summary = read(document("", "", R"(,"content_summary":null)"));
    ASSERT_TRUE(no_summary) << no_summary.error().text();
    EXPECT_FALSE(no_summary->content_summary);
}

// Compares whole error texts, so the wording is part of the contract. A fault inside a list item
// is reported against the item's own struct: a second glossary item without keep_original names
// GlossaryItem, with no mention of the glossary list or of index 1.
TEST(PreAnalysisJson, AFailureAnywhereFailsTheDocument) {
    struct Case {
        std::string json;
        std::string error;
    };
    for (
        const Case& c : {
            // A negative index is still an integer, so -1 gives "invalid value", while 1.5 has the
            // wrong kind and gives "invalid type". Both errors carry the position in the list, [1]
            // and [0].
            Case{R"({"glossary":[],"speakers":[],"primary_language":"zh"})",
                 "missing field `analyzed_chunk_indices` in struct PreAnalysisOutput"},
            Case{
                R"({"glossary":null,"speakers":[],"primary_language":"zh","analyzed_chunk_indices":[]})",
                "invalid type: null, expected a sequence at `glossary` in struct "
                "PreAnalysisOutput"},
            Case{
                R"({"glossary":[],"speakers":[],"primary_language":"zh","analyzed_chunk_indices":[0,-1]})",
                "invalid value: integer `-1`, expected u64 at `analyzed_chunk_indices[1]` in "
                "struct PreAnalysisOutput"},
            Case{
                R"({"glossary":[],"speakers":[],"primary_language":"zh","analyzed_chunk_indices":[1.5]})",
                "invalid type: floating point `1.5`, expected u64 at `analyzed_chunk_indices[0]` "
                "in struct PreAnalysisOutput"},
            Case{document(kItem + R"(,{"id":"g2","term":"t","translation":"u"})", ""),
                 "missing field `keep_original` in struct GlossaryItem"},
            Case{document(R"({"id":"g","term":"t","translation":"u","keep_original":1})", ""),
                 "invalid type: integer `1`, expected a boolean at `keep_original` in struct "
                 "GlossaryItem"},
            Case{document("", R"({"id":"s1","speaker_id":"Speaker 1"})"),
                 "missing field `voice_description` in struct SpeakerProfile"},
            Case{document("", R"("Speaker 1")"),
                 "invalid type: string \"Speaker 1\", expected struct SpeakerProfile"},
            Case{document("", "", R"(,"content_summary":{"genre":"news"})"),
                 "missing field `key_themes` in struct ContentSummary"},
        }) {
        auto doc = read(c.json);
        // A document that is wrongly accepted ends the test here, because there would be no error
        // to read on the next line.
        ASSERT_FALSE(doc) << "accepted: " << c.json;
        EXPECT_EQ(doc.error().text(), c.error) << c.json;
    }
}

TEST(PreAnalysisJson, ItemsAreWrittenWithoutAbsentOptionalKeys) {
    // The input has its keys in reverse order and a null notes. The output must come back in the
    // fixed order with notes left out, so neither the input's order nor its nulls survive a round
    // trip.
    auto item = GlossaryItem::from_json(*utils::parse_json_node(
        R"({"notes":null,"keep_original":false,"translation":"检索","term":"retrieval","id":"g1"})"));
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(utils::dump_json(item->to_json()),
              R"({"id":"g1","term":"retrieval","translation":"检索","keep_original":false})");
    // Once set, the optional key is written last, after keep_original.
    item->notes = "IR term";
    EXPECT_EQ(utils::dump_json(item->to_json()),
              R"({"id":"g1","term":"retrieval","translation":"检索","keep_original":false,)"
              R"("notes":"IR term"})");

    // The null name is dropped on writing, which is why the result can equal kSpeaker.
    auto speaker = SpeakerProfile::from_json(*utils::parse_json_node(
        R"({"id":"s1","speaker_id":"Speaker 1","voice_description":"low","name":null})"));
    ASSERT_TRUE(speaker) << speaker.error().text();
    EXPECT_EQ(utils::dump_json(speaker->to_json()), kSpeaker);
}

TEST(PreAnalysisJson, PromptListsAreIndentedArrays) {
    // The trailing empty braces leave notes unset, so the expected text ends with keep_original.
    GlossaryItem item{"g1", "RAG", "RAG", true, {}};
    EXPECT_EQ(glossary_prompt_json({item}),
              "[\n  {\n    \"id\": \"g1\",\n    \"term\": \"RAG\",\n    \"translation\": \"RAG\",\n"
              "    \"keep_original\": true\n  }\n]");
    // An empty list stays on one line, without the line breaks and two-space indents of a filled
    // one.
    EXPECT_EQ(speakers_prompt_json({}), "[]");
}

TEST(TWROutputJson, FindsAPreAnalysisOnlyUnderItsKey) {
    // A missing key, a null and an output of another type all read successfully and yield a view
    // without a pre-analysis. Success of the read therefore does not mean that one was found, and
    // callers have to check both levels.
    for (const char* json :
         {R"({})", R"({"pre_analysis_output":null})",
          R"({"type":"transcription","srt_path":"a.srt","verbose_json_path":"v"})"}) {
        auto view = TWROutput::from_json_text(json);
        ASSERT_TRUE(view) << json << ": " << view.error().text();
        EXPECT_FALSE(view->pre_analysis_output) << json;
    }
    auto view = TWROutput::from_json_text(R"({"srt_path":"a.srt","pre_analysis_output":)" +
                                          document("", kSpeaker) + "}");
    ASSERT_TRUE(view) << view.error().text();
    ASSERT_TRUE(view->pre_analysis_output);
    EXPECT_EQ(view->pre_analysis_output->speakers.size(), 1u);
    // Text that is no JSON object does not read; the consumer then finds no speaker names.
    EXPECT_FALSE(TWROutput::from_json_text("not json"));
    // An empty array is valid JSON, so this fails on its kind and not on its syntax.
    EXPECT_FALSE(TWROutput::from_json_text("[]"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
