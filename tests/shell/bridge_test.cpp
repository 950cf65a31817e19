/*
 * Drives the bridge between a page and the back end, with fakes for the main loop, page, window
 * and dialog. A test sends a JSON message; the bridge checks access, runs the operation or passes
 * the command to the invoker, and its answer ends up in the recording page, where tests find
 * replies by id and other messages by kind. Work posted to the loop waits until the test thread
 * runs it, so tests with worker threads join them first and then drain the loop.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "support/log_capture.h"

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

using utils::Json;

// A queue drained by hand in place of a real main loop. Any thread may post, but the work runs in
// posting order on the thread that calls run().
class ManualLoop final : public MainLoop {
  public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mu_);
        work_.push_back(std::move(work));
    }
    void run() {
        for (;;) {
            std::function<void()> w;
            {
                std::lock_guard lock(mu_);
                if (work_.empty())
                    return;
                // Taken out under the lock but called after its release, because the work may
                // itself post and would otherwise lock the same mutex twice. Work posted that way
                // is still picked up by this run, which ends only on an empty queue.
                w = std::move(work_.front());
                work_.pop_front();
            }
            w();
        }
    }

  private:
    std::mutex mu_;
    std::deque<std::function<void()>> work_;
};

class RecordingPage final : public PageSink {
  public:
    // Unpacks the batch so that tests need not care how many messages travel together. The list
    // has no lock, so a delivery must not overlap with a test reading it.
    void deliver(std::string batch_json) override {
        auto batch = Json::parse(batch_json);
        for (auto& m : batch)
            messages.push_back(m);
    }
    std::vector<Json> messages;
};

// Operations that succeed leave their name in `calls`; the two queries leave nothing there.
// Maximizing or toggling does not alter `maximized`, which stays as the test set it.
class FakeWindow final : public WindowOps {
  public:
    Result<void> minimize() override { return note("minimize"); }
    Result<void> maximize() override { return note("maximize"); }
    Result<void> unmaximize() override { return note("unmaximize"); }
    bool is_maximized() override { return maximized; }
    Result<void> toggle_maximize() override { return note("toggle"); }
    Result<void> request_close() override { return note("close"); }
    std::string theme() override { return "dark"; }
    // Fails every time, so a test can follow an operation's error text into the reply.
    Result<void> start_dragging() override { return fail("no pointer press to drag from"); }
    Result<void> note(std::string what) {
        calls.push_back(std::move(what));
        return {};
    }
    std::vector<std::string> calls;
    bool maximized = true;
};

class FakeDialog final : public DialogOps {
  public:
    void open(const OpenDialogOptions& options,
              std::function<void(Result<std::vector<std::filesystem::path>>)> done) override {
        seen = options;
        // Answers before open() returns, so a dialog test needs no extra step between the request
        // and its result.
        done(answer);
    }
    OpenDialogOptions seen;
    Result<std::vector<std::filesystem::path>> answer = std::vector<std::filesystem::path>{};
};

class BridgeTest : public ::testing::Test {
  protected:
    // The scope starts with no patterns, so whatever it admits later was added during the test.
    BridgeTest()
        : scope_({}, PathVariables{}),
          bridge_(application_access_list(), "main",
                  BridgeHooks{&loop_, &page_, &window_, &dialog_, &scope_, [this] { ++restarts_; },
                              "0.8.10"}) {}

    // Drains the loop before returning, so a reply made on this thread can be checked at once. One
    // made by a worker may need a join and another run.
    void send(const std::string& text, bool local = true) {
        bridge_.handle_message(text, local);
        loop_.run();
    }
    void invoke(int id, std::string_view cmd, Json args = Json::object()) {
        send(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    }
    // The reply with this id, or null.
    Json reply(int id) const {
        for (const auto& m : page_.messages) {
            if (m["kind"] == "reply" && m["id"] == id)
                return m;
        }
        // A JSON null marks a missing reply; a reply that was found is an object even when its
        // value is null.
        return nullptr;
    }
    std::vector<Json> of_kind(const char* kind) const {
        std::vector<Json> out;
        for (const auto& m : page_.messages) {
            if (m["kind"] == kind)
                out.push_back(m);
        }
        return out;
    }

    // The bridge's hooks point at these members, so they must stay declared before it: members are
    // built in declaration order and destroyed in reverse.
    ManualLoop loop_;
    RecordingPage page_;
    FakeWindow window_;
    FakeDialog dialog_;
    AssetScope scope_;
    int restarts_ = 0;
    Bridge bridge_;
    testing::LogCapture log_;
};

TEST_F(BridgeTest, MalformedMessagesAreLoggedAndRefused) {
    const char* bad[] = {"",
                         "not json",
                         "[1,2]",
                         R"({"cmd":"greet"})",
                         R"({"id":5})",
                         R"({"id":6,"cmd":7})",
                         R"({"id":7,"cmd":"greet","args":[1]})"};
    for (const char* text : bad)
        send(text);
    EXPECT_TRUE(log_.has_message("[IPC] Refused a malformed message"));
    // Those whose id could be read are answered with a rejection.
    for (int id : {5, 6}) {
        auto r = reply(id);
        ASSERT_FALSE(r.is_null()) << id;
        EXPECT_FALSE(r["ok"].get<bool>());
    }
}

TEST_F(BridgeTest, ChecksAccessBeforeAnythingRuns) {
    int invoked = 0;
    // Returning false tells the bridge that the back end does not serve the command, which turns
    // into the "not found" reply.
    bridge_.set_invoker([&](std::string_view, utils::JsonNode, main::Responder) {
        ++invoked;
        return false;
    });
    invoke(1, "plugin:window|toggle_maximize");
    invoke(2, "Greet");
    send(R"({"id":3,"cmd":"greet","args":{"name":"x"}})", /*local=*/false);
    invoke(4, "create_ai_task_group");     // granted, but the back end does not serve it
    invoke(5, "plugin:window|set_title");  // granted, but this shell has no such operation
    EXPECT_EQ(reply(1)["value"], "Command plugin:window|toggle_maximize not allowed by ACL");
    EXPECT_EQ(reply(2)["value"], "Command Greet not allowed by ACL");
    EXPECT_EQ(reply(3)["value"], "Command greet not allowed by ACL");
    EXPECT_EQ(reply(4)["value"], "Command create_ai_task_group not found");
    EXPECT_EQ(reply(5)["value"], "Command plugin:window|set_title not found");
    // Only call 4 gets this far: calls 1 to 3 fail the access check, and call 5 is answered
    // without asking the invoker.
    EXPECT_EQ(invoked, 1);
    EXPECT_TRUE(window_.calls.empty());
}

