// Pre-analysis from the upload track to the analyzing stage: what the run keeps and stores
// after a good, a failed, a missing and a stopped analysis, over the fake Gemini and a real
// task database.

#include "commands/ai_subtitles/pipeline/pre_analysis_track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "commands/ai_subtitles/pipeline/upload_track.h"
#include "commands/ai_subtitles/task_db_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/cue_fidelity.h"
#include "commands/subtitle_refine/refine_types.h"
#include "platform/service_origins.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using tarnwick::testing::FakeGemini;
namespace breaker = gemini_circuit_breaker;

// Pipeline tests here script the fake's answer, upload chunks through run_upload_track and hand
// the glossary state that comes back to run_analyzing_stage, then check the returned result, the
// database rows and the log. That state outlives the stage: get can read it again, and stop ends
// it, so the checks on a cached result come before the stop. Service origins and the circuit
// breaker are process-wide, which is why the fixture sets them up and resets them around each
// test. The SpokenLanguage tests at the end use neither server nor database; they check which
// language is chosen and how numbers are then read.
constexpr std::string_view kGroup = "grp-0001-aaaa-bbbb";
// Requests are counted by this exact path, so those sent to other models of the chain do not show
// in the counts.
constexpr std::string_view kGenerate = "/v1beta/models/gemini-2.5-flash-lite:generateContent";

// One answer covers both the filled and the missing case: the first term has no notes and the
// second has them, and the speaker has a role but no gender.
constexpr const char* kAnswer = R"({"primary_language":"ja",
    "glossary":[{"term":"Shinkansen","translation":"新幹線","keep_original":false},
                {"term":"JR","translation":"JR","keep_original":true,"notes":"brand"}],
    "speakers":[{"id":"Speaker 1","voice_description":"Calm female voice","role":"guide"}],
    "content_summary":{"genre":"travel","topic":"trains","style":"narration","key_themes":[]}})";

// The glossary is present but empty, and content_summary and the speaker's role are missing
// altogether; the answer must still count as a good analysis.
constexpr const char* kOnlySpeakers = R"({"primary_language":"en","glossary":[],
    "speakers":[{"id":"Speaker 1","voice_description":"Deep voice"}]})";

// Only is_cancelled matters here; reports are checked by the upload track's suite.
class FlagReporter final : public engine::ProgressReporter {
  public:
    void report_phase(std::string_view phase, std::string_view message, std::optional<float>,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {
        // Phase and message become one string, so a test compares both at once. The append is made
        // under the lock so that reports from different threads cannot corrupt the vector.
        std::lock_guard lock(mu_);
        phases.push_back(std::string(phase) + ": " + std::string(message));
    }
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return cancelled.load(); }

    // Atomic because the test thread sets it while pipeline threads may be polling is_cancelled.
    std::atomic<bool> cancelled{false};
    std::mutex mu_;
    std::vector<std::string> phases;
};

class PreAnalysisTrackTest : public tarnwick::testing::TaskDbTest {
  protected:
    void SetUp() override {
        // Failures counted by an earlier test must not keep this one's requests from being sent.
        breaker::gemini_circuit_breaker().reset();
        // Starting from the defaults changes the Gemini origin alone. It has to be in place before
        // the first upload, or the requests would go to the real service.
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = gemini.origin();
        platform::set_service_origins(origins);
        insert_group(std::string(kGroup));
    }
    void TearDown() override {
        // The origins outlive the fixture, so leaving the fake's address in place would point
        // later tests at a server that is gone.
        platform::reset_service_origins();
        breaker::gemini_circuit_breaker().reset();
    }

