// The progress record of a translate subtask: its stored text, what reads as one, which stored
// records a run may reuse, and the row reads and writes on a real database.

#include "commands/ai_subtitles/store/translation_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai_subtitles/translation/translation_fixture.h"
#include "support/log_capture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
using ai::BatchStatus;
using ai::TranslationProgress;

// The exact text of a fresh record for 26 cues in batches of 25: cues 0 to 24, then cue 25 alone,
// since end_line is exclusive. Keys without a value, such as error, final_translations,
// input_digest and target_language, are left out rather than written as null.
const std::string kFresh26 =
    R"({"total_batches":2,"completed_batches":0,"last_completed_batch":-1,"batch_results":[)"
    R"({"batch_index":0,"start_line":0,"end_line":25,"translated_lines":[],"status":"pending"},)"
    R"({"batch_index":1,"start_line":25,"end_line":26,"translated_lines":[],"status":"pending"}]})";

// Every worked record is made for this language, so loading with any other one has to start
// afresh.
constexpr std::string_view kLanguage = "zh-TW";

// A record for numbered_cues(26) in kLanguage with one batch done and one failed.
TranslationProgress worked_on_26() {
    // fresh_for also stores the digest of the cues and the target language, which fresh does not.
    // A load needs both to match before it reuses the record.
    TranslationProgress p = TranslationProgress::fresh_for(numbered_cues(26), kLanguage, 25);
    p.completed_batches = 1;
    p.last_completed_batch = 0;
    p.batch_results[0].status = BatchStatus::Success;
    // One line for each cue of batch 0, because a successful batch with fewer lines than its range
    // does not fit. The quotes, the newline and the non-ASCII character make the round trip
    // through JSON depend on correct escaping.
    for (int i = 0; i < 25; ++i)
        p.batch_results[0].translated_lines.push_back("行 \"" + std::to_string(i) + "\"\n");
    // The failed batch is not counted in completed_batches and does not move last_completed_batch,
    // so a run resumes at batch 1.
    p.batch_results[1].status = BatchStatus::Failed;
    p.batch_results[1].error = "API error (429): quota";
    p.final_translations = std::vector<std::string>{"kept"};
    return p;
}

TEST(TranslationProgressRecord, FreshRecordsAndTheirText) {
    struct Bounds {
        std::uint64_t start, end;
    };
    // The counts sit on the batch edges: no cues give no batches, 25 fill one batch without an
    // empty second one, and 26 leave a last batch of a single cue.
    const std::vector<std::pair<std::size_t, std::vector<Bounds>>> cases = {
        {0, {}},
        {1, {{0, 1}}},
        {25, {{0, 25}}},
        {26, {{0, 25}, {25, 26}}},
        {50, {{0, 25}, {25, 50}}},
    };
    for (const auto& [n, bounds] : cases) {
        SCOPED_TRACE(n);
        const TranslationProgress p = TranslationProgress::fresh(n, 25);
        EXPECT_EQ(p.total_batches, bounds.size());
        EXPECT_EQ(p.last_completed_batch, -1);
        // Asserted rather than expected, because the loop below indexes batch_results by the
        // expected size and would read past the end of a shorter list.
        ASSERT_EQ(p.batch_results.size(), bounds.size());
        for (std::size_t i = 0; i < bounds.size(); ++i) {
            EXPECT_EQ(p.batch_results[i].batch_index, i);
            EXPECT_EQ(p.batch_results[i].start_line, bounds[i].start);
            EXPECT_EQ(p.batch_results[i].end_line, bounds[i].end);
            EXPECT_EQ(p.batch_results[i].status, BatchStatus::Pending);
        }
        // A fresh record must fit the very count it was made from, including zero cues with no
        // batches.
        EXPECT_TRUE(p.fits(n, 25));
    }
    // The whole text is compared, so renaming, reordering or adding a key breaks this line. Change
    // kFresh26 only together with the stored format.
    EXPECT_EQ(TranslationProgress::fresh(26, 25).to_json_text(), kFresh26);
    EXPECT_EQ(TranslationProgress::fresh(0, 25).to_json_text(),
              R"({"total_batches":0,"completed_batches":0,"last_completed_batch":-1,)"
              R"("batch_results":[]})");

    const TranslationProgress worked = worked_on_26();
    const std::string text = worked.to_json_text();
    EXPECT_NE(text.find(R"("status":"failed","error":"API error (429): quota"})"),
              std::string::npos);
    // The search stops where the digest's value begins, so this pins the key and its place after
    // final_translations but not the digest itself.
    EXPECT_NE(text.find(R"(,"final_translations":["kept"],"input_digest":")"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(","target_language":"zh-TW"})"));
    // Reading back must restore each compared field, optional ones included; a read that fails
    // also compares unequal.
    EXPECT_EQ(TranslationProgress::from_json_text(text), worked);
}

