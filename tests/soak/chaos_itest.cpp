// Transcription and transcribe-with-refine groups through a host whose services misbehave at
// random (seeded): rate limits with and without Retry-After, server errors, connections
// dropped mid-body, event streams without their end, JSON cut short. Every group must end in
// a final state within a bounded time, no request be tried more often than the error policy
// allows, the Gemini breaker stop the traffic once it opens, and nothing be left behind: no
// temporary file, no half-written output, no key in any log, event, stored error, output or
// database byte.
//
// The groups run in batches, each on fresh fakes (a fake lives three minutes at most).
// TARNWICK_SOAK=1 runs the long form (TARNWICK_SOAK_GROUPS groups, 50 by default, and stalls);
// TARNWICK_SOAK_SEED picks the draws.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/fake_chaos.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kGroqKey = "gsk-soak-chaos-c0ffee91";
constexpr std::string_view kGeminiKey = "AIzaSoakChaosRunKey-5e6d7c8b";
constexpr std::string_view kWhisperPath = "/openai/v1/audio/transcriptions";
// The most attempts any retry policy allows one request (five retries of a rate limit).
constexpr std::size_t kMostAttempts = 6;
// A chunk is tried once and retried at most three times.
constexpr std::size_t kMostChunkAttempts = 4;

bool is_final(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled" ||
           status == "skipped";
}

// What identifies one logical request across its attempts: the same route with the same body
// (an upload's parts included).
std::string request_key(const RecordedRequest& r) {
    std::string key = r.method + " " + r.path + "\n" + r.body;
    for (const RecordedPart& p : r.parts)
        key += "\n" + p.name + "=" + p.filename + ":" + p.content;
    return key;
}

std::size_t most_attempts(const std::vector<RecordedRequest>& requests, std::string_view method) {
    std::map<std::string, std::size_t> n;
    for (const RecordedRequest& r : requests)
        if (r.method == method)
            ++n[request_key(r)];
    std::size_t most = 0;
    for (const auto& [key, count] : n)
        most = std::max(most, count);
    return most;
}

struct Group {
    bool pipeline = false;
    fs::path folder;
    std::string subtask;
};

