// The host killed (SIGKILL) at seeded random moments while transcription, transcribe-with-
// refine, translation and burn-in groups run, then started again, over and over. After every
// start: the database is sound, no row stays "processing", every interrupted row says
// INTERRUPTED, and no temporary file of a dead host is left. In the end every group is retried
// to completion and writes exactly the files an uninterrupted run writes.
//
// TARNWICK_SOAK=1 runs the long form (TARNWICK_SOAK_KILLS kills, 200 by default);
// TARNWICK_SOAK_SEED picks the moments (a fixed seed by default); the seed is printed first
// and with every failure, so that TARNWICK_SOAK_SEED=<it> replays the same kill moments.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/headless_host.h"
#include "support/processes.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "support/time_scale.h"
#include "support/tone_clip.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;
using utils::OrderedJson;

constexpr std::string_view kGroqKey = "gsk-soak-crash-4f1d9a";
constexpr std::string_view kGeminiKey = "AIzaSoakCrashLoopKey-77b3e0c2";

// Every file of a group's folder but its media, with its bytes (the folder's own path
// replaced, so that two groups' files compare).
std::map<std::string, std::string> group_files(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name == "talk.wav" || name == "talk.srt" || name == "clip.mp4")
            continue;
        std::string bytes = read_text_file(e.path());
        const std::string own = folder.string();
        for (std::size_t at = bytes.find(own); at != std::string::npos; at = bytes.find(own, at))
            bytes.replace(at, own.size(), "<folder>");
        out[name] = std::move(bytes);
    }
    return out;
}

// "name (bytes)" of each file, for messages.
std::string sizes(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& [name, bytes] : files)
        out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", name, bytes.size());
    return out;
}

enum class Kind { Transcribe, Pipeline, Translate, BurnIn };
constexpr Kind kKinds[] = {Kind::Transcribe, Kind::Pipeline, Kind::Translate, Kind::BurnIn};

constexpr const char* kSubtitles =
    "1\n00:00:00,500 --> 00:00:01,500\nHello world.\n\n"
    "2\n00:00:01,800 --> 00:00:02,600\nBye now.\n\n";
// The translation of kSubtitles as the model streams it.
std::string translation_events() {
    const Json cues = Json::parse(R"([{"start":0.5,"end":1.5,"text":"你好，世界。"},)"
                                  R"({"start":1.8,"end":2.6,"text":"再见。"}])");
    return FakeGemini::sse_event(cues.dump(), "STOP", true);
}

// A test-pattern video with a tone, `seconds` long; empty, or what ffmpeg said.
std::string make_video(const fs::path& path, std::string_view size, int seconds) {
    auto made = platform::run_process(fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
                                      {"-y",
                                       "-nostdin",
                                       "-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       fmt::format("testsrc=size={}:rate=25:d={}", size, seconds),
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       fmt::format("sine=f=440:d={}", seconds),
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-c:a",
                                       "aac",
                                       "-shortest",
                                       path.string()});
    if (!made)
        return made.error().message;
    return made->status.success() ? std::string()
                                  : fmt::format("ffmpeg failed: {}", made->stderr_data);
}

struct Group {
    Kind kind;
    fs::path folder;
    std::string subtask;
};

class CrashLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        clip_folder_ = new TempFolder();
        // Ten seconds of tone with a pause: one chunk, quick to convert.
        const std::string made = make_paused_tone(clip_folder_->path() / "talk.wav", 10);
        ASSERT_TRUE(made.empty()) << made;
        const auto video = make_video(clip_folder_->path() / "clip.mp4", "320x240", 3);
        ASSERT_TRUE(video.empty()) << video;
        std::ofstream(clip_folder_->path() / "talk.srt", std::ios::binary) << kSubtitles;
    }
    static void TearDownTestSuite() {
        delete clip_folder_;
        clip_folder_ = nullptr;
    }

    void SetUp() override { refresh_fakes(); }

    // Fresh fakes (one lives a few minutes at most); only while no host runs.
    void refresh_fakes() {
        fakes_.reset();
        fakes_ = std::make_unique<FakeProviders>();
        fakes_born_ = std::chrono::steady_clock::now();
        answer_calmly(*fakes_, kGroqKey, kGeminiKey);
        if (!whisper_answer_.empty()) {
            fakes_->groq.whisper().set_answer([answer = whisper_answer_](const RecordedRequest&) {
                return FakeReply::json(200, answer);
            });
        }
        // Translation prompts carry the cues under this heading.
        fakes_->gemini.enqueue_matching("POST", "/v1beta/models/*", "## 输入字幕",
                                        FakeReply::event_stream({translation_events()}), 10'000);
    }

    HeadlessHost::Env environment() const {
        return host_environment(fakes_->environment(), tmp_.path());
    }

    database::Connection db() { return open_app_database(data_.app_data_dir()); }

    std::string column(const std::string& id, const char* name) {
        return db()
            .query_scalar<std::string>(fmt::format("SELECT {} FROM ai_subtasks WHERE id = ?", name),
                                       id)
            .value_or("<none>");
    }

    void start_host() {
        host_.reset();
        if (std::chrono::steady_clock::now() - fakes_born_ > 100s)
            refresh_fakes();
        host_.emplace(headless_program(), environment());
    }

    // Kills the host and waits for it; false when it had ended some other way.
    bool kill_host() {
        host_->signal(SIGKILL);
        const auto status = host_->wait_exit();
        if (status != 128 + SIGKILL) {
            ADD_FAILURE() << "host ended with " << status.value_or(-1) << "\n"
                          << host_->stderr_text();
            return false;
        }
        return true;
    }

    // What start-up must have made of the last run: checked once the host answers.
    void check_after_start(const std::vector<std::string>& interrupted) {
        auto conn = db();
        EXPECT_EQ(integrity_check(conn), "ok");
        // Recovery runs once the database is open, maybe just after the first answer.
        const bool settled = wait_until([&] {
            for (const std::string& id : interrupted)
                if (column(id, "status") == "processing")
                    return false;
            return true;
        });
        EXPECT_TRUE(settled) << "a row stayed processing after start-up";
        for (const std::string& id : interrupted) {
            const std::string status = column(id, "status");
            if (status == "processing") {
                ++stuck_rows_;
                continue;
            }
            // A run killed after its end was noted finished: the start stored that end.
            if (status == "completed")
                continue;
            EXPECT_EQ(status, "cancelled") << id;
            const std::string error = column(id, "error");
            const Json parsed = Json::parse(error, nullptr, false);
            EXPECT_TRUE(parsed.is_object() && parsed.value("code", "") == "INTERRUPTED")
                << id << ": " << error;
        }
        const auto left = leftover_temp_entries(tmp_.path(), host_->pid());
        temp_left_ += left.size();
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }

    // After a kill: the rows it left processing, checked through the next start.
    std::vector<std::string> restart_after_kill() {
        auto conn = db();
        const auto interrupted = subtask_ids_with_status(conn, "processing");
        start_host();
        wait_for_database(*host_);
        check_after_start(interrupted);
        return interrupted;
    }

    OrderedJson group_request(const Group& g) const {
        const std::string media = (g.folder / "talk.wav").string();
        const std::string subtitles = (g.folder / "talk.srt").string();
        const std::string video = (g.folder / "clip.mp4").string();
        OrderedJson input = {{"type", "media"}, {"path", media}};
        OrderedJson options;
        std::string source = media;
        std::string source_type = "media";
        switch (g.kind) {
            case Kind::Transcribe:
                options = {{"type", "transcribe"},
                           {"model", "groq:whisper-large-v3-turbo"},
                           {"language", "en"},
                           {"output_formats", {"srt"}}};
                break;
            case Kind::Pipeline:
                options = {{"type", "transcribe_with_refine"},
                           {"transcribe_model", "groq:whisper-large-v3-turbo"},
                           {"refine_model", "gemini-2.5-flash-lite"},
                           {"primary_language", "auto"},
                           {"glossary_mode", "off"},
                           {"enable_speakers", true},
                           {"refinement_mode", "audio"},
                           {"output_formats", {"srt", "vtt"}}};
                break;
            case Kind::Translate:
                source = subtitles;
                source_type = "subtitle";
                input = {
                    {"type", "subtitle"}, {"srt_path", subtitles}, {"source", {{"from", "user"}}}};
                options = {{"type", "translate"},
                           {"target_language", "zh-TW"},
                           {"output_formats", {"srt"}}};
                break;
            case Kind::BurnIn:
                source = video;
                input = {
                    {"type", "subtitle_burn"}, {"video_path", video}, {"subtitle_path", subtitles}};
                options = {{"type", "burn_in"},
                           {"style", {{"font_source", "system"}, {"font_family", "DejaVu Sans"}}}};
                break;
        }
        return {{"req",
                 {{"source_file", source},
                  {"source_type", source_type},
                  {"output_dir", g.folder.string()},
                  {"subtasks", OrderedJson::array({{{"task_type", options["type"]},
                                                    {"input", input},
                                                    {"options", options}}})}}}};
    }

    // `video`, `audio`: another video or recording in place of the short ones; `formats`:
    // a transcription's formats in place of SRT alone.
    Group create_group(Kind kind, const fs::path& video = {}, const fs::path& audio = {},
                       const std::vector<std::string>& formats = {}) {
        Group g{kind, media_.path() / fmt::format("g{}", groups_.size()), {}};
        fs::create_directory(g.folder);
        for (const char* name : {"talk.wav", "talk.srt", "clip.mp4"})
            fs::copy_file(clip_folder_->path() / name, g.folder / name);
        if (!video.empty())
            fs::copy_file(video, g.folder / "clip.mp4", fs::copy_options::overwrite_existing);
        if (!audio.empty())
            fs::copy_file(audio, g.folder / "talk.wav", fs::copy_options::overwrite_existing);
        OrderedJson request = group_request(g);
        if (!formats.empty())
            request["req"]["subtasks"][0]["options"]["output_formats"] = formats;
        const Json reply = host_->call("create_ai_task_group", request);
        EXPECT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        g.subtask = reply["value"]["data"]["subtasks"][0].value("id", "");
        groups_.push_back(g);
        return g;
    }

    void start_scheduler() {
        const Json started = host_->call("start_ai_scheduler");
        EXPECT_EQ(started["value"]["success"], Json(true)) << started.dump();
    }

    bool all_completed(const std::vector<Group>& groups) {
        for (const Group& g : groups)
            if (column(g.subtask, "status") != "completed")
                return false;
        return true;
    }

    static TempFolder* clip_folder_;
    TempDataDir data_;
    TempFolder tmp_;
    TempFolder media_;
    std::unique_ptr<FakeProviders> fakes_;
    std::chrono::steady_clock::time_point fakes_born_;
    std::optional<HeadlessHost> host_;
    std::string whisper_answer_;  // in place of the calm one, when set
    std::vector<Group> groups_;
    std::uint64_t temp_left_ = 0;
    std::uint64_t stuck_rows_ = 0;
};