// Tells a progress record from the other things the same output column may hold, such as the
// finished output record. Reading checks the shape only: a completed count of 1 beside a pending
// entry still reads as a record.
TEST(TranslationProgressRecord, WhatReadsAsARecord) {
    const std::string batch =
        R"({"batch_index":0,"start_line":0,"end_line":1,"translated_lines":["a"],"status":"success"})";
    // Builds a record from its top-level keys and one batch entry. The head comes without braces
    // or a trailing comma, because the comma is added before batch_results.
    const auto record = [&](const std::string& head, const std::string& entry) {
        return "{" + head + R"(,"batch_results":[)" + entry + "]}";
    };
    const std::string counts =
        R"("total_batches":1,"completed_batches":1,"last_completed_batch":0)";
    struct Case {
        std::string name;
        std::string text;
        bool is_record;
    };
    // Each case departs from the complete record in one respect. The checks after the loop pick
    // cases[3] and cases[4] by position, so add new cases below those two. The value 2147483648 is
    // one more than a signed 32-bit integer holds.
    const std::vector<Case> cases = {
        {"complete", record(counts, batch), true},
        {"white space around", " \n" + record(counts, batch) + "\t ", true},
        {"unknown keys", record(counts + R"(,"extra":{"x":[1]})", batch), true},
        {"no translated_lines",
         record(counts, R"({"batch_index":0,"start_line":0,"end_line":1,"status":"pending"})"),
         true},
        {"null error and final_translations",
         record(counts + R"(,"final_translations":null)",
                R"({"batch_index":0,"start_line":0,"end_line":1,"status":"failed","error":null})"),
         true},
        {"no last_completed_batch", record(R"("total_batches":1,"completed_batches":1)", batch),
         false},
        {"last_completed_batch beyond 32 bits",
         record(R"("total_batches":1,"completed_batches":1,"last_completed_batch":2147483648)",
                batch),
         false},
        {"negative count",
         record(R"("total_batches":1,"completed_batches":-1,"last_completed_batch":0)", batch),
         false},
        {"fractional count",
         record(R"("total_batches":1.5,"completed_batches":1,"last_completed_batch":0)", batch),
         false},
        {"no total_batches", record(R"("completed_batches":1,"last_completed_batch":0)", batch),
         false},
        {"no batch_results", "{" + counts + "}", false},
        {"unknown status",
         record(counts, R"({"batch_index":0,"start_line":0,"end_line":1,"status":"done"})"), false},
        {"entry without status", record(counts, R"({"batch_index":0,"start_line":0,"end_line":1})"),
         false},
        {"entry without end_line",
         record(counts, R"({"batch_index":0,"start_line":0,"status":"pending"})"), false},
        {"finished output record",
         R"({"type":"transcription","srt_path":"/m/a.zh.srt","verbose_json_path":"/m/a.json"})",
         false},
        {"array", "[" + record(counts, batch) + "]", false},
        {"not JSON", "progress", false},
        {"trailing text", record(counts, batch) + "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ai::is_translation_progress_record(c.text), c.is_record) << c.text;
    }
    // A missing translated_lines reads as an empty list, so an entry without the key is still
    // usable.
    auto read = TranslationProgress::from_json_text(cases[3].text);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->batch_results[0].translated_lines.empty());
    // An explicit null means the same as a missing key: the optional stays empty rather than
    // holding an empty string or list.
    read = TranslationProgress::from_json_text(cases[4].text);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->final_translations.has_value());
    EXPECT_FALSE(read->batch_results[0].error.has_value());
}

