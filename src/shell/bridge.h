#pragma once

// The IPC bridge between the page and the back end, free of any toolkit so that it can be
// driven in tests.
//
// Inbound, on the main thread: one text message per invocation, the JSON object
//   {"id": <number>, "cmd": "<name>", "args": {...}}
// Every invocation passes the access check before anything runs; then it is either one of the
// shell's own operations or handed to the command dispatcher.
//
// Outbound, from any thread: replies, events and channel messages go into one queue, in the order
// they were produced, and reach the page in batches on the main thread as a JSON array passed to
// the page's receiver as an argument (never as script text):
//   {"kind":"reply","id":7,"ok":true,"value":...}
//   {"kind":"event","event":"ai-subtask:progress","payload":{...}}
//   {"kind":"channel","id":3,"message":{...}}
// Events reach the page only while it listens to their name, so records such as "log:message"
// cost nothing when nobody listens.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "main/dispatch.h"
#include "shell/access_list.h"
#include "shell/asset_scope.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::shell {

// Runs work on the main thread. `post` is callable from any thread.
class MainLoop {
  public:
    virtual ~MainLoop() = default;
    virtual void post(std::function<void()> work) = 0;
};

// Hands one batch (a JSON array text) to the page. Main thread only.
class PageSink {
  public:
    virtual ~PageSink() = default;
    virtual void deliver(std::string batch_json) = 0;
};

// The window operations the page may ask for. Main thread only.
class WindowOps {
  public:
    virtual ~WindowOps() = default;
    virtual Result<void> minimize() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual bool is_maximized() = 0;
    virtual Result<void> toggle_maximize() = 0;
    // Asks the window to close; the window-event hook decides what closing means (hiding).
    virtual Result<void> request_close() = 0;
    // "light" or "dark".
    virtual std::string theme() = 0;
    // Moves the window with the pointer, from the press that started it.
    virtual Result<void> start_dragging() = 0;
};

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    bool multiple = false;
    bool directory = false;
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
    std::optional<std::string> title;
};

// Reads the page's dialog options; unknown keys are ignored.
Result<OpenDialogOptions> read_open_dialog_options(const utils::Json& args);

class DialogOps {
  public:
    virtual ~DialogOps() = default;
    // Shows the open dialog; `done` runs on the main thread with the chosen paths (empty when
    // the user cancelled) or the failure.
    virtual void open(const OpenDialogOptions& options,
                      std::function<void(Result<std::vector<std::filesystem::path>>)> done) = 0;
};

struct BridgeHooks {
    MainLoop* loop = nullptr;
    PageSink* page = nullptr;
    WindowOps* window = nullptr;
    DialogOps* dialog = nullptr;
    AssetScope* scope = nullptr;
    std::function<void()> restart;
    std::string app_version;
};

class Bridge {
  public:
    // `access` and the hooks' objects must outlive the bridge. The dispatcher is attached later
    // (it needs the bridge's event sink and channels).
    Bridge(const AccessList& access, std::string window_label, BridgeHooks hooks);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Hands an application command to the back end: false when the name is not a command (the
    // responder is then not called), else the responder is called once, from any thread.
    using Invoker =
        std::function<bool(std::string_view name, utils::JsonNode args, main::Responder)>;
    // Attached after construction, since the back end needs the bridge's event sink.
    void set_invoker(Invoker invoker) { invoker_ = std::move(invoker); }

    // One message from the page (main thread). `local_origin`: the page is one of ours.
    // A message that cannot be read is logged and refused, and answered when its id is known.
    void handle_message(std::string_view text, bool local_origin);

    // A new document replaced the page: its listeners and channels are gone, and whatever is
    // still queued for the old one is dropped.
    void page_reset();

    // Where back-end events go (any thread).
    core::EventSink& events();
    // Turns a channel id of the current page into a channel (any thread).
    main::ChannelOpener channel_opener();

    // Emits an event of the shell itself (window events).
    void emit(std::string_view event, std::string payload_json);

    // Names the page currently listens to (for tests and diagnostics).
    std::vector<std::string> listened_events() const;

  private:
    class Events;
    class PageChannel;

    void reply(std::uint64_t generation, const utils::Json& id, const main::Reply& reply);
    void post(std::uint64_t generation, std::string message_json);
    void flush();
    bool run_shell_operation(std::string_view cmd, const utils::Json& id, const utils::Json& args);

    const AccessList& access_;
    std::string label_;
    BridgeHooks hooks_;
    Invoker invoker_;
    std::unique_ptr<Events> events_;

    mutable std::mutex mu_;
    std::atomic<std::uint64_t> generation_{1};
    std::vector<std::string> queue_;
    bool flush_scheduled_ = false;
    // handler id -> event name
    std::map<std::uint64_t, std::string> listeners_;
    std::map<std::string, int, std::less<>> listen_counts_;
    // Cleared when the bridge goes, so that work posted to the loop does nothing afterwards.
    std::shared_ptr<std::atomic<bool>> alive_;
};

// The receiver the page defines; the GTK layer calls it with one argument, the batch text.
inline constexpr std::string_view kPageReceiver = "window.__TARNWICK_IPC__.deliver(batch)";

}  // namespace tarnwick::shell