    // Uploads `n` chunks to the fake and starts pre-analysis on them.
    UploadTrackResult upload(std::size_t n, std::string language = "fr") {
        UploadTrackInputs in;
        in.api_key = "AIzaPreAnalysisTrackKey";
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto path = folder.path() / ("chunk_" + std::to_string(i) + ".wav");
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the upload reads it.
            std::ofstream(path, std::ios::binary) << "RIFF....WAVEfmt ";
            // Windows are 10 s long and back to back: chunk 1 runs from 10.0 to 20.0. The index
            // goes into both the chunk and its window, and the two must agree.
            in.chunks.push_back(ExtractedChunk{i, path, {i, 10.0 * i, 10.0 * i + 10.0}});
        }
        in.pre_analysis_wanted = true;
        in.primary_language = std::move(language);
        // Only a pointer is passed; the reporter is a fixture member and so outlives the upload
        // result a test holds in a local variable.
        in.reporter = &reporter;
        return run_upload_track(std::move(in));
    }

    // The default language equals the one upload uses, so a test names a language only where the
    // choice matters.
    Result<AnalysisResult> analyze(const std::optional<GlossaryState>& state,
                                   std::string_view language = "fr") {
        return run_analyzing_stage(nullptr, kGroup, state, language, reporter);
    }

    std::int64_t rows(std::string_view table) {
        // The table name is pasted into the SQL as it is, so pass nothing but literal table names.
        return count("SELECT COUNT(*) FROM " + std::string(table));
    }
    bool logged(logger::Level level, std::string_view prefix) const {
        // Matches the level and the start of the message, for messages whose tail varies, such as
        // a duration or a database error.
        for (const auto& r : logs.records())
            if (r.level == level && r.message.starts_with(prefix))
                return true;
        return false;
    }

    // Members are destroyed in reverse order: the fake server goes first and the folder holding
    // the chunk files last.
    tarnwick::testing::TempFolder folder;
    tarnwick::testing::LogCapture logs{"debug"};
    FlagReporter reporter;
    FakeGemini gemini;
};

TEST_F(PreAnalysisTrackTest, AScriptedAnalysisIsKeptAndItsGlossaryAndSpeakersStored) {
    gemini.set_generation({kAnswer});
    UploadTrackResult up = upload(2);
    ASSERT_TRUE(up.glossary.has_value());

    // The upload was given "fr" and this call "auto". Getting "ja" below shows that the language
    // handed to the stage decides whether the detected one is used.
    auto out = analyze(up.glossary, "auto");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->primary_language, "ja");
    ASSERT_EQ(out->glossary.size(), 2u);
    ASSERT_EQ(out->speakers.size(), 1u);
    ASSERT_TRUE(out->content_summary.has_value());
    EXPECT_EQ(out->content_summary->topic, "trains");
    EXPECT_EQ(reporter.phases.back(), "analyzing: Analyzing terminology and speakers...");

    // Rows are looked up by the id in the returned item, so these checks also prove that the ids
    // handed back are those of the stored rows.
    const GlossaryItem& plain = out->glossary[0];
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "term", plain.id), "Shinkansen");
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "translation", plain.id), "新幹線");
    EXPECT_EQ(column<std::int64_t>("ai_glossary_terms", "keep_original", plain.id), 0);
    // The answer gave no notes for this term, and the column must then be NULL, not an empty
    // string. The checks above have already shown that the row exists.
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "notes", plain.id), std::nullopt);
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "task_group_id", plain.id), kGroup);
    const GlossaryItem& kept = out->glossary[1];
    EXPECT_EQ(column<std::int64_t>("ai_glossary_terms", "keep_original", kept.id), 1);
    EXPECT_EQ(column<std::string>("ai_glossary_terms", "notes", kept.id), "brand");
    const SpeakerProfile& speaker = out->speakers[0];
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "speaker_id", speaker.id), "Speaker 1");
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "role", speaker.id), "guide");
    EXPECT_EQ(column<std::string>("ai_speaker_profiles", "gender", speaker.id), std::nullopt);

    EXPECT_TRUE(logs.has_message("[Sub:Glossary] Pre-analysis completed: 2 terms, 1 speakers"));
    // The time taken varies from run to run, so only the start of the message is compared.
    EXPECT_TRUE(logged(logger::Level::Info, "[Sub:Analyze] ✓ Completed in "));
    EXPECT_TRUE(logs.has_message("[Sub:Glossary] Saved 2 terms for group grp-0001"));
    EXPECT_TRUE(logs.has_message("[Sub:Speakers] Saved 1 profiles for group grp-0001"));

    // The analysis heard both uploaded chunks; a second get reads the cache.
    const auto asked = gemini.requests_to("POST", kGenerate);
    // One request for two chunks: the analysis covers the whole upload at once and is not repeated
    // per chunk.
    ASSERT_EQ(asked.size(), 1u);
    // file-2 is the second uploaded file, so finding its address in the body shows that the
    // request did not stop at the first chunk.
    EXPECT_NE(asked[0].body.find(gemini.origin() + "/v1beta/files/file-2"), std::string::npos);
    EXPECT_EQ(up.glossary->get(), *out);
    // Only "auto" takes the detected language; a language the user chose wins.
    auto chosen = analyze(up.glossary, "en");
    ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
    EXPECT_EQ(chosen->primary_language, "en");
    up.glossary->stop();
}