class ChaosRun : public ::testing::Test {
  protected:
    HeadlessHost::Env environment(const FakeProviders& fakes) const {
        return host_environment(fakes.environment(), tmp_.path());
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    std::string column(const std::string& id, const char* name) {
        return db()
            .query_scalar<std::string>(fmt::format("SELECT {} FROM ai_subtasks WHERE id = ?", name),
                                       id)
            .value_or("<none>");
    }

    static void script(FakeProviders& fakes, std::uint64_t seed, bool long_form) {
        answer_calmly(fakes, kGroqKey, kGeminiKey);
        // Rate limits cost the most waiting (5 s and more before each retry), so the short
        // form draws them seldom; stalls only in the long form.
        ChaosMix mix;
        mix.ok = long_form ? 12 : 16;
        mix.rate_limited = 1;
        mix.rate_limited_hinted = 1;
        mix.server_error = long_form ? 2 : 1;
        mix.reset_mid_body = 2;
        mix.truncated_stream = 1;
        mix.malformed_json = 1;
        mix.stall = long_form ? 1 : 0;
        mix.stall_for = 20s;
        mix.paths = {std::string(kWhisperPath)};
        fakes.groq.enable_chaos(seed, mix);
        mix.paths = {"/v1beta/models/*", "/upload/v1beta/files", "/v1beta/files/*"};
        fakes.gemini.enable_chaos(seed + 1, mix);
    }

    Group create_group(HeadlessHost& host, bool pipeline) {
        Group g{pipeline, media_.path() / fmt::format("g{}", groups_.size()), {}};
        fs::create_directory(g.folder);
        const fs::path media = g.folder / "talk.wav";
        // Each group its own tone, so that no two groups send the same request.
        auto made = platform::run_process(
            fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
            {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             fmt::format("sine=f={}:d=6", 200 + 7 * groups_.size()), "-ar", "16000",
             media.string()});
        EXPECT_TRUE(made && made->status.success());
        OrderedJson options;
        if (!pipeline) {
            options = {{"type", "transcribe"},
                       {"model", "groq:whisper-large-v3-turbo"},
                       {"language", "en"},
                       {"output_formats", {"srt"}}};
        } else {
            options = {{"type", "transcribe_with_refine"},
                       {"transcribe_model", "groq:whisper-large-v3-turbo"},
                       {"refine_model", "gemini-2.5-flash-lite"},
                       {"primary_language", "auto"},
                       {"glossary_mode", "off"},
                       {"enable_speakers", true},
                       {"refinement_mode", "audio"},
                       {"output_formats", {"srt", "vtt"}}};
        }
        const OrderedJson request = {
            {"req",
             {{"source_file", media.string()},
              {"source_type", "media"},
              {"output_dir", g.folder.string()},
              {"subtasks", OrderedJson::array({{{"task_type", options["type"]},
                                                {"input", {{"type", "media"}, {"path", media}}},
                                                {"options", options}}})}}}};
        const Json reply = host.call("create_ai_task_group", request);
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        g.subtask = reply["value"]["data"]["subtasks"][0].value("id", "");
        groups_.push_back(g);
        return g;
    }

    // Output files of an ended group: whole ones for a completed group, none for another.
    std::vector<std::string> output_faults(const Group& g) {
        std::vector<std::string> faults;
        const bool completed = column(g.subtask, "status") == "completed";
        for (const auto& e : fs::directory_iterator(g.folder)) {
            const std::string name = e.path().filename().string();
            if (name == "talk.wav")
                continue;
            const std::string bytes = read_text_file(e.path());
            bool whole = !bytes.empty();
            if (name.ends_with(".json"))
                whole = whole && Json::accept(bytes);
            else if (name.ends_with(".srt") || name.ends_with(".vtt"))
                whole = whole && bytes.find("-->") != std::string::npos && bytes.back() == '\n';
            else
                whole = false;  // a stray (temporary) file
            if (!whole || !completed)
                faults.push_back(fmt::format("{} ({}, {} bytes)", (g.folder / name).string(),
                                             completed ? "completed" : "not completed",
                                             bytes.size()));
        }
        return faults;
    }

    TempDataDir data_;
    TempFolder tmp_;
    TempFolder media_;
    std::vector<Group> groups_;
};

TEST_F(ChaosRun, EveryGroupEndsWithBoundedAttemptsAndNothingLeftBehind) {
    const bool long_form = soak_long_form();
    const int total = soak_size("TARNWICK_SOAK_GROUPS", 10, 50);
    const int per_batch = 10;
    const std::uint64_t seed = soak_seed(4242);
    const auto started_at = std::chrono::steady_clock::now();
    const std::vector<std::string> secrets = {std::string(kGroqKey), std::string(kGeminiKey)};

    std::size_t most_chunk = 0, most_gemini = 0, breaker_opened = 0, after_open = 0;
    std::uint64_t not_final = 0, temp_left = 0, half_written = 0, secrets_found = 0;
    std::map<std::string, std::size_t> draws;
    std::map<std::string, std::size_t> endings;
    std::string streams;
    for (int batch = 0; batch * per_batch < total && !HasFatalFailure(); ++batch) {
        FakeProviders fakes;
        script(fakes, seed + 2 * static_cast<std::uint64_t>(batch), long_form);
        HeadlessHost host(headless_program(), environment(fakes));
        wait_for_database(host);
        if (batch == 0) {
            ASSERT_EQ(host.call("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["ok"],
                      Json(true));
            ASSERT_EQ(
                host.call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
                Json(true));
        }
        std::vector<Group> batch_groups;
        const int n = std::min(per_batch, total - batch * per_batch);
        for (int i = 0; i < n; ++i)
            batch_groups.push_back(create_group(host, i % 3 == 2));
        EXPECT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));

        // The Gemini traffic is noted when the breaker opens.
        std::optional<std::size_t> gemini_at_open;
        const bool ended = wait_until([&] {
            if (!gemini_at_open &&
                host.stderr_text().find("[Gemini:Breaker] Opened for") != std::string::npos)
                gemini_at_open = fakes.gemini.request_count();
            for (const Group& g : batch_groups)
                if (!is_final(column(g.subtask, "status")))
                    return false;
            return true;
        });
        EXPECT_TRUE(ended) << "a group never reached a final state\n" << host.stderr_text();
        EXPECT_EQ(host.wait_exit(), 0) << "the host did not end once its work was done";

        for (const Group& g : batch_groups) {
            const std::string status = column(g.subtask, "status");
            ++endings[status];
            if (!is_final(status))
                ++not_final;
            const auto faults = output_faults(g);
            half_written += faults.size();
            EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
            // A stored error never carries a key.
            const std::string error = column(g.subtask, "error");
            for (const std::string& s : secrets)
                if (error.find(s) != std::string::npos)
                    ++secrets_found;
        }
        most_chunk = std::max(most_chunk,
                              most_attempts(fakes.groq.requests_to("POST", kWhisperPath), "POST"));
        most_gemini = std::max(most_gemini, most_attempts(fakes.gemini.requests(), "POST"));
        if (gemini_at_open) {
            ++breaker_opened;
            // Calls already past the breaker's check may still arrive; nothing new starts.
            after_open += fakes.gemini.request_count() - *gemini_at_open;
            const std::string err = host.stderr_text();
            EXPECT_NE(err.find("Gemini service cooldown is active, skipping"), std::string::npos);
        }
        for (const auto& [kind, count] : fakes.groq.chaos_counts())
            draws[kind] += count;
        for (const auto& [kind, count] : fakes.gemini.chaos_counts())
            draws[kind] += count;

        // Every line the host wrote, log events included, and its standard error.
        std::string output = host.stderr_text();
        for (const Json& line : host.lines())
            output += line.dump() + "\n";
        for (const std::string& s : secrets)
            if (output.find(s) != std::string::npos) {
                ++secrets_found;
                ADD_FAILURE() << "a key in the host's output";
            }
        const auto left = leftover_temp_entries(tmp_.path(), -1);
        temp_left += left.size();
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
    EXPECT_EQ(not_final, 0u);
    EXPECT_LE(most_chunk, kMostChunkAttempts);
    EXPECT_LE(most_gemini, kMostAttempts);
    EXPECT_LE(after_open, 8u) << "Gemini requests kept coming after the breaker opened";

    // The keys are nowhere on disk in plain text: logs, database and its WAL, outputs, temp.
    std::vector<std::string> found = files_holding(data_.root(), secrets);
    for (const auto& f : files_holding(media_.path(), secrets))
        found.push_back(f);
    secrets_found += found.size();
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    struct stat st {};
    const fs::path key_file = data_.app_data_dir() / ".secrets_key";
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string figures;
    for (const auto& [kind, count] : draws)
        figures += fmt::format(" {}={}", kind, count);
    for (const auto& [status, count] : endings)
        figures += fmt::format(" ended_{}={}", status, count);
    print_soak_summary(
        {"chaos", static_cast<std::uint64_t>(groups_.size()), 0, 0, not_final, temp_left,
         secrets_found,
         fmt::format("half_written={} most_chunk_attempts={} most_gemini_attempts={} "
                     "breaker_opened={} gemini_after_open={}{} seed={} wall_s={}",
                     half_written, most_chunk, most_gemini, breaker_opened, after_open, figures,
                     seed,
                     std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - started_at)
                         .count())});
}

