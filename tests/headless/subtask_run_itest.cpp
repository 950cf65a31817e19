// A transcribe task group run end to end through a real headless host: the scheduler claims the
// subtask, the executor runs the speech engine (the bundled ffmpeg on a generated recording, the
// Groq fake answering) and records the result in the database file, the files and the events.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "database/database.h"
#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using utils::Json;

// Each run is observed from several sides: the rows that triggers log in the database, the events
// the host emits, the files beside the clip and the requests the Groq fake received. SetUp makes
// the clip, stores the key through the host and installs the triggers. A test then calls
// create_group and run_until_done, in that order, before it compares what writes and events_of
// return.
class SubtaskRunOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path bin = TARNWICK_BIN_DIR;
        // The input is a filter, not a file: three seconds of a 330 Hz tone, written at 16000
        // samples per second.
        auto made = platform::run_process(
            bin / "ffmpeg", {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                             "-i", "sine=f=330:d=3", "-ar", "16000", clip_.string()});
        // An empty result means that the program could not be run and carries its own message; a
        // program that ran and failed explains itself on stderr.
        ASSERT_TRUE(made && made->status.success())
            << (made ? made->stderr_data : made.error().message);
        // The fake takes this key only, so a transcription succeeds only if the host sends the key
        // saved through save_api_key below.
        fakes_.groq.accept_only_key("gsk-run");

        // The host was started as a member, before SetUp, and opens its database on its own time.
        // Saving the key and creating triggers on ai_subtasks both have to wait for that.
        wait_for_database(host_);
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-run"}})["ok"],
                  Json(true));
        // Every stored status and phase, in the order written, whoever wrote it.
        auto conn = db();
        // Triggers belong to the database file, so they also fire for the host's writes and
        // outlast this connection. They log updates only, so the status a row is inserted with is
        // missing from the log. Rewriting the same status is filtered out, but a repeated phase is
        // logged again, which lets the test notice a phase stored twice.
        auto made_log = conn.execute_batch(
            "CREATE TABLE test_writes (seq INTEGER PRIMARY KEY, id TEXT, what TEXT, value TEXT);"
            "CREATE TRIGGER test_status AFTER UPDATE OF status ON ai_subtasks "
            "WHEN NEW.status IS NOT OLD.status BEGIN "
            "INSERT INTO test_writes (id, what, value) VALUES (NEW.id, 'status', NEW.status); END;"
            "CREATE TRIGGER test_phase AFTER UPDATE OF phase ON ai_subtasks BEGIN "
            "INSERT INTO test_writes (id, what, value) VALUES (NEW.id, 'phase', NEW.phase); END;");
        ASSERT_TRUE(made_log.has_value()) << made_log.error().text();
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    // Creates a group with one transcribe subtask on the clip and returns the subtask's id.
    std::string create_group() {
        const Json reply = host_.call("create_ai_task_group", transcribe_group_request(clip_));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        return reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    }

    // Starts a pass and waits (bounded) for the subtask's "ai-subtask:check-next".
    void run_until_done(const std::string& id) {
        // The reply only says that the pass was started. The end arrives later as an event, and a
        // failed subtask ends too, so callers must check the outcome themselves.
        const Json started = host_.call("start_ai_scheduler");
        ASSERT_EQ(started["value"]["success"], Json(true)) << started.dump();
        if (!wait_for_subtask_end(host_, id, 1))
            FAIL() << "the subtask never finished\n" << host_.stderr_text();
    }

    std::vector<std::string> writes(const std::string& id, std::string_view what) {
        auto rows = db().query_all(
            "SELECT value FROM test_writes WHERE id = ? AND what = ? ORDER BY seq", id, what);
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> out;
        // A stored NULL becomes "<null>", so clearing a column stays visible in the list. A failed
        // query gives an empty list after the failure has been recorded.
        for (const auto& row : rows.value_or(std::vector<database::Row>{}))
            out.push_back(row.get<std::optional<std::string>>(0).value().value_or("<null>"));
        return out;
    }

    // The events about one subtask, in order.
    std::vector<Json> events_of(const std::string& id) {
        std::vector<Json> out;
        for (const Json& e : host_.events()) {
            const Json& p = e["payload"];
            // Payloads name the subtask under one of two keys. A missing key reads as an empty
            // string, which matches no real id, so events about other things drop out.
            if (p.value("subtask_id", "") == id || p.value("completed_subtask_id", "") == id)
                out.push_back(e);
        }
        return out;
    }

    // The order of these members matters. clip_ needs media_, and the environment of host_ is
    // taken from fakes_, so both must be built earlier. Destruction runs in reverse, so the host
    // object goes first, while the fakes and both directories still exist.
    TempDataDir data_;
    TempFolder media_;
    const fs::path clip_ = media_.path() / "talk.wav";
    FakeProviders fakes_;
    HeadlessHost host_{headless_program(), [this] {
                           auto env = fakes_.environment();
                           env.emplace_back("NO_COLOR", "1");
                           return env;
                       }()};
};

