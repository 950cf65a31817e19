// The API keys stay out of everything a user or a bug report could see, with every log line
// let through (trace): the log files, the host's output ("log:message" events and replies),
// stored errors, output files, and the bytes of the database and its WAL; the key file is
// owner-only. Both sides are exercised: keys the services take and keys they refuse, in key
// tests and in runs of each provider.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;
using utils::OrderedJson;

// The same three constants are saved in the host, accepted by the fakes in the second round and
// searched for at the end. Each is distinct, so a hit points to one key. They hold only letters,
// digits and hyphens, which JSON does not escape, so a plain substring search also works on
// serialized text.
constexpr std::string_view kGroqKey = "gsk-secret-audit-9d8c7b6a5f";
constexpr std::string_view kOpenAiKey = "sk-secret-audit-1a2b3c4d5e";
constexpr std::string_view kGeminiKey = "AIkoXwprfbYbpeyImh-7s7k1g9f2v";

// Failed and cancelled count as final too, so the wait in run_groups can end in the round where
// keys are refused. It does not tell which outcome was reached.
bool is_final(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

TEST(SecretsAudit, KeysAppearNowhereWhetherTheServicesTakeOrRefuseThem) {
    TempDataDir data;
    TempFolder tmp;
    TempFolder media;
    FakeProviders fakes;
    const fs::path clip = media.path() / "talk.wav";
    // Generates a four-second 330 Hz tone, written at 16000 samples per second, so the test needs
    // no media fixture.
    auto made =
        platform::run_process(fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
                              {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                               "lavfi", "-i", "sine=f=330:d=4", "-ar", "16000", clip.string()});
    ASSERT_TRUE(made && made->status.success());

    auto env = host_environment(fakes.environment(), tmp.path());
    env.emplace_back("TARNWICK_LOG", "trace");
    HeadlessHost host(headless_program(), env);
    wait_for_database(host);
    for (const auto& [provider, key] :
         {std::pair{"groq", kGroqKey}, std::pair{"openai", kOpenAiKey},
          std::pair{"gemini", kGeminiKey}}) {
        // A fatal check, because the searches below would pass without proving anything if a key
        // had never been stored.
        ASSERT_EQ(host.call("save_api_key", {{"provider", provider}, {"key", key}})["ok"],
                  Json(true));
        EXPECT_EQ(host.call("get_api_key_status", {{"provider", provider}})["ok"], Json(true));
    }

    // Creates three groups, starts the scheduler, then polls the database until the first subtask
    // of each is final. The id list is local, so the second call waits only for its own subtasks
    // and not for those of the refused round.
    const auto run_groups = [&] {
        std::vector<std::string> ids;
        for (const char* model : {"groq:whisper-large-v3-turbo", "openai:whisper-1"}) {
            OrderedJson request = transcribe_group_request(clip);
            request["req"]["subtasks"][0]["options"]["model"] = model;
            const Json reply = host.call("create_ai_task_group", request);
            ids.push_back(reply["value"]["data"]["subtasks"][0].value("id", ""));
        }
        // One subtask that names a Groq model for transcription and a Gemini model for refinement.
        // With the two plain transcriptions above, the runs cover all three providers.
        const OrderedJson pipeline = {
            {"req",
             {{"source_file", clip.string()},
              {"source_type", "media"},
              {"subtasks",
               OrderedJson::array({{{"task_type", "transcribe_with_refine"},
                                    {"input", {{"type", "media"}, {"path", clip.string()}}},
                                    {"options",
                                     {{"type", "transcribe_with_refine"},
                                      {"transcribe_model", "groq:whisper-large-v3-turbo"},
                                      {"refine_model", "gemini-2.5-flash-lite"},
                                      {"primary_language", "auto"},
                                      {"glossary_mode", "on"},
                                      {"enable_speakers", true},
                                      {"refinement_mode", "audio"},
                                      {"output_formats", {"srt"}}}}}})}}}};
        ids.push_back(
            host.call("create_ai_task_group", pipeline)["value"]["data"]["subtasks"][0].value("id",
                                                                                              ""));
        EXPECT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
        auto conn = open_app_database(data.app_data_dir());
        EXPECT_TRUE(wait_until([&] {
            for (const std::string& id : ids) {
                auto status = conn.query_scalar<std::string>(
                    "SELECT status FROM ai_subtasks WHERE id = ?", id);
                // A missing row counts as not finished, so an id that never reached the table
                // makes the wait fail instead of passing unnoticed.
                if (!status || !is_final(*status))
                    return false;
            }
            return true;
        })) << host.stderr_text();
    };
    // The first three calls pass no key; the last two carry it in the command's arguments, a
    // second route by which it could reach a log line. Replies are not checked here, but they are
    // part of the host output searched later.
    const auto test_keys = [&] {
        for (const char* cmd : {"test_groq_api_key", "test_openai_api_key", "test_gemini_api_key"})
            host.call(cmd);
        host.call("test_groq_api_key", {{"key", kGroqKey}});
        host.call("test_gemini_api_key", {{"key", kGeminiKey}});
    };

    // Refused everywhere: 401s and Gemini's API_KEY_INVALID.
    fakes.groq.accept_only_key("gsk-another");
    fakes.openai.accept_only_key("sk-another");
    fakes.gemini.accept_only_key("AIza-another");
    test_keys();
    run_groups();
    // Taken everywhere.
    fakes.groq.accept_only_key(std::string(kGroqKey));
    fakes.openai.accept_only_key(std::string(kOpenAiKey));
    fakes.gemini.accept_only_key(std::string(kGeminiKey));
    // The canned answers must be in place before run_groups, since the pipeline's refinement step
    // asks Gemini for them once the key is accepted.
    fakes.gemini.set_generation({R"({"primary_language":"en","glossary":[],"speakers":[]})"});
    fakes.gemini.set_audio_refining_answer(FakeGemini::echo_cues);
    test_keys();
    run_groups();
    // Waiting for the exit first means the host is no longer writing when its files and output are
    // searched.
    EXPECT_EQ(host.wait_exit(), 0);

    // The keys went out in headers only.
    std::size_t keyed = 0;
    // The casts give the braced list a single element type, which the range-for needs to deduce
    // it.
    for (const FakeServer* server : {static_cast<const FakeServer*>(&fakes.groq),
                                     static_cast<const FakeServer*>(&fakes.openai),
                                     static_cast<const FakeServer*>(&fakes.gemini)}) {
        for (const RecordedRequest& r : server->requests()) {
            for (const std::string_view key : {kGroqKey, kOpenAiKey, kGeminiKey}) {
                EXPECT_EQ(r.target.find(key), std::string::npos) << r.target;
                EXPECT_EQ(r.body.find(key), std::string::npos) << r.path;
            }
            keyed += r.header("authorization") || r.header("x-goog-api-key") ? 1 : 0;
        }
    }
    // Guards against an empty pass: with no request carrying a key header, the absence of keys in
    // targets and bodies would prove little.
    EXPECT_GT(keyed, 0u);

    const std::vector<std::string> secrets = {std::string(kGroqKey), std::string(kOpenAiKey),
                                              std::string(kGeminiKey)};
    std::vector<std::string> found = files_holding(data.root(), secrets);
    for (const auto& f : files_holding(media.path(), secrets))
        found.push_back(f);
    for (const auto& f : files_holding(tmp.path(), secrets))
        found.push_back(f);
    // Each JSON line is serialized again and ended with a newline, so a match cannot span two
    // lines.
    std::string output = host.stderr_text();
    for (const Json& line : host.lines())
        output += line.dump() + "\n";
    std::size_t log_events = 0;
    for (const Json& e : host.events("log:message"))
        log_events += e.is_object() ? 1 : 0;
    // Reports the index rather than the key, so this entry does not print the secret itself:
    // "secret 1" is the OpenAI key.
    for (std::size_t i = 0; i < secrets.size(); ++i)
        if (output.find(secrets[i]) != std::string::npos)
            found.push_back(fmt::format("host output: secret {}", i));
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    // An empty log would make the search of the log files meaningless.
    EXPECT_FALSE(read_log_lines(data.app_data_dir()).empty());

    struct stat st {};
    ASSERT_EQ(::stat((data.app_data_dir() / ".secrets_key").c_str(), &st), 0);
    // The mask drops the file type bits that stat also returns: a regular file's 0100600 becomes
    // 0600, read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    print_soak_summary({"secrets", secrets.size(), 0, 0, 0,
                        leftover_temp_entries(tmp.path(), -1).size(), found.size(),
                        fmt::format("requests_with_keys={} log_events={} log_lines={}", keyed,
                                    log_events, read_log_lines(data.app_data_dir()).size())});
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
