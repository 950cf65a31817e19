/*
 * Runs the bundled-program check and the environment check against shell scripts that stand in for
 * ffmpeg and ffprobe, so version parsing, failures, caching and concurrency show without the real
 * programs. FakePrograms writes the scripts and hands out a locator, which goes straight into
 * check_bundled_binary or into an EnvironmentCheckState that searches and runs what it finds. A
 * script run adds a line to a counter file, and the tests use those counts to tell a fresh check
 * from a reused result. GatedLocator holds one check in flight while a second caller arrives. The
 * last two tests change process-wide state and reset it before they end.
 */
#include "commands/environment/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/external_binary.h"
#include "platform/verified_programs.h"
#include "security/checksum_manifest.h"
#include "support/checksum_fixture.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"
#include "utils/json_text.h"

namespace tarnwick::commands::environment {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake ffmpeg/ffprobe programs: shell scripts that note each run in a counter file.
class FakePrograms {
  public:
    // The counting line is placed before the body, so a run is counted even when the body exits
    // with an error or kills its own shell. Writing the same name again replaces the script but
    // leaves its counter as it was.
    fs::path write(const std::string& name, const std::string& body) {
        const fs::path p = dir_.path() / name;
        testing::write_file(p, "#!/bin/sh\necho run >> '" + counter(name).string() + "'\n" + body,
                            true);
        return p;
    }
    // A program that has not run yet has no counter file; the stream then fails to open, the loop
    // ends at once and the count is 0.
    int runs(const std::string& name) const {
        std::ifstream in(counter(name));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }
    fs::path folder() const { return dir_.path(); }
    // A locator that answers the fake of each name that exists.
    BinaryLocator locator() const {
        // The folder path is copied into the lambda and looked up at call time, so a script
        // written after the locator was made is still found.
        return [dir = dir_.path()](std::string_view name) -> std::optional<fs::path> {
            const fs::path p = dir / std::string(name);
            if (fs::exists(p))
                return p;
            return std::nullopt;
        };
    }