// Covers the two guards against reusing lines for the wrong input. fits compares the record's
// structure with a cue count, while the digest covers the texts and times that a count cannot
// show.
TEST(TranslationProgressRecord, OnlyARecordMadeForTheInputFits) {
    // Each call changes its own new worked record, so no case sees the damage done by another.
    const auto changed = [](auto change) {
        TranslationProgress p = worked_on_26();
        change(p);
        return p;
    };
    struct Case {
        std::string name;
        TranslationProgress record;
        std::size_t segments;
        bool fits;
    };
    // With 27 segments there are still two batches, but the last would have to end at 27 and the
    // record says 26. With 51 a third batch is needed, and with 25 the second has no place.
    const std::vector<Case> cases = {
        {"as made", worked_on_26(), 26, true},
        {"a segment more", worked_on_26(), 27, false},
        {"a batch more", worked_on_26(), 51, false},
        {"a batch fewer", worked_on_26(), 25, false},
        {"count says otherwise", changed([](auto& p) { p.total_batches = 3; }), 26, false},
        {"index out of place", changed([](auto& p) { p.batch_results[1].batch_index = 0; }), 26,
         false},
        {"end beyond the input", changed([](auto& p) { p.batch_results[1].end_line = 30; }), 26,
         false},
        {"start after end", changed([](auto& p) { p.batch_results[1].start_line = 27; }), 26,
         false},
        {"success with a line short",
         changed([](auto& p) { p.batch_results[0].translated_lines.pop_back(); }), 26, false},
        {"failed entry with lines", changed([](auto& p) {
             // Batch 1 covers one cue and gets two lines here, yet the record fits: the line count
             // is held against successful batches, not failed ones.
             p.batch_results[1].translated_lines = {"x", "y"};
         }),
         26, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.fits(c.segments, 25), c.fits);
    }

    // The digest tells apart every change a retry must not reuse lines for.
    using Cues = std::vector<segmentation::SubtitleSegment>;
    const Cues base = {{0.0, 1.5, "ab"}, {2.0, 3.5, "c"}};
    // Each list differs from base in one way. In the first, the texts still join to "abc", so the
    // digest has to depend on where one cue ends and the next begins.
    const std::vector<std::pair<std::string, Cues>> others = {
        {"text moved across cues", {{0.0, 1.5, "a"}, {2.0, 3.5, "bc"}}},
        {"a text edited", {{0.0, 1.5, "ab"}, {2.0, 3.5, "C"}}},
        {"a start moved by a millisecond", {{0.001, 1.5, "ab"}, {2.0, 3.5, "c"}}},
        {"an end moved", {{0.0, 1.5, "ab"}, {2.0, 3.6, "c"}}},
        {"cues swapped", {{2.0, 3.5, "c"}, {0.0, 1.5, "ab"}}},
        {"a cue fewer", {{0.0, 1.5, "ab"}}},
    };
    const std::string digest = ai::cues_digest(base);
    EXPECT_EQ(digest.size(), 64u);
    // A copy gives the same digest, so it follows from the cues' values and not from where they
    // lie in memory.
    EXPECT_EQ(ai::cues_digest(Cues(base)), digest);
    for (const auto& [name, cues] : others)
        EXPECT_NE(ai::cues_digest(cues), digest) << name;
}

class TranslationProgressRow : public TranslationDbTest {
  protected:
    // Loads with the same subtask and the batch size of 25 that worked_on_26 uses, so a case
    // varies only in its cues, its language and the stored output.
    Result<TranslationProgress> load(const std::vector<segmentation::SubtitleSegment>& cues,
                                     std::string_view language = kLanguage) {
        return ai::load_or_init_progress(manager(), kTranslateSubtask, cues, language, 25);
    }
};