TEST_F(PreAnalysisTrackTest, OnlyTheNonEmptyListIsStored) {
    gemini.set_generation({kOnlySpeakers});
    UploadTrackResult up = upload(1);
    auto out = analyze(up.glossary);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(rows("ai_glossary_terms"), 0);
    EXPECT_EQ(rows("ai_speaker_profiles"), 1);
    // With no terms to write, the message about saved terms must be absent too, rather than report
    // zero.
    EXPECT_FALSE(logged(logger::Level::Info, "[Sub:Glossary] Saved "));
}

TEST_F(PreAnalysisTrackTest, WithoutAUsableAnalysisNothingIsStored) {
    struct Case {
        std::string name;
        bool started;  // whether pre-analysis ran at all
        std::string expected_language;
    };
    const std::vector<Case> cases = {
        // The user's own language stays, whatever became of the analysis.
        {"failed analysis", true, "fr"},
        {"no analysis", false, "fr"},
    };
    // This text cannot be parsed as an analysis, so each model of the chain fails in turn, which
    // gives the "All 4 models" warning expected below.
    gemini.set_generation({"not json"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages of the previous case would otherwise count here: the second case expects no
        // warning, and the first one has just logged it.
        logs.clear();
        // Left empty when pre-analysis was not started, which is how the stage is told that there
        // is nothing to wait for.
        std::optional<GlossaryState> state;
        if (c.started)
            state = upload(2).glossary;
        // The upload reports phases of its own; dropping them leaves just those of the analyzing
        // stage to be checked.
        reporter.phases.clear();

        auto out = analyze(state, "fr");
        ASSERT_TRUE(out.has_value()) << out.error().text();
        // Only an analysis that runs is told as under way.
        EXPECT_EQ(reporter.phases.empty(), !c.started);
        // A failed analysis says why, for the run's warning.
        EXPECT_EQ(out->failure.has_value(), c.started);
        // The failure text is taken out of a copy so that the rest can be compared as a whole with
        // the plain empty result; the text itself is compared with the cached one further down.
        AnalysisResult without_failure = *out;
        without_failure.failure.reset();
        EXPECT_EQ(without_failure, analysis_without_pre_analysis(c.expected_language));
        EXPECT_EQ(rows("ai_glossary_terms"), 0);
        EXPECT_EQ(rows("ai_speaker_profiles"), 0);
        EXPECT_FALSE(logged(logger::Level::Info, "[Sub:Analyze] ✓ Completed in "));
        EXPECT_EQ(logged(logger::Level::Warn,
                         "[Sub:Glossary] Pre-analysis failed: All 4 models in pre-analysis "
                         "chain failed:"),
                  c.started);
        if (state) {
            // The failure is cached: no second request, the same empty result.
            const std::size_t asked = gemini.requests_to("POST", kGenerate).size();
            EXPECT_EQ(state->get().failure, out->failure);
            EXPECT_EQ(gemini.requests_to("POST", kGenerate).size(), asked);
            state->stop();
        }
    }
}

TEST_F(PreAnalysisTrackTest, AFailedGlossaryWriteIsLoggedAndTheSpeakersAreStillStored) {
    // The trigger refuses just the second term. "Shinkansen" still goes in, so the one row counted
    // below shows that terms are written one by one and that a refused term does not undo those
    // before it.
    exec(
        "CREATE TRIGGER refuse_terms BEFORE INSERT ON ai_glossary_terms "
        "WHEN NEW.term = 'JR' BEGIN SELECT RAISE(ABORT, 'term refused'); END");
    gemini.set_generation({kAnswer});
    UploadTrackResult up = upload(1);

    auto out = analyze(up.glossary);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(rows("ai_glossary_terms"), 1);
    EXPECT_EQ(rows("ai_speaker_profiles"), 1);
    EXPECT_TRUE(logged(logger::Level::Warn, "[Sub:Glossary] Failed to save glossary term: "));
    EXPECT_TRUE(logs.any_line_contains("term refused"));
    // One of two terms was stored, yet the success message must not appear: it stands for a
    // complete save.
    EXPECT_FALSE(logged(logger::Level::Info, "[Sub:Glossary] Saved "));
}

TEST_F(PreAnalysisTrackTest, TheStageStopsOnCancelAndAStoppedAnalysisOnlyDropsItsResult) {
    gemini.set_generation({kAnswer});
    // The analysis is not answered before the test has let it go.
    gemini.hold("POST", "/v1beta/models/*");
    UploadTrackResult up = upload(1);
    ASSERT_TRUE(up.glossary.has_value());
    // Waiting for both requests makes sure the analysis is really under way. Without it the cancel
    // could come before the request was sent, and the abort would not be tested.
    ASSERT_TRUE(gemini.wait_for_requests(2));  // the upload and the held analysis

    // Set before the stage is entered, so the stage must notice the flag although the held
    // analysis has not answered.
    reporter.cancelled = true;
    auto cancelled = analyze(up.glossary);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().text(), "Cancelled");

    // The run's cancel aborts the held request; what is left is the empty result.
    auto taken = std::async(std::launch::async, [&] { return up.glossary->get(); });
    // The fake still holds the request here, so get can return in time only because the cancel
    // ended the analysis.
    ASSERT_EQ(taken.wait_for(tarnwick::testing::must_happen_limit()), std::future_status::ready);
    // The language is "auto" although the upload was given "fr": the state's empty result names no
    // language, and it is the stage that puts in the user's own. Equality also means that no
    // failure is set, unlike after a failed analysis.
    EXPECT_EQ(taken.get(), analysis_without_pre_analysis("auto"));
    // Being stopped is not a failure, so the run must not warn about it.
    EXPECT_FALSE(logged(logger::Level::Warn, "[Sub:Glossary] Pre-analysis failed: "));
    up.glossary->stop();
    // Released only after the stop; an earlier release would let the answer through and hide
    // whether the cancel had worked.
    gemini.release();
    EXPECT_EQ(rows("ai_glossary_terms"), 0);
}

