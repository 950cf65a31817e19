// A real headless host whose wall clock and data disk the test controls, through a library
// preloaded into the host alone (tests/shims/host_shim.c): the wall clock moved back during a
// rate-limit hold does not stretch the hold, and a data disk full when a run ends keeps the
// run's end until the space comes back, then stores it without anyone asking.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "database/connection.h"
#include "support/fake_servers.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"
#include "support/tone_clip.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

constexpr std::string_view kWhisperPath = "/openai/v1/audio/transcriptions";
constexpr std::string_view kKey = "gsk-shimmed-host";

FakeReply answer(const RecordedRequest&) {
    return FakeReply::json(
        200, R"({"text":" Hello there.","words":[{"word":"Hello","start":1.0,"end":1.4},)"
             R"({"word":"there.","start":1.5,"end":2.0}]})");
}

class ShimmedHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.groq.accept_only_key(std::string(kKey));
        fakes_.groq.whisper().set_answer(answer);
        HeadlessHost::Env env = host_environment(fakes_.environment(), tmp_.path());
        env.emplace_back("LD_PRELOAD", TARNWICK_HOST_SHIM);
        env.emplace_back("TARNWICK_SHIM_CLOCK_FILE", clock_file().string());
        env.emplace_back("TARNWICK_SHIM_FULL_FILE", full_file().string());
        env.emplace_back("TARNWICK_SHIM_FULL_DIR", data_.root().string());
        // A sanitizer's runtime would refuse to come after the preloaded library.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.emplace_back("ASAN_OPTIONS", fmt::format("{}{}verify_asan_link_order=0",
                                                     asan ? asan : "", asan && *asan ? ":" : ""));
        host_.emplace(headless_program(), env);
        wait_for_database(*host_);
        ASSERT_EQ(host_->call("save_api_key", {{"provider", "groq"}, {"key", kKey}})["ok"],
                  Json(true));
    }

    fs::path clock_file() const { return control_.path() / "clock-offset"; }
    fs::path full_file() const { return control_.path() / "disk-full"; }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    std::string column(std::string_view name, const std::string& id) {
        database::Connection conn = db();
        return subtask_column(conn, name, id);
    }

    std::string create_group(std::string_view name) {
        const fs::path clip = media_.path() / name;
        const std::string made = make_paused_tone(clip, 10);
        EXPECT_TRUE(made.empty()) << made;
        const Json reply = host_->call("create_ai_task_group", transcribe_group_request(clip));
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        return reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
    }

    TempDataDir data_;
    TempFolder tmp_;
    TempFolder media_;
    TempFolder control_;
    FakeProviders fakes_;
    std::optional<HeadlessHost> host_;
};

// A 429 asks for an 8 s hold; as the host starts it, its wall clock goes back 10 minutes. The
// next request still comes 8 s after the refusal: no quiet stretch is longer than the hold.
TEST_F(ShimmedHost, TheWallClockMovedBackDuringARateLimitHoldDoesNotStretchIt) {
    constexpr auto kHold = 8s;
    std::atomic<int> seen{0};
    fakes_.groq.whisper().set_answer([&seen](const RecordedRequest& r) {
        if (++seen == 1) {
            return FakeWhisper::groq_rate_limited("tokens", "8s", 8);
        }
        return answer(r);
    });
    const std::string id = create_group("held.wav");
    ASSERT_EQ(host_->call("start_ai_scheduler")["ok"], Json(true));
    ASSERT_TRUE(fakes_.groq.wait_for_requests(1)) << host_->stderr_text();
    std::ofstream(clock_file()) << "-600";

    ASSERT_TRUE(wait_for_subtask_end(*host_, id, 1)) << host_->stderr_text();
    EXPECT_EQ(column("status", id), "completed") << column("error", id);
    const auto requests = fakes_.groq.requests_to("POST", std::string(kWhisperPath));
    ASSERT_EQ(requests.size(), 2u);
    const auto quiet = requests[1].received_at - requests[0].received_at;
    EXPECT_GE(quiet, kHold - 500ms);
    EXPECT_LE(quiet, kHold + scaled(5s))
        << std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count() << " ms";

    // The host's clock did go back: the row's end is stamped some ten minutes early.
    const auto real_now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::int64_t stamped =
        db().query_scalar<std::int64_t>("SELECT completed_at FROM ai_subtasks WHERE id = ?", id)
            .value_or(0);
    if (stamped > 100'000'000'000)  // milliseconds
        stamped /= 1000;
    EXPECT_LT(stamped, real_now - 500);
    EXPECT_EQ(host_->wait_exit(), 0);
}

// The data disk fills while a run's answer is on its way, so the run's end cannot be stored;
// a second group waits behind it on the same lane. Once the space is back the row completes
// within 30 s without any command, its end event goes out, and the second group runs.
TEST_F(ShimmedHost, AFullDataDiskAtARunsEndIsStoredOnceFreedAndTheQueueMovesOn) {
    fakes_.groq.hold("POST", std::string(kWhisperPath));
    const std::string first = create_group("first.wav");
    const std::string second = create_group("second.wav");
    ASSERT_EQ(host_->call("start_ai_scheduler")["ok"], Json(true));
    ASSERT_TRUE(fakes_.groq.wait_for_requests(1)) << host_->stderr_text();
    std::ofstream(full_file()) << "";
    fakes_.groq.release();

    // The run ends (its files are written beside the media) but its end is not stored.
    ASSERT_TRUE(wait_until([&] { return fs::exists(media_.path() / "first.origin.srt"); }))
        << host_->stderr_text();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(column("status", first), "processing");
    EXPECT_EQ(column("status", second), "pending");
    EXPECT_EQ(fakes_.groq.request_count(), 1u);

    const std::size_t replies = host_->replies().size();
    fs::remove(full_file());
    const auto freed_at = std::chrono::steady_clock::now();
    const bool stored = wait_until(
        [&] {
            for (const Json& e : host_->events("ai-subtask:completed"))
                if (e["payload"].value("subtask_id", "") == first)
                    return true;
            return false;
        });
    ASSERT_TRUE(stored) << host_->stderr_text();
    // The promise is "within 30 s" of the space coming back; the product tries every 2 s.
    EXPECT_LE(std::chrono::steady_clock::now() - freed_at, scaled(30s));
    EXPECT_EQ(column("status", first), "completed") << column("error", first);
    EXPECT_TRUE(wait_for_subtask_end(*host_, first, 1));
    // Nothing was asked of the host meanwhile.
    EXPECT_EQ(host_->replies().size(), replies);

    ASSERT_TRUE(wait_for_subtask_end(*host_, second, 1)) << host_->stderr_text();
    EXPECT_EQ(column("status", second), "completed") << column("error", second);
    EXPECT_EQ(host_->wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