TempFolder* CrashLoop::clip_folder_ = nullptr;

// The live ffmpeg processes (any parent) with an argument inside `folder`.
std::vector<std::string> ffmpeg_working_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const ProcessInfo& p : running_processes()) {
        if (p.cmdline.empty() || p.state == 'Z')
            continue;  // gone, or a zombie nobody reaped yet
        if (fs::path(p.program()).filename() == "ffmpeg" &&
            p.cmdline.find(folder.string()) != std::string::npos)
            out.push_back(std::to_string(p.pid));
    }
    return out;
}

// SIGKILL of the host while ffmpeg renders a burn-in or converts a long recording: the
// program dies with its owner at once, and the next start removes the dead run's folder.
TEST_F(CrashLoop, NoFfmpegOutlivesAKilledHost) {
    const fs::path long_video = media_.path() / "long.mp4";
    const auto made = make_video(long_video, "640x480", 40);
    ASSERT_TRUE(made.empty()) << made;
    const fs::path long_audio = media_.path() / "long.wav";
    auto audio = platform::run_process(
        fs::path(TARNWICK_BIN_DIR) / "ffmpeg",
        {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "sine=f=330:d=2400", "-ar", "16000", "-ac", "1", long_audio.string()});
    ASSERT_TRUE(audio && audio->status.success())
        << (audio ? audio->stderr_data : audio.error().message);

    struct Case {
        const char* work;
        Kind kind;
    };
    for (const Case& c : {Case{"render", Kind::BurnIn}, Case{"conversion", Kind::Transcribe}}) {
        SCOPED_TRACE(c.work);
        start_host();
        wait_for_database(*host_);
        ASSERT_EQ(host_->call("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["ok"],
                  Json(true));
        const Group g = c.kind == Kind::BurnIn ? create_group(c.kind, long_video)
                                               : create_group(c.kind, {}, long_audio);
        start_scheduler();
        ASSERT_TRUE(wait_until([&] { return !ffmpeg_working_in(g.folder).empty(); }))
            << host_->stderr_text();
        ASSERT_TRUE(kill_host());
        EXPECT_TRUE(wait_until([&] { return ffmpeg_working_in(g.folder).empty(); }))
            << ::testing::PrintToString(ffmpeg_working_in(g.folder));
        EXPECT_EQ(restart_after_kill().size(), 1u);
        EXPECT_EQ(host_->wait_exit(), 0);
    }
}

TEST_F(CrashLoop, EveryRestartRecoversAndRetriedGroupsWriteWhatAnUninterruptedRunWrites) {
    const int kills = soak_size("TARNWICK_SOAK_KILLS", 10, 200);
    const std::uint64_t seed = soak_seed(20261216);
    std::cout << fmt::format("[crash-loop] seed={} (TARNWICK_SOAK_SEED={} replays it)\n", seed,
                             seed)
              << std::flush;
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    const auto started_at = std::chrono::steady_clock::now();

    // The uninterrupted runs to compare with.
    start_host();
    wait_for_database(*host_);
    ASSERT_EQ(host_->call("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["ok"],
              Json(true));
    ASSERT_EQ(host_->call("save_api_key", {{"provider", "gemini"}, {"key", kGeminiKey}})["ok"],
              Json(true));
    std::vector<Group> baseline;
    for (Kind kind : kKinds)
        baseline.push_back(create_group(kind));
    start_scheduler();
    ASSERT_TRUE(wait_until([&] { return all_completed(baseline); }))
        << column(baseline[2].subtask, "error") << "\n"
        << column(baseline[3].subtask, "error") << "\n"
        << host_->stderr_text();
    std::map<Kind, std::map<std::string, std::string>> expected;
    for (const Group& g : baseline) {
        expected[g.kind] = group_files(g.folder);
        EXPECT_FALSE(expected[g.kind].empty());
    }
    ASSERT_EQ(host_->wait_exit(), 0);

    std::uint64_t survived = 0;
    std::uint64_t crashes = 0;
    std::vector<std::string> interrupted;
    std::uint64_t rows_interrupted = 0;
    for (int i = 0; i < kills && !HasFatalFailure(); ++i) {
        start_host();
        // Now and then the kill comes during start-up itself.
        if (rng() % 10 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
            if (kill_host())
                ++survived;
            else
                ++crashes;
            continue;
        }
        wait_for_database(*host_);
        check_after_start(interrupted);
        // Retry what the last kills interrupted, and add a group of each kind in turn.
        auto conn = db();
        for (const std::string& id : subtask_ids_with_status(conn, "cancelled")) {
            const Json retried = host_->call("retry_ai_subtask", {{"subtaskId", id}});
            EXPECT_EQ(retried["ok"], Json(true)) << retried.dump();
        }
        create_group(kKinds[static_cast<std::size_t>(i) % std::size(kKinds)]);
        start_scheduler();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 1500));
        if (kill_host())
            ++survived;
        else
            ++crashes;
        auto after = db();
        interrupted = subtask_ids_with_status(after, "processing");
        rows_interrupted += interrupted.size();
    }

    // The last starts: recover, retry everything left, and let it finish. A long run may need
    // more than one round: each round gets fresh fakes, and a round that runs out of time is
    // ended with SIGTERM (its rows recovered by the next start).
    std::vector<Group> retried(groups_.begin() + static_cast<std::ptrdiff_t>(baseline.size()),
                               groups_.end());
    for (int round = 0; round < 4 && !HasFatalFailure(); ++round) {
        host_.reset();
        refresh_fakes();
        start_host();
        wait_for_database(*host_);
        check_after_start(interrupted);
        for (const Group& g : retried) {
            const std::string status = column(g.subtask, "status");
            if (status == "cancelled" || status == "failed") {
                const Json again = host_->call("retry_ai_subtask", {{"subtaskId", g.subtask}});
                EXPECT_EQ(again["ok"], Json(true)) << again.dump();
            }
        }
        start_scheduler();
        if (wait_until([&] { return all_completed(retried); }, 150s))
            break;
        host_->signal(SIGTERM);
        host_->wait_exit();
        auto after = db();
        interrupted = subtask_ids_with_status(after, "processing");
    }
    EXPECT_TRUE(all_completed(retried)) << host_->stderr_text();
    std::uint64_t different = 0;
    for (const Group& g : retried) {
        const auto files = group_files(g.folder);
        if (files == expected[g.kind])
            continue;
        ++different;
        ADD_FAILURE() << g.folder << " (" << column(g.subtask, "status") << ") holds "
                      << sizes(files) << ", an uninterrupted run " << sizes(expected[g.kind]);
    }
    EXPECT_EQ(host_->wait_exit(), 0);
    const auto left = leftover_temp_entries(tmp_.path(), -1);
    temp_left_ += left.size();
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);

    auto conn = db();
    const auto rows = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM ai_subtasks");
    const std::uint64_t lost = groups_.size() - static_cast<std::uint64_t>(rows.value_or(0));
    EXPECT_EQ(lost, 0u);
    const std::vector<std::string> secrets = {std::string(kGroqKey), std::string(kGeminiKey)};
    const auto found = files_holding(data_.root(), secrets);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);

    print_soak_summary({"crash-loop", static_cast<std::uint64_t>(kills), crashes, survived,
                        lost + stuck_rows_, temp_left_, found.size(),
                        fmt::format("groups={} rows_interrupted={} differing_outputs={} "
                                    "seed={} wall_s={}",
                                    groups_.size(), rows_interrupted, different, seed,
                                    std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now() - started_at)
                                        .count())});
}