TEST_F(PreAnalysisTrackTest, StopEndsAnAnalysisNobodyWaitsFor) {
    gemini.set_generation({kAnswer});
    gemini.hold("POST", "/v1beta/models/*");
    UploadTrackResult up = upload(1);
    // The analysis must be held at the fake before stop is called, otherwise there might be
    // nothing in flight to end.
    ASSERT_TRUE(gemini.wait_for_requests(2));

    auto stopped = std::async(std::launch::async, [&] { up.glossary->stop(); });
    // No get has been called and the reply is still held, so stop has to end the request itself to
    // finish within the limit.
    ASSERT_EQ(stopped.wait_for(tarnwick::testing::must_happen_limit()), std::future_status::ready);
    up.glossary->stop();  // a second stop finds nothing to join
    gemini.release();
}

// Sets the language alone and leaves the other fields at their defaults. An empty optional is a
// chunk for which the recogniser named no language.
ChunkPipelineData chunk_heard_in(std::optional<std::string> language) {
    ChunkPipelineData chunk;
    chunk.language = std::move(language);
    return chunk;
}

// The language an answer's numbers are read in: the task's or the analysis's, else what the
// recogniser heard in every chunk that said, else none ("auto").
TEST(SpokenLanguage, TheNamedLanguageWinsThenWhatEveryChunkHeard) {
    // Names are turned into codes before they are compared, so "german", a silent chunk and
    // "German" agree on "de". "de" and "chinese" disagree, and "klingonish" is no known language,
    // so both give "auto". An empty name counts as "auto", and a code with a region, "pt-PT",
    // passes through unchanged.
    const struct {
        std::string_view named;
        std::vector<std::optional<std::string>> heard;
        std::string_view read_in;
    } cases[] = {
        {"es", {"german"}, "es"},
        {"German", {"spanish"}, "de"},
        {"pt-PT", {}, "pt-PT"},
        {"auto", {"german", std::nullopt, "German"}, "de"},
        {"", {"spanish"}, "es"},
        {"auto", {"de", "chinese"}, "auto"},
        {"auto", {"klingonish", std::nullopt}, "auto"},
        {"auto", {}, "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.named) + " " + std::string(c.read_in));
        AnalysisResult analysis;
        analysis.primary_language = std::string(c.named);
        std::vector<ChunkPipelineData> chunks;
        for (const auto& heard : c.heard)
            chunks.push_back(chunk_heard_in(heard));
        EXPECT_EQ(spoken_language(analysis, chunks), c.read_in);
    }
}

// A German or Spanish run the user left on "auto", with no analysis to name its language: the
// language the recogniser heard reads its numbers, in both modes; a changed value is refused.
TEST(SpokenLanguage, AnAutoRunReadsTheNumbersOfTheLanguageHeard) {
    namespace sr = commands::subtitle_refine;
    // kept tells whether the refined text must survive as written. "zweiundvierzig" is 42, so 24
    // is refused; "42 dólares" has the right number but the wrong currency and is refused as well.
    const struct {
        std::string_view heard_as;
        std::vector<std::string> words;
        std::string refined;
        bool kept;
    } cases[] = {
        {"german", {"das", "kostet", "zweiundvierzig", "euro"}, "Das kostet 42 €.", true},
        {"german", {"das", "kostet", "zweiundvierzig", "euro"}, "Das kostet 24 €.", false},
        {"spanish", {"cuesta", "cuarenta", "y", "dos", "euros"}, "Cuesta 42 €.", true},
        {"spanish", {"cuesta", "cuarenta", "y", "dos", "euros"}, "Cuesta 42 dólares.", false},
        {"english", {"it", "costs", "forty", "two", "euros"}, "It costs €42.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refined);
        const AnalysisResult analysis = analysis_without_pre_analysis("auto");
        // The analysis names no language, so the vocabulary rests on the single chunk's heard
        // language alone.
        const auto vocabulary = sr::vocabulary_for(
            spoken_language(analysis, {chunk_heard_in(std::string(c.heard_as))}), {});
        std::vector<sr::SubtitleWord> words;
        for (const std::string& w : c.words) {
            // The size before the push is the word's index, so words start 0.4 s apart and last
            // 0.3 s: the third runs from 0.8 to 1.1.
            const double t = 0.4 * static_cast<double>(words.size());
            words.push_back({w, t, t + 0.3});
        }
        // Ranges include their last word, so four words give 0 to 3.
        const std::uint64_t last = words.size() - 1;
        const sr::HeldCues by_index = sr::hold_indexed_cues(
            {sr::WordIndexedSegment{0, last, c.refined}}, words, 0, last, *vocabulary);
        // The same line placed by time instead of by index: it spans the first word's start to the
        // last word's end, 0.0 to 1.5 for four words.
        const sr::HeldCues by_ear = sr::hold_timed_cues(
            {sr::SubtitleSegment{words.front().start, words.back().end, c.refined}}, words, -1e9,
            *vocabulary);
        // Both ways of placing a line must come to the same verdict on its text.
        for (const sr::HeldCues* held : {&by_index, &by_ear}) {
            ASSERT_EQ(held->cues.size(), 1u);
            EXPECT_EQ(held->cues[0].text == c.refined, c.kept);
            // A refused line gets words back from the recogniser, so the count is zero exactly
            // when the text was kept.
            EXPECT_EQ(held->restored_words == 0, c.kept);
        }
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