TEST_F(SubtaskRunOnTheHost, ATranscribeGroupRunsToItsFilesAndASecondRunTakesFreeNames) {
    const std::string id = create_group();
    run_until_done(id);

    const fs::path srt = media_.path() / "talk.origin.srt";
    const fs::path verbose = media_.path() / "talk.origin.verbose.json";
    // The expected text is joined by hand because the column is compared character by character,
    // including the order of the keys. The paths go in unescaped, so they must not contain quotes
    // or backslashes.
    const std::string output = R"({"type":"transcription","verbose_json_path":")" +
                               verbose.string() + R"(","srt_path":")" + srt.string() + R"("})";
    auto stored = db().query_scalar<std::string>("SELECT output FROM ai_subtasks WHERE id = ?", id);
    ASSERT_TRUE(stored.has_value()) << host_.stderr_text();
    EXPECT_EQ(*stored, output);
    EXPECT_TRUE(fs::exists(srt));
    EXPECT_TRUE(fs::exists(verbose));
    EXPECT_EQ(writes(id, "status"), (std::vector<std::string>{"processing", "completed"}));

    // The lifecycle events in order, with progress only between the start and the completion.
    std::vector<std::string> names;
    std::vector<std::string> reported_phases;
    // Runs of equal entries are folded: progress in converting, converting, extracting gives two
    // reported phases but a single progress entry in names. A progress event after the completion
    // would add a second entry and fail the comparison.
    for (const Json& e : events_of(id)) {
        const std::string name = e["event"].get<std::string>();
        if (name == "ai-subtask:progress") {
            const std::string phase = e["payload"]["phase"].get<std::string>();
            if (reported_phases.empty() || reported_phases.back() != phase)
                reported_phases.push_back(phase);
            if (names.empty() || names.back() != name)
                names.push_back(name);
            continue;
        }
        // The creation is announced before the run begins, so it is no part of the sequence
        // compared below.
        if (name == "ai-subtitles:subtask-created")
            continue;
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ai-subtask:started", "ai-subtask:progress",
                                               "ai-subtitles:subtask-completed",
                                               "ai-subtask:completed", "ai-subtask:check-next"}))
        << host_.stderr_text();
    // create_group returns only the subtask's id, so the group's id is taken from the first event,
    // then held against the completed event and used to find the group's row.
    const Json group_id = host_.events("ai-subtask:started")[0]["payload"]["group_id"];
    EXPECT_EQ(host_.events("ai-subtask:started")[0]["payload"],
              Json({{"group_id", group_id},
                    {"subtask_id", id},
                    {"task_type", "transcribe"},
                    {"transcribe_with_refine_options", nullptr}}));
    // The event carries the output as a JSON object, whereas the column holds it as text.
    EXPECT_EQ(host_.events("ai-subtitles:subtask-completed")[0]["payload"],
              Json({{"subtask_id", id}, {"output", Json::parse(output)}}));
    EXPECT_EQ(host_.events("ai-subtask:completed")[0]["payload"],
              Json({{"subtask_id", id}, {"group_id", group_id}}));

    // Each change of phase was handed to the writer once, in order; the writer may land its last
    // ones after the completion, when they no longer change the row.
    const std::vector<std::string> phase_writes = writes(id, "phase");
    ASSERT_FALSE(reported_phases.empty());
    EXPECT_EQ(reported_phases.front(), "converting");
    EXPECT_EQ(reported_phases.back(), "completed");
    // This has to stop the test on failure, because the range below would otherwise run past the
    // end of reported_phases. With five phases reported and three stored, the first three are
    // compared.
    ASSERT_LE(phase_writes.size(), reported_phases.size());
    EXPECT_EQ(phase_writes,
              std::vector<std::string>(
                  reported_phases.begin(),
                  reported_phases.begin() + static_cast<std::ptrdiff_t>(phase_writes.size())));
    // An empty list would pass the prefix comparison above, so a minimum is required as well.
    EXPECT_GE(phase_writes.size(), 3u) << "converting, extracting and transcribing were stored";

    // The same file again: the first names are taken.
    const std::string second = create_group();
    run_until_done(second);
    auto second_output =
        db().query_scalar<std::string>("SELECT output FROM ai_subtasks WHERE id = ?", second);
    ASSERT_TRUE(second_output.has_value());
    // The number goes directly after "origin", before the extensions, and both files of the run
    // carry the same one.
    EXPECT_EQ(*second_output, R"({"type":"transcription","verbose_json_path":")" +
                                  (media_.path() / "talk.origin(1).verbose.json").string() +
                                  R"(","srt_path":")" +
                                  (media_.path() / "talk.origin(1).srt").string() + R"("})");
    EXPECT_TRUE(fs::exists(media_.path() / "talk.origin(1).srt"));
    // This is the group of the first run, looked up after the second has ended, so it also shows
    // that the later run left it completed.
    EXPECT_EQ(db().query_scalar<std::string>("SELECT status FROM ai_task_groups WHERE id = ?",
                                             group_id.get<std::string>())
                  .value_or("?"),
              "completed");

    EXPECT_EQ(host_.wait_exit(), 0);
    // Two runs, one upload each: a repeated or split request would raise the count.
    EXPECT_EQ(fakes_.groq.requests_to("POST", "/openai/v1/audio/transcriptions").size(), 2u);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
