#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/updater/update_commands.h"
#include "commands/updater/updater_fixture.h"
#include "support/log_capture.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

using testing::FakeReply;

// What the interface's channel received, in order.
class EventLog {
  public:
    DownloadEventSender sender() {
        return [this](const utils::OrderedJson& m) {
            std::lock_guard lock(mu_);
            events_.push_back(utils::dump_json(m));
        };
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    // The variant names only.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const std::string& e : events())
            out.push_back(utils::Json::parse(e)["event"].get<std::string>());
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

class UpdateDownload : public UpdaterTest {
  protected:
    const std::string package = std::string(10'000, 'p') + "end";
    EventLog channel;

    Result<utils::OrderedJson> download(std::optional<std::uint64_t> timeout_ms = 15000) {
        return download_latest_update(state, {.timeout_ms = timeout_ms}, channel.sender());
    }
};

TEST_F(UpdateDownload, SendsStartedProgressFinishedAndKeepsTheVerifiedPackage) {
    server.publish(key, "0.9.0", package, "notes");
    const auto got = download();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(utils::dump_json(*got), R"({"version":"0.9.0","body":"notes","date":null})");

    const auto events = channel.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":10003}})");
    EXPECT_EQ(events.back(), R"({"event":"Finished"})");
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto e = utils::Json::parse(events[i]);
        ASSERT_EQ(e["event"], "Progress") << events[i];
        received += e["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, package.size());

    auto pending = state.take();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->version, "0.9.0");
    EXPECT_EQ(pending->bytes, package);
}

TEST_F(UpdateDownload, APackageWithoutDeclaredLengthStartsWithNull) {
    server.publish(key, "0.9.0", "abcdef");
    server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz",
                   FakeReply{.content_type = "application/octet-stream", .pieces = {"abc", "def"}});
    ASSERT_TRUE(download().has_value());
    const auto events = channel.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":null}})");
    EXPECT_EQ(state.pending_version(), "0.9.0");
}

TEST_F(UpdateDownload, AnEmptySignedPackageGivesOnlyFinished) {
    server.publish(key, "0.9.0", "");
    ASSERT_TRUE(download().has_value());
    EXPECT_EQ(channel.kinds(), std::vector<std::string>{"Finished"});
    EXPECT_EQ(state.pending_version(), "0.9.0");
}

TEST_F(UpdateDownload, AnOldSignedReleaseUnderANewerManifestVersionIsNotKept) {
    const std::string url = server.put_package("old.tar.gz", package);
    server.set_manifest(testing::manifest_json(
        {.version = "99.0.0",
         .url = url,
         .signature = key.sign(package, false, testing::signed_comment_for_version("0.8.9"))}));
    EXPECT_EQ(rejection(download()), "UPDATE_DOWNLOAD_FAILED");
    EXPECT_FALSE(state.pending_version().has_value());
}

TEST_F(UpdateDownload, ABadSignatureFailsAfterFinishedAndKeepsNothing) {
    const testing::MinisignTestKey stranger;
    server.publish(stranger, "0.9.0", package);
    testing::LogCapture logs;
    EXPECT_EQ(rejection(download()), "UPDATE_DOWNLOAD_FAILED");
    const auto kinds = channel.kinds();
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "Started");
    EXPECT_EQ(kinds.back(), "Finished");
    EXPECT_FALSE(state.pending_version().has_value());
    EXPECT_TRUE(logs.has_message("[App:Update] Failed to download update"));
    EXPECT_FALSE(logs.any_line_contains("signature"));
}

TEST_F(UpdateDownload, ATransferThatBreaksOrOverrunsTheLimitFailsWithoutFinished) {
    struct Case {
        const char* what;
        FakeReply reply;
        std::uint64_t timeout_ms;
    };
    const Case cases[] = {
        {"an error status", FakeReply::text(500, "boom"), 15000},
        {"a dropped connection",
         FakeReply{.content_type = "application/octet-stream", .body = package, .drop_after = 100},
         15000},
        {"slower than the limit",
         FakeReply{.content_type = "application/octet-stream",
                   .pieces = {"aaaa", "bbbb", "cccc"},
                   .gap = std::chrono::milliseconds(400)},
         300},
    };
    for (const Case& c : cases) {
        state.put({"0.8.11", "old", UpdateRecord{}});
        server.publish(key, "0.9.0", package);
        server.enqueue("GET", "/packages/tarnwick-0.9.0.tar.gz", c.reply);
        EventLog events;
        EXPECT_EQ(
            rejection(download_latest_update(state, {.timeout_ms = c.timeout_ms}, events.sender())),
            "UPDATE_DOWNLOAD_FAILED")
            << c.what;
        const auto kinds = events.kinds();
        EXPECT_TRUE(kinds.empty() || kinds.back() != "Finished") << c.what;
        // The older package was dropped before the download started.
        EXPECT_FALSE(state.pending_version().has_value()) << c.what;
    }
}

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
    EXPECT_EQ(state.take()->bytes, package);
}

TEST_F(UpdateDownload, NoUpdateEmptiesTheSlot) {
    state.put({"0.8.11", "old", UpdateRecord{}});
    server.publish(key, "0.8.10", package);
    const auto got = download();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->is_null());
    EXPECT_FALSE(state.pending_version().has_value());
}

TEST_F(UpdateDownload, AFailedCheckLeavesThePendingPackageAlone) {
    state.put({"0.8.11", "old", UpdateRecord{}});
    server.set_manifest(R"({"version":"0.9.0","platforms":{}})");
    testing::LogCapture logs;
    EXPECT_EQ(rejection(download()), "UPDATE_PLATFORM_PACKAGE_NOT_READY");
    EXPECT_TRUE(
        logs.has_message("[App:Update] Failed to check for updates before download "
                         "error_code=UPDATE_PLATFORM_PACKAGE_NOT_READY"));
    EXPECT_EQ(state.pending_version(), "0.8.11");
    EXPECT_TRUE(channel.events().empty());
}

TEST_F(UpdateDownload, AChannelThatFailsDoesNotStopTheDownload) {
    server.publish(key, "0.9.0", package);
    const auto got = download_latest_update(
        state, {}, [](const utils::OrderedJson&) { throw std::runtime_error("page gone"); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(state.pending_version(), "0.9.0");
}

}  // namespace
}  // namespace tarnwick::commands::updater
