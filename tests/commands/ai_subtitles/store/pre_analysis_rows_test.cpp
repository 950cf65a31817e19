// The task manager's writes of pre-analysis results: one row per item with its values, new
// ids adding rows, and a failing row stopping that table's batch where it failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai_subtitles/model/shared_records.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using commands::ai_subtitles::AiSubtitlesManager;
using commands::ai_subtitles::GlossaryItem;
using commands::ai_subtitles::SpeakerProfile;

// Checks how lists of glossary terms and speaker profiles end up in their two tables. Helpers
// build numbered items, a manager over the fixture's pool saves them, and the tests read single
// columns and row counts straight from the database. This time is given to the fake clock and
// later expected as created_at. SQLite triggers stand in for a failing row, to show what a batch
// leaves behind when it stops halfway.
constexpr std::int64_t kNow = 1'700'000'123;
// Longer than eight characters on purpose: the rows must hold it whole, while the log lines show
// just "abcdef01".
constexpr std::string_view kGroup = "abcdef012345-group";

class PreAnalysisRowsTest : public TaskDbTest {
  protected:
    void SetUp() override { insert_group(std::string(kGroup)); }
    // Builds a new manager on each call, over the same pool and clock. What one save leaves for
    // the next is therefore what reached the database.
    AiSubtitlesManager manager() { return AiSubtitlesManager(pool(), nullptr, clock_); }

    // Makes n terms with ids prefix0, prefix1 and so on. Odd ones keep the original and have
    // notes, even ones do neither, so two items already cover both values of each optional part.
    static std::vector<GlossaryItem> terms(const std::string& prefix, int n) {
        std::vector<GlossaryItem> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(GlossaryItem{
                prefix + std::to_string(i), "term" + std::to_string(i), "tr" + std::to_string(i),
                i % 2 == 1, i % 2 == 1 ? std::optional<std::string>("n") : std::nullopt});
        }
        return out;
    }
    // Makes n profiles; the first has the role "host" and the others none, so a stored value and a
    // NULL can be checked in one batch.
    static std::vector<SpeakerProfile> speakers(const std::string& prefix, int n) {
        std::vector<SpeakerProfile> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(SpeakerProfile{prefix + std::to_string(i), "Speaker " + std::to_string(i),
                                         "voice",
                                         i == 0 ? std::optional<std::string>("host") : std::nullopt,
                                         std::nullopt, std::nullopt});
        }
        return out;
    }

    // Holds a fixed time, which lets created_at be compared exactly.
    FakeClock clock_ = FakeClock::at_unix(kNow);
    LogCapture logs;
};

// Saves two items of each kind and compares their columns, then saves more terms under new ids for
// the same group.
TEST_F(PreAnalysisRowsTest, EveryItemBecomesARowAndALaterAnalysisAddsItsOwn) {
    ASSERT_TRUE(manager().save_glossary_terms(kGroup, terms("g", 2)).has_value());
    ASSERT_TRUE(manager().save_speaker_profiles(kGroup, speakers("s", 2)).has_value());

    EXPECT_EQ(column<std::string>("ai_glossary_terms", "term", "g0"), "term0");
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "translation", "g0"), "tr0");
    // The flag is stored as an integer: 0 for g0, whose index is even, and 1 for g1.
    EXPECT_EQ(column<std::int64_t>("ai_glossary_terms", "keep_original", "g0"), 0);
    // Absent notes must be stored as NULL, which reads back as nullopt, and not as an empty
    // string.
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "notes", "g0"), std::nullopt);
    EXPECT_EQ(column<std::int64_t>("ai_glossary_terms", "keep_original", "g1"), 1);
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "notes", "g1"), "n");
    EXPECT_EQ(column<std::int64_t>("ai_glossary_terms", "created_at", "g1"), kNow);
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "speaker_id", "s1"), "Speaker 1");
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "voice_description", "s1"), "voice");
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "role", "s0"), "host");
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "role", "s1"), std::nullopt);
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "task_group_id", "s1"), kGroup);
    EXPECT_EQ(column<std::int64_t>("ai_speaker_profiles", "created_at", "s0"), kNow);
    EXPECT_TRUE(logs.has_message("[Sub:Glossary] Saved 2 terms for group abcdef01"));
    EXPECT_TRUE(logs.has_message("[Sub:Speakers] Saved 2 profiles for group abcdef01"));

    // The ids h0 and h1 are new but their texts, "term0" and "term1", repeat those of g0 and g1. A
    // total of four shows that rows are neither merged by term nor replaced per group.
    ASSERT_TRUE(manager().save_glossary_terms(kGroup, terms("h", 2)).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_glossary_terms"), 4);
}

TEST_F(PreAnalysisRowsTest, TheFirstFailingRowEndsItsBatchAndKeepsTheRowsBefore) {
    // RAISE(ABORT) fails the one INSERT and undoes that statement alone. Rows that earlier
    // statements committed stay, which is what the counts below rely on.
    exec(
        "CREATE TRIGGER refuse_terms BEFORE INSERT ON ai_glossary_terms "
        "WHEN NEW.id = 'g2' BEGIN SELECT RAISE(ABORT, 'no term'); END;"
        "CREATE TRIGGER refuse_speakers BEFORE INSERT ON ai_speaker_profiles "
        "WHEN NEW.id = 's1' BEGIN SELECT RAISE(ABORT, 'no speaker'); END;");

    auto glossary = manager().save_glossary_terms(kGroup, terms("g", 5));
    ASSERT_FALSE(glossary.has_value());
    EXPECT_EQ(glossary.error().code, "DB_ERROR");
    EXPECT_TRUE(glossary.error().message.starts_with("Failed to save glossary term: "))
        << glossary.error().message;
    EXPECT_NE(glossary.error().message.find("no term"), std::string::npos);
    // Of g0 to g4, the first two are stored, g2 is refused and the rest are not tried. Carrying on
    // after the failure would give 4, and one transaction around the batch would give 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_glossary_terms"), 2);

    auto profiles = manager().save_speaker_profiles(kGroup, speakers("s", 3));
    ASSERT_FALSE(profiles.has_value());
    EXPECT_EQ(profiles.error().code, "DB_ERROR");
    EXPECT_TRUE(profiles.error().message.starts_with("Failed to save speaker profile: "))
        << profiles.error().message;
    // The same rule for profiles: s0 stays, s1 is refused, and s2, which the trigger would have
    // let through, is never inserted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_speaker_profiles"), 1);
    // The success line must not appear for either batch, although both stored some rows.
    EXPECT_FALSE(logs.any_line_contains("Saved "));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