TEST_F(TranslationProgressRow, LoadReusesOnlyARecordOfTheSameInput) {
    const TranslationProgress worked = worked_on_26();
    // Edits a numbered list in one place while keeping its length, so that a refusal comes from
    // the digest and not from the cue count.
    const auto cues = [](std::size_t n, auto change) {
        auto list = numbered_cues(n);
        change(list);
        return list;
    };
    constexpr std::string_view kResume = "[Sub:Translate] Resuming from batch 1";
    constexpr std::string_view kAfresh =
        "[Sub:Translate] Saved progress was made for other input or another language; starting "
        "afresh";
    struct Case {
        std::string name;
        // nullopt stands for SQL NULL and is kept apart from an empty string; both must load as a
        // fresh record without a log line.
        std::optional<std::string> stored;
        std::vector<segmentation::SubtitleSegment> input;
        std::string_view language;
        std::optional<std::string_view> line;  // the one "[Sub:Translate]" line
        bool reused;
    };
    // What is no progress record at all is passed over silently, while a readable record that
    // cannot be reused is announced. kFresh26 has the right batches for 26 cues but carries
    // neither digest nor language, so it is refused too.
    const std::vector<Case> cases = {
        {"NULL", std::nullopt, numbered_cues(26), kLanguage, std::nullopt, false},
        {"empty", "", numbered_cues(26), kLanguage, std::nullopt, false},
        {"finished output",
         R"({"type":"transcription","srt_path":"/m/a.en.srt","verbose_json_path":"/m/a.json"})",
         numbered_cues(26), kLanguage, std::nullopt, false},
        {"the same input", worked.to_json_text(), numbered_cues(26), kLanguage, kResume, true},
        {"a record that does not say what it was made for", kFresh26, numbered_cues(26), kLanguage,
         kAfresh, false},
        {"more cues", worked.to_json_text(), numbered_cues(60), kLanguage, kAfresh, false},
        {"a text edited", worked.to_json_text(), cues(26, [](auto& l) { l[3].text = "Line four"; }),
         kLanguage, kAfresh, false},
        {"a cue moved", worked.to_json_text(), cues(26, [](auto& l) { l[20].end += 0.25; }),
         kLanguage, kAfresh, false},
        {"another language", worked.to_json_text(), numbered_cues(26), "ja", kAfresh, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store_output(c.stored);
        // Created anew for each case, after the row is stored, so the lines checked below belong
        // to this load.
        LogCapture logs;
        auto loaded = load(c.input, c.language);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        // A reused record comes back unchanged: its failed batch is still marked failed, with its
        // error, and loading does not reset it.
        EXPECT_EQ(*loaded,
                  c.reused ? worked : TranslationProgress::fresh_for(c.input, c.language, 25));
        std::vector<std::string> lines;
        for (const auto& r : logs.records())
            if (r.message.starts_with("[Sub:Translate]"))
                lines.push_back(r.message);
        // Comparing whole lists also catches a second line or an unexpected one, not just a
        // missing one.
        EXPECT_EQ(lines, c.line ? std::vector<std::string>{std::string(*c.line)}
                                : std::vector<std::string>{});
        // Loading writes nothing.
        EXPECT_EQ(stored_output(), c.stored);
    }

    // No row at all: a fresh record.
    auto missing =
        ai::load_or_init_progress(manager(), "no-such-subtask", numbered_cues(3), kLanguage, 25);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, TranslationProgress::fresh_for(numbered_cues(3), kLanguage, 25));
}

TEST_F(TranslationProgressRow, SaveAndItsFailures) {
    const TranslationProgress worked = worked_on_26();
    ASSERT_TRUE(ai::save_translation_progress(manager(), kTranslateSubtask, worked).has_value());
    EXPECT_EQ(stored_output(), worked.to_json_text());
    auto back = load(numbered_cues(26));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, worked);
    // An id without a row is no error.
    EXPECT_TRUE(ai::save_translation_progress(manager(), "no-such-subtask", worked).has_value());

    refuse_output_writes("disk says no");
    // The refused record differs from the saved one, so the check of the stored output below would
    // show a write that got through.
    auto refused = ai::save_translation_progress(manager(), kTranslateSubtask,
                                                 TranslationProgress::fresh(3, 25));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Failed to save progress: disk says no");
    EXPECT_EQ(stored_output(), worked.to_json_text());

    // A failing read must come back as an error, not as a fresh record, which would pass for a
    // subtask without progress. The table stays renamed, so this step comes last.
    exec("ALTER TABLE ai_subtasks RENAME TO ai_subtasks_gone");
    auto unreadable = load(numbered_cues(26));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_NE(unreadable.error().message.find("no such table: ai_subtasks"), std::string::npos)
        << unreadable.error().message;
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
