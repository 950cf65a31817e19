/*
 * Runs download_latest_update against a fake update server and checks four outcomes together: the
 * returned JSON or error code, the events sent to the channel, the package waiting in the shared
 * state, and the files left in the download folder. A test first publishes a signed manifest and
 * package, may then queue a reply that changes how the package request is answered, and only then
 * starts the download. EventLog records what the channel hears, so that event order and chunk sums
 * can be checked afterwards. Further tests cover the size bounds, the time limits and two
 * downloads running at once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/updater/update_commands.h"
#include "commands/updater/updater_fixture.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "utils/process_paths.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using testing::FakeReply;

// The process's resident memory now, from /proc/self/statm.
std::uint64_t resident_bytes() {
    // The first two fields of statm are the total and the resident size, counted in pages, so the
    // first is read only to reach the second. With 4096-byte pages, 2000 resident pages give
    // 8,192,000 bytes. If the file cannot be opened, both stay 0 and so does the result.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the interface's channel received, in order.
class EventLog {
  public:
    // The returned function holds a pointer to this log, so the log must outlive the download it
    // is given to.
    DownloadEventSender sender() {
        return [this](const utils::OrderedJson& m) {
            std::lock_guard lock(mu_);
            // Kept as dumped text, so tests compare whole messages exactly, key order included.
            events_.push_back(utils::dump_json(m));
        };
    }
    // Returns a copy made under the lock, so a caller can walk it while a download thread is still
    // adding events.
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The variant names only.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        // Goes through events(), which takes the lock itself. Holding mu_ here as well would
        // deadlock, because std::mutex is not recursive.
        for (const std::string& e : events())
            out.push_back(utils::Json::parse(e)["event"].get<std::string>());
        return out;
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

class UpdateDownload : public UpdaterTest {
  protected:
    // 10,000 bytes plus the 3 of "end" make 10,003. The literals 10003 and 10004 in the tests
    // below follow from this length and must change with it.
    const std::string package = std::string(10'000, 'p') + "end";
    EventLog channel;

    // Events go to the fixture's one channel and add up over calls, so a test that has to tell two
    // downloads apart gives the second its own EventLog.
    Result<utils::OrderedJson> download(std::optional<std::uint64_t> timeout_ms = 15000) {
        return download_latest_update(state, {.timeout_ms = timeout_ms}, channel.sender());
    }
};

TEST_F(UpdateDownload, SendsStartedProgressFinishedAndKeepsTheVerifiedPackage) {
    server.publish(key, "0.9.0", package, "notes");
    // What a run that was killed mid-download left behind.
    std::ofstream(downloads.path() / "package-left-by-a-crash.part") << "partial";
    const auto got = download();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(utils::dump_json(*got), R"({"version":"0.9.0","body":"notes","date":null})");

    const auto events = channel.events();
    // Started, at least one Progress and Finished. It stops the test here because front() and
    // back() on an empty vector are undefined.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":10003}})");
    EXPECT_EQ(events.back(), R"({"event":"Finished"})");
    std::uint64_t received = 0;
    // Walks everything between the first and the last event. How the body is split into chunks is
    // not fixed, so only the sum is checked; i + 1 < size() also avoids the unsigned wrap that
    // size() - 1 would risk.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto e = utils::Json::parse(events[i]);
        ASSERT_EQ(e["event"], "Progress") << events[i];
        received += e["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());

    auto pending = state.take();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->version, "0.9.0");
    EXPECT_EQ(contents(*pending->file), package);
    // The package waits in the download folder, alone.
    EXPECT_EQ(pending->file->path().parent_path(), downloads.path());
    // Counts the folder's entries. One means that the leftover .part file was removed and that
    // only the new package remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads.path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateDownload, APackageWithoutDeclaredLengthStartsWithNull) {
    server.publish(key, "0.9.0", "abcdef");
    // The two pieces join to the same six bytes that were signed, so the signature still holds
    // while the reply declares no length.
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream", .pieces = {"abc", "def"}});
    ASSERT_TRUE(download().has_value());
    const auto events = channel.events();
    ASSERT_FALSE(events.empty());
    // The signature does carry a size here, yet contentLength stays null: it reports what the
    // reply declared, not what was signed.
    EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(state.pending_version(), "0.9.0");
}

// With no bytes there is no chunk, so neither Started nor Progress is sent. A listener therefore
// cannot count on Started coming before Finished. The package is still accepted and waits as
// pending.
TEST_F(UpdateDownload, AnEmptySignedPackageGivesOnlyFinished) {
    server.publish(key, "0.9.0", "");
    ASSERT_TRUE(download().has_value());
    EXPECT_EQ(channel.kinds(), std::vector<std::string>{"Finished"});
    EXPECT_EQ(state.pending_version(), "0.9.0");
}

// Each kind of refusal has its own code for the page and its own cause in the log; none keeps
// a package, leaves a file behind, or sends Finished unless the whole body arrived.
TEST_F(UpdateDownload, EachRefusalHasItsCodeAndItsCauseInTheLog) {
    const testing::MinisignTestKey stranger;
    // 20,000 bytes is the bound for a package signed without a size, above the 10,003 of the real
    // one. 1500 ms bounds a whole download: the trickle case reaches it, because its 100 ms gaps
    // never exceed its 1000 ms wait limit.
    set_updater_test_overrides({key.public_key(), std::nullopt, downloads.path(),
                                std::uint64_t{20'000}, std::chrono::milliseconds(1500)});
    const std::string path = "/packages/tarnwick-0.9.0.tar.gz";
    struct Case {
        const char* what;
        // Run in the loop just before the case's download. Doing this work while the table is
        // built would queue all the replies for one path at once and leave only the last manifest
        // in place.
        std::function<void()> serve;
        std::uint64_t timeout_ms;
        std::string code;
        std::string cause;  // a part of the logged cause
        // True where the whole body arrives and the signature or version check then refuses it,
        // false where the download is cut short by its size, its status, a timeout or a broken
        // connection.
        bool finished;      // whether Finished was sent
    };
    const auto reply = [&](FakeReply r) {
        // r is copied because the parameter is gone once reply returns. The other captures refer
        // to the test's own locals, which outlive the table.
        return [&, r] {
            server.publish(key, "0.9.0", package);
            server.enqueue("GET", path, r);
        };
    };
    // Signed without a size, as a package made before sizes were signed.
    const auto unsized = [&](FakeReply r) {
        // Only the version goes into the signed comment, so the 20,000-byte bound applies instead
        // of an exact size.
        return [&, r] {
            server.set_manifest(testing::manifest_json(
                {.version = "0.9.0",
                 .url = server.put_package("unsized.tar.gz", package),
                 .signature =
                     key.sign(package, true, testing::signed_comment_for_version("0.9.0"))}));
            server.enqueue("GET", "/packages/unsized.tar.gz", r);
        };
    };
    const std::vector<Case> cases = {
        {"another key's signature", [&] { server.publish(stranger, "0.9.0", package); }, 15000,
         "UPDATE_SIGNATURE_INVALID", "the package was signed with another key", true},
        {"a package changed after it was signed",
         [&] {
             // The signature covers the package without the "!". The comment names no size, so the
             // 10,004 bytes pass the size check and the refusal comes from the signature itself.
             server.set_manifest(testing::manifest_json(
                 {.version = "0.9.0",
                  .url = server.put_package("changed.tar.gz", package + "!"),
                  .signature =
                      key.sign(package, true, testing::signed_comment_for_version("0.9.0"))}));
         },
         15000, "UPDATE_SIGNATURE_INVALID", "the package signature does not match the package",
         true},
        {"a plain signature over a package file",
         [&] {
             // The false argument signs the bytes directly instead of their digest. The key is the
             // right one, yet that form is refused for a package.
             server.set_manifest(testing::manifest_json(
                 {.version = "0.9.0",
                  .url = server.put_package("plain.tar.gz", package),
                  .signature =
                      key.sign(package, false, testing::signed_comment_for_version("0.9.0"))}));
         },
         15000, "UPDATE_SIGNATURE_INVALID", "not over the package's BLAKE2b-512 digest", true},
        {"an old release under a newer manifest version",
         [&] {
             // Key and signature are both good here; only the version in the signed comment
             // disagrees with the manifest. Without that comparison, the package of 0.8.9 would be
             // installed as 99.0.0.
             server.set_manifest(testing::manifest_json(
                 {.version = "99.0.0",
                  .url = server.put_package("old.tar.gz", package),
                  .signature =
                      key.sign(package, true, testing::signed_comment_for_version("0.8.9"))}));
         },
         15000, "UPDATE_VERSION_INVALID", "signed as version 0.8.9, not the offered 99.0.0", true},
        {"a declared length beyond the signed size",
         reply({.content_type = "application/octet-stream", .body = std::string(10'004, 'x')}),
         15000, "UPDATE_PACKAGE_TOO_LARGE", "10004 bytes declared, 10003 signed", false},
        {"an undeclared body beyond the signed size",
         reply({.content_type = "application/octet-stream",
                .pieces = {std::string(4096, 'x')},
                .repeat_pieces = true}),
         15000, "UPDATE_PACKAGE_TOO_LARGE", "sent more than the 10003 bytes it is signed as",
         false},
        {"a declared length beyond the bound of an unsized package",
         unsized({.content_type = "application/octet-stream", .body = std::string(20'001, 'x')}),
         15000, "UPDATE_PACKAGE_TOO_LARGE", "20001 bytes declared, at most 20000", false},
        {"an undeclared body beyond the bound of an unsized package",
         unsized({.content_type = "application/octet-stream",
                  .pieces = {std::string(4096, 'x')},
                  .repeat_pieces = true}),
         15000, "UPDATE_PACKAGE_TOO_LARGE", "more than 20000 bytes", false},
        {"a body shorter than declared",
         reply({.content_type = "application/octet-stream", .body = package, .drop_after = 100}),
         15000, "UPDATE_DOWNLOAD_INCOMPLETE", "broke off after 100 of 10003 bytes", false},
        {"an undeclared body shorter than signed",
         reply({.content_type = "application/octet-stream", .pieces = {package.substr(0, 100)}}),
         15000, "UPDATE_DOWNLOAD_INCOMPLETE", "ended after 100 of the 10003 bytes it is signed as",
         false},
        {"an error status", reply(FakeReply::text(500, "boom")), 15000, "UPDATE_DOWNLOAD_FAILED",
         "answered with status 500", false},
        {"a stall longer than the limit",
         reply({.content_type = "application/octet-stream",
                .pieces = {"aaaa", "bbbb", "cccc"},
                .gap = std::chrono::milliseconds(400)}),
         300, "UPDATE_DOWNLOAD_FAILED", "no data received, read timed out", false},
        {"a trickle past the whole download's bound",
         reply({.content_type = "application/octet-stream",
                .pieces = {"aaaa", "bbbb"},
                .gap = std::chrono::milliseconds(100),
                .repeat_pieces = true}),
         1000, "UPDATE_DOWNLOAD_FAILED", "timed out", false},
    };
    for (const Case& c : cases) {
        // Each round starts with an older package pending, so the empty slot checked below shows
        // both that this one was dropped and that the refused one was not stored.
        state.put({"0.8.11", package_file("old"), UpdateRecord{}});
        c.serve();
        // New for each case, together with the log capture, so an event or a log line of an
        // earlier case cannot satisfy this one.
        EventLog events;
        testing::LogCapture logs;
        EXPECT_EQ(
            rejection(download_latest_update(state, {.timeout_ms = c.timeout_ms}, events.sender())),
            c.code)
            << c.what;
        EXPECT_TRUE(
            logs.any_line_contains("[App:Update] Failed to download update error_code=" + c.code))
            << c.what;
        EXPECT_TRUE(logs.any_line_contains(c.cause)) << c.what;
        // The log must name the cause without giving away the local download folder.
        EXPECT_FALSE(logs.any_line_contains(downloads.path().string())) << c.what;
        const auto kinds = events.kinds();
        // The empty check comes first because back() on an empty vector is undefined. Comparing
        // with c.finished catches a missing Finished as well as an unwanted one.
        EXPECT_EQ(!kinds.empty() && kinds.back() == "Finished", c.finished) << c.what;
        // The older package was dropped before the download started; nothing is left.
        EXPECT_FALSE(state.pending_version().has_value()) << c.what;
        EXPECT_TRUE(fs::is_empty(downloads.path())) << c.what;
    }
}

// The bytes held while an endless body arrives stay a few chunks, not the body: the process
// grows by far less than what was received before the bound refused it.
TEST_F(UpdateDownload, AnEndlessBodyIsRefusedAtTheBoundWithoutBeingHeld) {
    constexpr std::uint64_t kBound = std::uint64_t{96} << 20;
    set_updater_test_overrides({key.public_key(), std::nullopt, downloads.path(), kBound});
    // Signed without a size on purpose. With a signed size the body would be refused just past
    // 10,003 bytes, long before memory use could show anything.
    server.set_manifest(testing::manifest_json(
        {.version = "0.9.0",
         .url = server.put_package("tarnwick-0.9.0.tar.gz", package),
         .signature = key.sign(package, true, testing::signed_comment_for_version("0.9.0"))}));
    // Pieces of 64 KiB repeat without end, so it takes 1536 of them to reach the 96 MiB bound.
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream",
                             .pieces = {std::string(64 << 10, 'x')},
                             .repeat_pieces = true});
    const std::uint64_t before = resident_bytes();
    // Starts at the first reading, so peak - before cannot wrap below zero if the process shrinks.
    std::uint64_t peak = before;
    std::uint64_t received = 0;
    std::size_t calls = 0;
    const auto got = download_latest_update(state, {}, [&](const utils::OrderedJson& m) {
        // Only Progress carries a chunkLength; reading it from Started or Finished would not work.
        if (m["event"] != "Progress")
            return;
        received += m["data"]["chunkLength"].get<std::uint64_t>();
        // Sampled on every 64th chunk, because reading /proc on each one would slow the download
        // down.
        if (++calls % 64 == 0)
            peak = std::max(peak, resident_bytes());
    });
    EXPECT_EQ(rejection(got), "UPDATE_PACKAGE_TOO_LARGE");
    // Far more arrived than the process grew by.
    EXPECT_GT(received, kBound * 3 / 4);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine, so the process's size there says
    // nothing of what the download holds.
    EXPECT_LT(peak - before, std::uint64_t{50} << 20);
#endif
    EXPECT_TRUE(fs::is_empty(downloads.path()));
}

// What is written of an endless body is never more than the package can be: its signed size,
// or without one the bound.
TEST_F(UpdateDownload, AnEndlessBodyWritesNoMoreThanThePackageCanBe) {
    // The 1 MiB package is smaller than the 3 MiB bound, so the two rounds show which of the two
    // limits was applied.
    const std::string big(std::size_t{1} << 20, 'b');
    constexpr std::uint64_t kUnsignedBound = std::uint64_t{3} << 20;
    set_updater_test_overrides({key.public_key(), std::nullopt, downloads.path(), kUnsignedBound});
    for (const bool sized : {true, false}) {
        // With no size the signed comment names the version only, and the configured bound takes
        // over.
        const auto size = sized ? std::optional<std::size_t>(big.size()) : std::nullopt;
        server.set_manifest(testing::manifest_json(
            {.version = "0.9.0",
             .url = server.put_package("endless.tar.gz", big),
             .signature =
                 key.sign(big, true, testing::signed_comment_for_version("0.9.0", size))}));
        server.enqueue("GET", "/packages/endless.tar.gz",
                       FakeReply{.content_type = "application/octet-stream",
                                 .pieces = {std::string(64 << 10, 'x')},
                                 .repeat_pieces = true});
        std::uintmax_t most_written = 0;
        // The folder has to be measured during the download, since the refused file is gone once
        // the call returns.
        const auto got = download_latest_update(state, {}, [&](const utils::OrderedJson&) {
            for (const auto& e : fs::directory_iterator(downloads.path()))
                most_written = std::max(most_written, fs::file_size(e.path()));
        });
        EXPECT_EQ(rejection(got), "UPDATE_PACKAGE_TOO_LARGE") << sized;
        // 1 MiB is filled by 16 pieces of 64 KiB and 3 MiB by 48. The file may reach the limit
        // exactly, but the piece that goes past it must not be written.
        const std::uint64_t can_be = sized ? big.size() : kUnsignedBound;
        EXPECT_LE(most_written, can_be) << sized;
        EXPECT_TRUE(fs::is_empty(downloads.path())) << sized;
    }
}

// The request limit bounds each wait for bytes, not the whole body: a slow link that keeps
// delivering finishes long after it.
TEST_F(UpdateDownload, ASlowBodyThatKeepsComingFinishesPastTheRequestLimit) {
    server.publish(key, "0.9.0", package);
    std::vector<std::string> pieces;
    // Gives 11 pieces, ten of 1000 bytes and a last one of 3, as substr stops at the end of the
    // string.
    for (std::size_t at = 0; at < package.size(); at += 1000)
        pieces.push_back(package.substr(at, 1000));
    // Ten gaps of 150 ms add up to about 1.5 seconds, while each single gap stays well below the
    // 400 ms limit used below.
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream",
                             .pieces = pieces,
                             .gap = std::chrono::milliseconds(150)});
    const auto started = std::chrono::steady_clock::now();
    const auto got = download(400);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // Proves that the transfer really lasted more than twice the limit; a fast reply would pass
    // the other checks without testing anything.
    EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_EQ(contents(*state.take()->file), package);
}

// Without a size in its signature the bound is a few times what the package replaces.
TEST_F(UpdateDownload, AnUnsizedPackageIsBoundByWhatItReplaces) {
    testing::TempFolder parent;
    const fs::path root = parent.path() / "tarnwick";
    fs::create_directories(root / "bin");
    // Each stream is a temporary that closes at the end of its statement, so the sizes are on disk
    // before they are measured.
    std::ofstream(root / "bin/tarnwick") << std::string(3000, 'p');
    std::ofstream(root / "bin/ffmpeg") << std::string(2000, 'f');
    std::ofstream(root / kInstallationMarker) << "";
    UpdaterSettings settings;
    settings.installation = Installation{root, "bin/tarnwick"};
    // 3000 and 2000 bytes make 5000 installed, and four times that gives 20,000.
    EXPECT_EQ(unsigned_package_bound(settings), 4u * 5000u);
    // An unmarked folder is not an installation: the running program's file counts.
    fs::remove(root / kInstallationMarker);
    const auto exe = utils::current_executable_path();
    ASSERT_TRUE(exe.has_value());
    // The running program is the test binary, whose size varies with the build, so the expected
    // value is computed and capped in the same way.
    EXPECT_EQ(unsigned_package_bound(settings),
              std::min<std::uint64_t>(4 * fs::file_size(*exe), kMaxPackageSize));
    // An explicit setting wins over any measurement and is used as it is, without the factor of
    // four.
    settings.max_package_size = 1234;
    EXPECT_EQ(unsigned_package_bound(settings), 1234u);
}

// A second download of the version under way waits for the first and shares its progress and
// its package.
TEST_F(UpdateDownload, TwoDownloadsOfOneVersionAtOnceMakeOneFetch) {
    server.publish(key, "0.9.0", package);
    // mid_body tells the test that the first download has reached the package reply, and go_on
    // lets the server continue. Together they hold the first download open while the second one
    // joins.
    std::promise<void> mid_body;
    std::promise<void> go_on;
    // Shared because the hook that captures it must be copyable, which a plain future is not.
    auto go_on_signal = go_on.get_future().share();
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream",
                             .pieces = {package.substr(0, 5000), package.substr(5000)},
                             .before_piece = [&, go_on_signal](std::size_t) {
                                 mid_body.set_value();
                                 go_on_signal.wait_for(std::chrono::seconds(20));
                             }});
    // Starts as an error, so a thread that never stored its result shows up as a failure.
    Result<utils::OrderedJson> first = fail("not run");
    Result<utils::OrderedJson> second = fail("not run");
    EventLog second_events;
    std::thread leader([&] { first = download(); });
    // The second download starts only after this point, which makes the first one the one that
    // fetches.
    ASSERT_EQ(mid_body.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::thread joiner([&] { second = download_latest_update(state, {}, second_events.sender()); });
    // Polls for up to about 20 seconds until the second download is waiting. Released too early,
    // the first could finish before that, and the second would find the package ready and send no
    // events.
    for (int i = 0; i < 20'000 && state.downloads_waiting("0.9.0") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state.downloads_waiting("0.9.0"), 1u);
    go_on.set_value();
    // Both threads must be joined before their results are read, since they write to this
    // function's locals.
    leader.join();
    joiner.join();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(server.package_requests(), 1u);
    // The joined channel hears the progress too: what came before it joined, summed up, then
    // the rest.
    const auto heard = second_events.events();
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard.front(), R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(heard.back(), R"({"event":"Finished"})");
    std::uint64_t received = 0;
    // Catch-up and later progress must add up to the whole body. If it joins after the first
    // piece, that is 5000 bytes at once and then 5003.
    for (std::size_t i = 1; i + 1 < heard.size(); ++i)
        received += utils::Json::parse(heard[i])["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(contents(*state.take()->file), package);
}

// The waiting package is reused, so the call succeeds in silence. A caller has to take the
// returned value as the sign of success, not a Finished event.
TEST_F(UpdateDownload, TheSameVersionAgainMakesNoPackageRequestAndNoEvents) {
    server.publish(key, "0.9.0", package);
    ASSERT_TRUE(download().has_value());
    ASSERT_EQ(server.package_requests(), 1u);

    EventLog second;
    const auto again = download_latest_update(state, {}, second.sender());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["version"], "0.9.0");
    EXPECT_EQ(server.package_requests(), 1u);
    EXPECT_TRUE(second.events().empty());
    EXPECT_EQ(contents(*state.take()->file), package);
}

// The offered 0.8.10 counts as no update, which is a success holding JSON null and not an error.
// The package of 0.8.11 that was waiting is dropped all the same.
TEST_F(UpdateDownload, NoUpdateEmptiesTheSlot) {
    state.put({"0.8.11", package_file("old"), UpdateRecord{}});
    server.publish(key, "0.8.10", package);
    const auto got = download();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_null());
    EXPECT_FALSE(state.pending_version().has_value());
}

// The slot is emptied only after the check has succeeded. A failed check therefore keeps the older
// package, while a failed download has already lost it.
TEST_F(UpdateDownload, AFailedCheckLeavesThePendingPackageAlone) {
    state.put({"0.8.11", package_file("old"), UpdateRecord{}});
    server.set_manifest(R"({"version":"0.9.0","platforms":{}})");
    testing::LogCapture logs;
    EXPECT_EQ(rejection(download()), "UPDATE_PLATFORM_PACKAGE_NOT_READY");
    EXPECT_TRUE(
        logs.has_message("[App:Update] Failed to check for updates before download "
                         "error_code=UPDATE_PLATFORM_PACKAGE_NOT_READY"));
    EXPECT_EQ(state.pending_version(), "0.8.11");
    EXPECT_TRUE(channel.events().empty());
}

// The callback throws on every event, and the download has to absorb that: progress display is
// optional, the package is not.
TEST_F(UpdateDownload, AChannelThatFailsDoesNotStopTheDownload) {
    server.publish(key, "0.9.0", package);
    const auto got = download_latest_update(
        state, {}, [](const utils::OrderedJson&) { throw std::runtime_error("page gone"); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(state.pending_version(), "0.9.0");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::updater