// A storm of Gemini server errors opens the breaker; from then on no Gemini request goes
// out: the group whose failures opened it waits for its end (its refinement on its card, or
// as pending), a new group waits it out as pending, holding no lane, and a cancel ends each.
// (Its cooldown running out is covered where the cooldown can be shortened.)
TEST_F(ChaosRun, AStormOfGeminiFailuresOpensTheBreakerAndStopsTheTraffic) {
    FakeProviders fakes;
    script(fakes, soak_seed(4242), false);
    ChaosMix storm;
    storm.ok = 0;
    storm.server_error = 1;
    storm.paths = {"/v1beta/models/*", "/upload/v1beta/files"};
    fakes.gemini.enable_chaos(1, storm);
    fakes.groq.disable_chaos();
    HeadlessHost host(headless_program(), environment(fakes));
    wait_for_database(host);
    ASSERT_EQ(host.call("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["ok"],
              Json(true));
    ASSERT_EQ(host.call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
              Json(true));
    const auto started_at = std::chrono::steady_clock::now();
    // One group asks every model until each is held, and with them Gemini; a group still
    // pending by then would rightly wait out the cooldown.
    std::vector<Group> first;
    first.push_back(create_group(host, true));
    EXPECT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
    const auto all_final = [&](const std::vector<Group>& groups) {
        for (const Group& g : groups)
            if (!is_final(column(g.subtask, "status")))
                return false;
        return true;
    };
    // Sitting out the cooldown: pending, or a run whose card last said it waits for its end.
    const auto waiting = [&](const std::vector<Group>& groups) {
        for (const Group& g : groups) {
            const std::string status = column(g.subtask, "status");
            if (is_final(status) || status == "pending")
                continue;
            Json last;
            for (const Json& e : host.events("ai-subtask:progress"))
                if (e["payload"].value("subtask_id", "") == g.subtask)
                    last = e["payload"];
            if (status != "processing" || !last.contains("notice") ||
                last["notice"].value("code", "") != "GEMINI_COOLDOWN_WAIT")
                return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until([&] {
        return host.stderr_text().find(
                   "[Gemini:Breaker] Opened for 600s after 3 recent "
                   "failures") != std::string::npos &&
               waiting(first);
    })) << host.stderr_text();
    const std::size_t before = fakes.gemini.request_count();

    const std::size_t told = host.events("ai-subtitles:gemini-cooldown").size();
    const Group late = create_group(host, true);
    EXPECT_EQ(host.call("start_ai_scheduler")["value"]["success"], Json(true));
    // The pass that leaves it waiting tells the window when the cooldown ends.
    ASSERT_TRUE(wait_until(
        [&] { return host.events("ai-subtitles:gemini-cooldown").size() > told; }))
        << host.stderr_text();
    // Nothing of it runs meanwhile: a span this test chooses, not a wait for an event.
    std::this_thread::sleep_for(scaled(2s));
    EXPECT_EQ(column(late.subtask, "status"), "pending");
    EXPECT_EQ(fakes.gemini.request_count(), before);
    ASSERT_EQ(host.call("cancel_ai_task_group", {{"groupId", column(late.subtask, "group_id")}})["ok"],
              Json(true));
    ASSERT_TRUE(wait_until([&] { return all_final({late}); })) << host.stderr_text();
    EXPECT_EQ(fakes.gemini.request_count(), before);
    for (const Group& g : first) {
        if (is_final(column(g.subtask, "status")))
            continue;
        ASSERT_EQ(
            host.call("cancel_ai_task_group", {{"groupId", column(g.subtask, "group_id")}})["ok"],
            Json(true));
    }
    ASSERT_TRUE(wait_until([&] { return all_final(first); })) << host.stderr_text();
    EXPECT_EQ(host.wait_exit(), 0);
    const auto left = leftover_temp_entries(tmp_.path(), -1);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    print_soak_summary(
        {"breaker-storm", groups_.size(), 0, 0, 0, left.size(), 0,
         fmt::format("gemini_requests_before_open={} after_open={} late_group={} wall_s={}", before,
                     fakes.gemini.request_count() - before, column(late.subtask, "status"),
                     std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - started_at)
                         .count())});
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