// The files in a group's folder under final names (not hidden, not its media) that are not
// byte for byte a file of the uninterrupted run of the same name.
std::vector<std::string> broken_finals(const fs::path& folder,
                                       const std::map<std::string, std::string>& whole) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : group_files(folder)) {
        if (name.starts_with("."))
            continue;
        const auto expected = whole.find(name);
        if (expected == whole.end() || expected->second != bytes)
            out.push_back(fmt::format("{} ({} bytes)", name, bytes.size()));
    }
    return out;
}

// SIGKILL at seeded moments while a transcription writes its four files (a few MB each): no
// empty or partial file stands under a final name, neither just after the kill nor after the
// next start, and the retries write what an uninterrupted run writes.
TEST_F(CrashLoop, AKillWhileOutputsAreWrittenLeavesNoPartUnderAFinalName) {
    const std::uint64_t seed = soak_seed(20261217);
    std::cout << fmt::format("[crash-loop] seed={} (TARNWICK_SOAK_SEED={} replays it)\n", seed,
                             seed)
              << std::flush;
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    // Long cue texts make every file a few MB, so the writes take a while to land in.
    OrderedJson segments = OrderedJson::array();
    std::string all_text;
    for (int i = 0; i < 4; ++i) {
        std::string text;
        for (int w = 0; w < 60'000; ++w)
            text += fmt::format(" word{}", (i * 7 + w) % 97);
        segments.push_back({{"start", 1.0 + 2 * i}, {"end", 2.5 + 2 * i}, {"text", text}});
        all_text += text;
    }
    whisper_answer_ = OrderedJson{{"text", all_text}, {"segments", segments}}.dump();
    refresh_fakes();
    const std::vector<std::string> formats = {"srt", "vtt", "txt"};

    start_host();
    wait_for_database(*host_);
    ASSERT_EQ(host_->call("save_api_key", {{"provider", "groq"}, {"key", kGroqKey}})["ok"],
              Json(true));
    const Group baseline = create_group(Kind::Transcribe, {}, {}, formats);
    start_scheduler();
    ASSERT_TRUE(wait_until([&] { return column(baseline.subtask, "status") == "completed"; }))
        << column(baseline.subtask, "error") << "\n"
        << host_->stderr_text();
    const auto whole = group_files(baseline.folder);
    ASSERT_EQ(whole.size(), 4u) << sizes(whole);
    ASSERT_EQ(host_->wait_exit(), 0);

    const int kills = soak_size("TARNWICK_SOAK_KILLS", 8, 40);
    std::vector<Group> killed;
    // How many kills found the run with hidden parts, or with files already under final names.
    int amid_parts = 0;
    int amid_finals = 0;
    for (int i = 0; i < kills && !HasFatalFailure(); ++i) {
        SCOPED_TRACE(fmt::format("kill {}", i));
        start_host();
        wait_for_database(*host_);
        const Group g = create_group(Kind::Transcribe, {}, {}, formats);
        killed.push_back(g);
        start_scheduler();
        // The kill lands from the first hidden file on, across the writes and the moves.
        const bool writing = wait_until([&] {
            for (const auto& e : fs::directory_iterator(g.folder))
                if (e.path().filename().string().starts_with("."))
                    return true;
            return column(g.subtask, "status") == "completed";
        });
        ASSERT_TRUE(writing) << host_->stderr_text();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
        ASSERT_TRUE(kill_host());
        const auto left = group_files(g.folder);
        amid_parts += std::any_of(left.begin(), left.end(),
                                  [](const auto& f) { return f.first.starts_with("."); });
        amid_finals += std::any_of(left.begin(), left.end(),
                                   [](const auto& f) { return !f.first.starts_with("."); });
        const auto after_kill = broken_finals(g.folder, whole);
        EXPECT_TRUE(after_kill.empty())
            << "after the kill: " << ::testing::PrintToString(after_kill);
        restart_after_kill();
        const auto after_start = broken_finals(g.folder, whole);
        EXPECT_TRUE(after_start.empty())
            << "after the start: " << ::testing::PrintToString(after_start);
        // A stored row keeps its whole set; anything else leaves nothing behind.
        const auto files = group_files(g.folder);
        if (column(g.subtask, "status") == "completed") {
            EXPECT_EQ(files, whole) << sizes(files);
        } else {
            EXPECT_TRUE(files.empty()) << sizes(files);
        }
        EXPECT_EQ(host_->wait_exit(), 0);
    }

    std::cout << fmt::format("[crash-loop] {} kills: {} amid hidden parts, {} with final names\n",
                             kills, amid_parts, amid_finals)
              << std::flush;
    start_host();
    wait_for_database(*host_);
    for (const Group& g : killed) {
        if (column(g.subtask, "status") != "completed") {
            EXPECT_EQ(host_->call("retry_ai_subtask", {{"subtaskId", g.subtask}})["ok"],
                      Json(true));
        }
    }
    start_scheduler();
    EXPECT_TRUE(wait_until([&] { return all_completed(killed); })) << host_->stderr_text();
    for (const Group& g : killed)
        EXPECT_EQ(group_files(g.folder), whole) << g.folder << ": " << sizes(group_files(g.folder));
    EXPECT_EQ(host_->wait_exit(), 0);
}

// A kill while a burn-in holds its working folder (the subtitle document and the font):
// the next start removes the folder with the rest of the dead run's files.
TEST_F(CrashLoop, AKillDuringABurnInLeavesNoWorkingFolderBehind) {
    start_host();
    wait_for_database(*host_);
    create_group(Kind::BurnIn);
    start_scheduler();
    const auto burn_folder = [&] {
        for (const std::string& entry : leftover_temp_entries(tmp_.path(), -1))
            if (entry.find("tarnwick-subtitle-burn-") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(burn_folder)) << host_->stderr_text();
    ASSERT_TRUE(kill_host());
    ASSERT_TRUE(burn_folder());
    restart_after_kill();
    EXPECT_EQ(host_->wait_exit(), 0);
}

// A kill while ffmpeg renders the burned video: it renders under a hidden name, so nothing
// stands under the output's name meanwhile; nothing is left (whole or not) for the retry to
// step around, and the retry writes it there.
TEST_F(CrashLoop, AKillDuringARenderLeavesNoVideoUnderTheOutputName) {
    const fs::path long_video = media_.path() / "long.mp4";
    const auto made = make_video(long_video, "640x480", 40);
    ASSERT_TRUE(made.empty()) << made;
    start_host();
    wait_for_database(*host_);
    const Group g = create_group(Kind::BurnIn, long_video);
    start_scheduler();
    const fs::path output = g.folder / "clip.burned.mp4";
    const auto rendering = [&] {
        for (const auto& e : fs::directory_iterator(g.folder)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".clip.burned.mp4.") && fs::file_size(e.path()) > 0)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_until(rendering)) << host_->stderr_text();
    EXPECT_FALSE(fs::exists(output));
    ASSERT_TRUE(kill_host());
    ASSERT_EQ(restart_after_kill().size(), 1u);
    // A render that outlived its host has finished or is gone.
    EXPECT_TRUE(wait_until([&] { return ffmpeg_working_in(g.folder).empty(); }))
        << ::testing::PrintToString(ffmpeg_working_in(g.folder));
    std::vector<std::string> videos;
    for (const auto& e : fs::directory_iterator(g.folder))
        if (e.path().filename().string().find("clip.burned") != std::string::npos)
            videos.push_back(e.path().filename().string());
    EXPECT_TRUE(videos.empty()) << ::testing::PrintToString(videos);
    EXPECT_EQ(host_->call("retry_ai_subtask", {{"subtaskId", g.subtask}})["ok"], Json(true));
    start_scheduler();
    EXPECT_TRUE(wait_until([&] { return column(g.subtask, "status") == "completed"; }))
        << column(g.subtask, "error");
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(host_->wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