TEST_F(BridgeTest, RepliesFromWorkerThreadsReachThePage) {
    std::vector<std::thread> workers;
    bridge_.set_invoker([&](std::string_view name, utils::JsonNode args, main::Responder respond) {
        EXPECT_EQ(name, "greet");
        // The responder is copied into the thread because it is used after the invoker has
        // returned true, which promises an answer later.
        workers.emplace_back([respond, args = std::move(args)] {
            respond(main::Reply::resolve("Hello, " + args.find("name")->as_string() + "!"));
        });
        return true;
    });
    invoke(9, "greet", {{"name", "Ada"}});
    // The loop run inside invoke() may have ended before the worker answered. Joining first makes
    // sure the answer exists, and the next run delivers it.
    for (auto& t : workers)
        t.join();
    loop_.run();
    EXPECT_EQ(reply(9), Json::parse(R"({"kind":"reply","id":9,"ok":true,"value":"Hello, Ada!"})"));
}

TEST_F(BridgeTest, EventsReachThePageOnlyWhileListenedToAndInOrder) {
    bridge_.events().emit("ai-subtask:progress", R"({"n":-1})");  // nobody listens yet
    // The handler number comes back as the reply's value and later serves as the eventId that ends
    // the listening.
    invoke(1, "plugin:event|listen", {{"event", "ai-subtask:progress"}, {"handler", 41}});
    EXPECT_EQ(reply(1)["value"], 41);

    constexpr int kCount = 500;
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            bridge_.events().emit("ai-subtask:progress", Json{{"n", i}}.dump());
            bridge_.events().emit("log:message", "{}");  // not listened to: dropped
        }
    });
    // Joined before the next emit, so the text payload must arrive after n = 499.
    worker.join();
    bridge_.events().emit("ai-subtask:progress", "not json");  // carried as a string
    loop_.run();

    auto events = of_kind("event");
    // 500 numbered events plus the text one make 501. The early event with n = -1 would add one
    // more and shift every index below.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount + 1));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(events[i]["event"], "ai-subtask:progress");
        ASSERT_EQ(events[i]["payload"]["n"], i);
    }
    EXPECT_EQ(events.back()["payload"], "not json");

    invoke(2, "plugin:event|unlisten", {{"event", "ai-subtask:progress"}, {"eventId", 41}});
    // Cleared so that the check below sees only what arrives after the unlisten.
    page_.messages.clear();
    bridge_.events().emit("ai-subtask:progress", "{}");
    loop_.run();
    EXPECT_TRUE(of_kind("event").empty());
    EXPECT_TRUE(bridge_.listened_events().empty());
}