  private:
    fs::path counter(const std::string& name) const { return dir_.path() / (name + ".runs"); }
    testing::TempFolder dir_;
};

// The table pins the version as the third word of the first line on standard output. A clean exit
// with fewer words still means installed, with the version "unknown"; a bad exit means not
// installed, whatever was printed.
TEST(CheckBundledBinary, ReadsTheVersionWordOrExplainsTheFailure) {
    FakePrograms fakes;
    // Written without the executable flag, unlike the fakes, for the last case, where the file is
    // found but cannot be started.
    const fs::path not_executable = fakes.folder() / "plain";
    testing::write_file(not_executable, "echo ffmpeg version 1");
    struct Case {
        std::string name;
        std::string body;  // empty: the program is missing
        DependencyStatus expected;
    };
    // The path stays unset here because it is known only once the script is written; the loop
    // fills it in.
    auto ok = [](std::string version) {
        return DependencyStatus{true, std::move(version), std::nullopt, std::nullopt};
    };
    auto failed = [](std::string error) {
        return DependencyStatus{false, std::nullopt, std::nullopt, std::move(error)};
    };
    const std::vector<Case> cases = {
        {"debian", "echo 'ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026'\n",
         ok("5.1.9-0+deb12u1")},
        {"spaced", "printf '  ffprobe \\t version   7.0 \\r\\nlater line\\n'\n", ok("7.0")},
        {"crlf right after the word", "printf 'a b 7.1\\r\\n'\n", ok("7.1")},
        {"one word", "echo ffmpeg\n", ok("unknown")},
        {"two words", "echo ffmpeg version\n", ok("unknown")},
        {"no output", "", ok("unknown")},
        {"only the first line counts", "printf 'ffmpeg version\\n1 2 3\\n'\n", ok("unknown")},
        {"standard error is ignored", "echo ffmpeg version 9 >&2\n", ok("unknown")},
        {"non-zero exit", "echo ffmpeg version 1\nexit 1\n", failed("Execution failed")},
        {"killed", "kill -KILL $$\n", failed("Execution failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty body becomes `true`, so the script prints nothing and exits with 0. That is the
        // "no output" case, which expects an installed program with an unknown version.
        const fs::path p = fakes.write("ffmpeg", c.body.empty() ? "true\n" : c.body);
        DependencyStatus got = check_bundled_binary("ffmpeg", "FFmpeg", fakes.locator());
        DependencyStatus want = c.expected;
        // The path is expected in the failed rows too: a program that was found is reported with
        // its place even when running it failed.
        want.path = p.string();
        EXPECT_EQ(got, want) << utils::dump_json(got.to_json());
    }

    // The loop wrote only an ffmpeg script, so the search for ffprobe finds nothing. The error
    // uses the display name from the second argument, not the search name.
    DependencyStatus missing = check_bundled_binary("ffprobe", "FFprobe", fakes.locator());
    EXPECT_EQ(missing, failed("Bundled FFprobe not found"));

    // A search can come back without a path for two reasons. The second argument marks the
    // integrity failure, which must get its own message instead of "not found".
    DependencyStatus tampered = check_bundled_binary("ffmpeg", "FFmpeg", [](std::string_view) {
        return platform::BinarySearch(std::nullopt, true);
    });
    EXPECT_EQ(tampered, failed("Bundled FFmpeg failed its integrity check"));

    DependencyStatus cannot_start = check_bundled_binary("ffmpeg", "FFmpeg", [&](std::string_view) {
        return platform::BinarySearch(not_executable);
    });
    EXPECT_EQ(cannot_start, (DependencyStatus{false, std::nullopt, not_executable.string(),
                                              "Unable to execute: Permission denied"}));
}

TEST(EnvironmentCheck, KeepsTheResultUntilForced) {
    FakePrograms fakes;
    const fs::path version_file = fakes.folder() / "version";
    testing::write_file(version_file, "ffmpeg version 1.0\n");
    // The script prints a separate file, so the test can change what the next run would report
    // without rewriting the program itself.
    fakes.write("ffmpeg", "cat '" + version_file.string() + "'\n");
    fakes.write("ffprobe", "echo ffprobe version 1.0\n");
    EnvironmentCheckState state(fakes.locator());

    EXPECT_EQ(state.run(false).ffmpeg.version, "1.0");
    testing::write_file(version_file, "ffmpeg version 2.0\n");
    // The file already says 2.0, so an answer of 1.0 with the run counts still at 1 shows that the
    // kept result was used and no program started.
    EXPECT_EQ(state.run(false).ffmpeg.version, "1.0");
    EXPECT_EQ(fakes.runs("ffmpeg"), 1);
    EXPECT_EQ(fakes.runs("ffprobe"), 1);

    EXPECT_EQ(state.run(true).ffmpeg.version, "2.0");
    EXPECT_EQ(fakes.runs("ffmpeg"), 2);
    EXPECT_EQ(fakes.runs("ffprobe"), 2);
    // The forced result replaced the kept one.
    EXPECT_EQ(state.run(false).ffmpeg.version, "2.0");
    EXPECT_EQ(fakes.runs("ffmpeg"), 2);
}

// A locator that holds the first search until the test lets it go.
class GatedLocator {
  public:
    explicit GatedLocator(BinaryLocator inner) : inner_(std::move(inner)) {}
    // The returned function uses this object's mutex and counter, so the gate must outlive the
    // state that holds it. Because the name is tested first, ffprobe searches do not advance the
    // counter, and just the first ffmpeg search blocks.
    BinaryLocator locator(bool throw_first = false) {
        return [this, throw_first](std::string_view name) -> platform::BinarySearch {
            if (name == "ffmpeg" && calls_.fetch_add(1) == 0) {
                std::unique_lock lock(mu_);
                // The predicate covers both a gate opened before this thread got here and a
                // spurious wake-up.
                opened_.wait(lock, [this] { return open_; });
                // The throw comes after the wait, so the check fails while another caller is
                // already waiting for it.
                if (throw_first)
                    throw std::runtime_error("search failed");
            }
            return inner_(name);
        };
    }
    void open() {
        {
            // Setting the flag under the mutex keeps the change from falling between the waiter's
            // test and its sleep, where the notification would be lost.
            std::lock_guard lock(mu_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    BinaryLocator inner_;
    std::atomic<int> calls_{0};
    std::mutex mu_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Waits (bounded) until `n` callers are waiting for the running check.
void await_waiters(const EnvironmentCheckState& state, std::size_t n) {
    testing::wait_until([&] { return state.waiting() >= n; });
    // A failed ASSERT returns from this helper alone. The calling test goes on to open the gate
    // and join its threads, so a timeout does not leave them blocked.
    ASSERT_EQ(state.waiting(), n);
}

TEST(EnvironmentCheck, ConcurrentFirstCallsRunTheProgramsOnce) {
    FakePrograms fakes;
    fakes.write("ffmpeg", "echo ffmpeg version 6.0\n");
    fakes.write("ffprobe", "echo ffprobe version 6.0\n");
    GatedLocator gate(fakes.locator());
    EnvironmentCheckState state(gate.locator());

    // Whichever call comes first holds the check at the gate; the other must wait for it.
    EnvironmentStatus results[2];
    std::thread a([&] { results[0] = state.run(false); });
    std::thread b([&] { results[1] = state.run(false); });
    // Without this wait the second call could arrive after the first had finished, and the test
    // would pass without the two ever overlapping.
    await_waiters(state, 1);
    gate.open();
    a.join();
    b.join();

    EXPECT_EQ(fakes.runs("ffmpeg"), 1);
    EXPECT_EQ(fakes.runs("ffprobe"), 1);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_TRUE(results[0].ffmpeg.installed);
    EXPECT_EQ(results[0].ffprobe.version, "6.0");
}

TEST(EnvironmentCheck, AFailedCheckLeavesNoCallerWaiting) {
    FakePrograms fakes;
    fakes.write("ffmpeg", "echo ffmpeg version 6.0\n");
    fakes.write("ffprobe", "echo ffprobe version 6.0\n");
    GatedLocator gate(fakes.locator());
    EnvironmentCheckState state(gate.locator(/*throw_first=*/true));

    std::optional<EnvironmentStatus> results[2];
    bool threw[2] = {false, false};
    auto call = [&](int i) {
        try {
            results[i] = state.run(false);
        } catch (const std::runtime_error&) {
            threw[i] = true;
        }
    };
    std::thread a(call, 0);
    std::thread b(call, 1);
    await_waiters(state, 1);
    gate.open();
    a.join();
    b.join();

    // The first caller's check failed; the waiter woke, found no result and ran it itself.
    EXPECT_NE(threw[0], threw[1]);
    const std::optional<EnvironmentStatus>& ran = threw[0] ? results[1] : results[0];
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->ffmpeg.installed);
    // The failed check threw during the search, before any program ran, so the single run belongs
    // to the waiter's own check.
    EXPECT_EQ(fakes.runs("ffmpeg"), 1);
    EXPECT_EQ(state.cached(), ran);
}

// Someone who can write the program's folder swaps the checked program for a script of
// their own, back and forth, while checks run: what runs is always the file that was hashed.
TEST(EnvironmentCheck, AProgramSwappedAfterItsCheckNeverRuns) {
    testing::TempFolder tree;
    const fs::path bin = tree.path() / "app" / "bin";
    const fs::path exe = bin / "tarnwick";
    testing::write_file(exe, "the app", true);
    const fs::path planted_mark = tree.path() / "planted-ran";
    const fs::path genuine = tree.path() / "genuine";
    const fs::path planted = tree.path() / "planted";
    // Both scripts print a version line, but the planted one also creates a mark file. Its run
    // would therefore show even if its output were thrown away.
    testing::write_file(genuine, "#!/bin/sh\necho ffmpeg version 6.0\n", true);
    testing::write_file(
        planted, "#!/bin/sh\ntouch '" + planted_mark.string() + "'\necho ffmpeg version planted\n",
        true);
    const testing::TestSigningKey key;
    // The manifest lists the genuine script's hash alone, so the planted script cannot match it.
    testing::write_signed_manifest(
        bin,
        "{\"ffmpeg-x86_64-unknown-linux-gnu\": \"" + testing::sha256_hex_of_file(genuine) + "\"}",
        key);
    security::expected_checksums().reset(security::ManifestSource{exe, {}, key.public_key_hex()});
    const fs::path target = bin / "ffmpeg";
    fs::create_hard_link(genuine, target);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path staging = bin / ".staging";
        for (bool to_planted = true; !stop.load(); to_planted = !to_planted) {
            std::error_code ec;
            // Clears a staging name left by an earlier round, since creating a link fails when the
            // name exists. The rename then replaces the target in one step, so a search sees one
            // whole script or the other.
            fs::remove(staging, ec);
            fs::create_hard_link(to_planted ? planted : genuine, staging, ec);
            fs::rename(staging, target, ec);
        }
    });
    const BinaryLocator locate = [&](std::string_view name) {
        return platform::search_external_binary_from(name, exe, tree.path());
    };
    int installed = 0;
    for (int i = 0; i < 300; ++i) {
        const DependencyStatus status = check_bundled_binary("ffmpeg", "FFmpeg", locate);
        if (status.installed) {
            ++installed;
            EXPECT_EQ(status.version, "6.0");
        }
    }
    stop = true;
    swapper.join();
    // The thread is joined first, then the process-wide checksum source and remembered programs
    // are cleared so that later tests do not see this temporary tree.
    security::expected_checksums().reset();
    platform::forget_verified_programs();

    EXPECT_FALSE(fs::exists(planted_mark));
    // Without this, the test would also pass if every round had been refused.
    EXPECT_GT(installed, 0);
}

TEST(EnvironmentCommands, ReplyInTheEnvelope) {
    FakePrograms fakes;
    const fs::path ffmpeg = fakes.write("ffmpeg", "echo ffmpeg version 6.0\n");
    // check_environment takes no locator, so the fakes are put into the shared state it reads.
    // With no ffprobe script written, one reply covers both an installed and a missing program.
    environment_check_state().reset(fakes.locator());
    const std::string reply = check_environment(std::nullopt).to_json_text();
    environment_check_state().reset();
    utils::OrderedJson ffmpeg_json = {
        {"installed", true}, {"version", "6.0"}, {"path", ffmpeg.string()}, {"error", nullptr}};
    // Comparing text instead of parsed values also pins the key order and the explicit nulls.
    EXPECT_EQ(reply, "{\"success\":true,\"data\":{\"ffmpeg\":" + utils::dump_json(ffmpeg_json) +
                         ",\"ffprobe\":{\"installed\":false,\"version\":null,\"path\":null,"
                         "\"error\":\"Bundled FFprobe not found\"}},\"error\":null}");

    const utils::OrderedJson info = get_app_version_info().to_json();
    EXPECT_TRUE(info["success"].get<bool>());
    const utils::OrderedJson& data = info["data"];
    // The version is read from the reply itself, so a release does not break the test; what is
    // fixed is the shape, and that the display version equals the version when there is no build
    // stamp.
    EXPECT_EQ(utils::dump_json(data), "{\"version\":\"" + data["version"].get<std::string>() +
                                          "\",\"build_stamp\":null,\"display_version\":\"" +
                                          data["version"].get<std::string>() + "\"}");
    EXPECT_FALSE(data["version"].get<std::string>().empty());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::environment