TEST_F(BridgeTest, ChannelsDeliverInOrderUntilThePageIsReplaced) {
    // The opener takes the id the page knows the channel by, and every message sent through it
    // carries that id.
    auto channel = bridge_.channel_opener()(3);
    ASSERT_TRUE(channel);
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(channel->send({{"chunk", i}}));
    });
    worker.join();
    loop_.run();
    auto messages = of_kind("channel");
    ASSERT_EQ(messages.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(messages[i]["id"], 3);
        EXPECT_EQ(messages[i]["message"]["chunk"], i);
    }

    bridge_.page_reset();
    // The false result lets a producer that still holds the channel learn that its page is gone.
    EXPECT_FALSE(channel->send({{"chunk", 100}}));
}

TEST_F(BridgeTest, AnswersForAReplacedPageAreDropped) {
    main::Responder held;
    bridge_.set_invoker([&](std::string_view, utils::JsonNode, main::Responder respond) {
        // Keeps the responder past the call, so the answer can be given after the page was
        // replaced. It belongs to a call of the old page and must not show up as a reply.
        held = std::move(respond);
        return true;
    });
    invoke(5, "greet", {{"name", "x"}});
    bridge_.page_reset();
    held(main::Reply::resolve("late"));
    loop_.run();
    EXPECT_TRUE(reply(5).is_null());
}

TEST_F(BridgeTest, WindowOperationsGoToTheWindow) {
    invoke(1, "plugin:window|is_maximized", {{"label", "main"}});
    invoke(2, "plugin:window|close", {{"label", "main"}});
    invoke(3, "plugin:window|theme");
    invoke(4, "plugin:window|start_dragging");
    invoke(5, "plugin:app|version");
    invoke(6, "plugin:window|internal_toggle_maximize");
    EXPECT_EQ(reply(1)["value"], true);
    EXPECT_EQ(reply(2)["ok"], true);
    EXPECT_EQ(reply(3)["value"], "dark");
    EXPECT_EQ(reply(4)["ok"], false);
    EXPECT_EQ(reply(4)["value"], "no pointer press to drag from");
    EXPECT_EQ(reply(5)["value"], "0.8.10");
    // Only the close and the toggle are recorded: the queries, the failed drag and the version
    // request leave no entry.
    EXPECT_EQ(window_.calls, (std::vector<std::string>{"close", "toggle"}));
}

TEST_F(BridgeTest, PickedFilesJoinTheAssetScope) {
    // The shape of the reply follows the request: an array with "multiple", a bare string for the
    // single folder, and null for an empty answer, which stands for a cancelled dialog.
    dialog_.answer = std::vector<std::filesystem::path>{"/media/a.mp4", "/media/b.mp4"};
    invoke(1, "plugin:dialog|open",
           {{"options",
             {{"multiple", true},
              {"filters", {{{"name", "Video"}, {"extensions", {"mp4", "mkv"}}}}},
              {"defaultPath", "/media"}}}});
    EXPECT_EQ(reply(1)["value"], Json::parse(R"(["/media/a.mp4","/media/b.mp4"])"));
    EXPECT_TRUE(dialog_.seen.multiple);
    ASSERT_EQ(dialog_.seen.filters.size(), 1u);
    EXPECT_EQ(dialog_.seen.filters[0].extensions, (std::vector<std::string>{"mp4", "mkv"}));
    EXPECT_TRUE(scope_.allows("/media/a.mp4"));
    // Same folder as the picked files, but not picked itself.
    EXPECT_FALSE(scope_.allows("/media/c.mp4"));

    dialog_.answer = std::vector<std::filesystem::path>{"/media/folder"};
    invoke(2, "plugin:dialog|open", {{"options", {{"directory", true}}}});
    EXPECT_EQ(reply(2)["value"], "/media/folder");
    EXPECT_TRUE(scope_.allows("/media/folder/sub/x.mkv"));

    dialog_.answer = std::vector<std::filesystem::path>{};  // cancelled
    invoke(3, "plugin:dialog|open", {{"options", Json::object()}});
    EXPECT_TRUE(reply(3)["value"].is_null());

    // A wrongly typed option is rejected rather than read as true.
    invoke(4, "plugin:dialog|open", {{"options", {{"multiple", "yes"}}}});
    EXPECT_EQ(reply(4)["ok"], false);
}

TEST_F(BridgeTest, RestartAnswersFirst) {
    invoke(1, "plugin:process|restart");
    // The hook only counts here, so the process lives on and the reply can still be checked.
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(reply(1)["ok"], true);
}

TEST_F(BridgeTest, ListenNeedsAnEventNameAndAHandler) {
    invoke(1, "plugin:event|listen", {{"event", ""}, {"handler", 1}});
    invoke(2, "plugin:event|listen", {{"event", "x"}});
    EXPECT_EQ(reply(1)["ok"], false);
    EXPECT_EQ(reply(2)["ok"], false);
    // A refused listen must leave no entry behind, neither for the empty name nor for "x" without
    // a handler.
    EXPECT_TRUE(bridge_.listened_events().empty());
}

}  // namespace
}  // namespace tarnwick::shell
