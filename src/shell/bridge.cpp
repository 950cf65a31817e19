/*
 * Carries JSON messages between a page and the back end. An incoming message is parsed, checked
 * against the access list, then run here or passed to the invoker; its reply shares one queue with
 * events and channel messages. At most one flush is pending on the main loop, and it delivers
 * whatever has gathered. Output is tied to a page generation, so text meant for a replaced page is
 * dropped. mu_ guards the queue and the listener tables and is not recursive, so code holding it
 * must not call post, reply or emit.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "logger/log.h"
#include "main/dispatch_protocol.h"

namespace tarnwick::shell {

namespace {

constexpr std::string_view kTarget = logger::targets::kApp;

// A payload that is not JSON travels as a JSON string, so one bad event cannot spoil a batch.
std::string payload_text(std::string payload_json) {
    // The text is pasted unescaped into the event envelope, so it has to be valid JSON by itself.
    // {"a":1} passes unchanged, the bare word done becomes "done" with its quotes, and an empty
    // payload becomes an empty JSON string.
    if (!payload_json.empty() && utils::Json::accept(payload_json))
        return payload_json;
    return utils::dump_json(utils::Json(std::move(payload_json)));
}

// Escapes as well as quotes, so a name containing a quote or backslash cannot break the envelope
// around it.
std::string quoted(std::string_view s) {
    return utils::dump_json(utils::Json(std::string(s)));
}

}  // namespace

Result<OpenDialogOptions> read_open_dialog_options(const utils::Json& args) {
    OpenDialogOptions o;
    if (!args.is_object())
        return fail("dialog options must be an object");
    // The page sends {"options": {...}}; a bare options object is taken as well.
    const utils::Json& opts = args.contains("options") ? args.at("options") : args;
    // Null options mean the defaults: a single file and no filters. Null args, by contrast, have
    // already failed above.
    if (opts.is_null())
        return o;
    if (!opts.is_object())
        return fail("dialog options must be an object");
    // A missing or null key leaves the default in `out`; a value of the wrong type fails instead
    // of being ignored.
    auto flag = [&](const char* key, bool& out) -> Result<void> {
        auto it = opts.find(key);
        if (it == opts.end() || it->is_null())
            return {};
        if (!it->is_boolean())
            return fail(fmt::format("`{}` must be a boolean", key));
        out = it->get<bool>();
        return {};
    };
    auto text = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
        auto it = opts.find(key);
        if (it == opts.end() || it->is_null())
            return {};
        if (!it->is_string())
            return fail(fmt::format("`{}` must be a string", key));
        out = it->get<std::string>();
        return {};
    };
    if (auto r = flag("multiple", o.multiple); !r)
        return std::unexpected(r.error());
    if (auto r = flag("directory", o.directory); !r)
        return std::unexpected(r.error());
    if (auto r = text("defaultPath", o.default_path); !r)
        return std::unexpected(r.error());
    if (auto r = text("title", o.title); !r)
        return std::unexpected(r.error());
    if (auto it = opts.find("filters"); it != opts.end() && !it->is_null()) {
        if (!it->is_array())
            return fail("`filters` must be a list");
        for (const auto& f : *it) {
            // The tests run left to right, so a key is looked up only once f is known to be an
            // object, and its type is read only once it is present.
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                !f.contains("extensions") || !f["extensions"].is_array()) {
                return fail("a filter needs a `name` and a list of `extensions`");
            }
            DialogFilter filter{f["name"].get<std::string>(), {}};
            for (const auto& e : f["extensions"]) {
                if (!e.is_string())
                    return fail("filter extensions must be strings");
                filter.extensions.push_back(e.get<std::string>());
            }
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

// Lets back-end code hold a plain EventSink without knowing the bridge. The bridge owns this
// object, so the reference is valid for as long as the sink is.
class Bridge::Events final : public core::EventSink {
  public:
    explicit Events(Bridge& bridge) : bridge_(bridge) {}
    void emit(std::string_view event, std::string payload_json) override {
        bridge_.emit(event, std::move(payload_json));
    }

  private:
    Bridge& bridge_;
};

// A channel bound to the page that was current when it was opened. Its holder may keep it longer
// than the bridge lives, so the raw pointer comes with a shared flag.
class Bridge::PageChannel final : public main::Channel {
  public:
    PageChannel(Bridge* bridge, std::shared_ptr<std::atomic<bool>> alive, std::uint64_t id,
                std::uint64_t generation)
        : bridge_(bridge), alive_(std::move(alive)), id_(id), generation_(generation) {}

    bool send(const utils::OrderedJson& message) override {
        // The flag is read first because bridge_ must not be touched once it is false. A false
        // result tells the sender that its page is gone; true means only that the message went to
        // post, which compares the generation again under the lock.
        if (!alive_->load() || bridge_->generation_.load() != generation_)
            return false;
        bridge_->post(generation_, fmt::format(R"({{"kind":"channel","id":{},"message":{}}})", id_,
                                               utils::dump_json(message)));
        return true;
    }

  private:
    Bridge* bridge_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

Bridge::Bridge(const AccessList& access, std::string window_label, BridgeHooks hooks)
    : access_(access),
      label_(std::move(window_label)),
      hooks_(std::move(hooks)),
      events_(std::make_unique<Events>(*this)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

Bridge::~Bridge() {
    // Channels and posted lambdas hold their own share of the flag, so they can still read it
    // after the bridge is gone.
    alive_->store(false);
}

core::EventSink& Bridge::events() {
    return *events_;
}

main::ChannelOpener Bridge::channel_opener() {
    return [this, alive = alive_](std::uint64_t id) -> std::shared_ptr<main::Channel> {
        if (!alive->load())
            return nullptr;
        // The generation is read when a channel is opened, not when the opener is made, so one
        // opener serves successive pages.
        return std::make_shared<PageChannel>(this, alive, id, generation_.load());
    };
}

void Bridge::emit(std::string_view event, std::string payload_json) {
    // No logging on this path: the log pipeline itself emits "log:message" through here.
    std::uint64_t gen;
    {
        std::lock_guard lock(mu_);
        // Leaving here also saves the JSON check and the formatting below. The generation is read
        // under the same lock as the table, so it belongs to the page that is listening; if that
        // page is replaced before post runs, post drops the text.
        if (!listen_counts_.contains(event))
            return;
        gen = generation_.load();
    }
    post(gen, fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", quoted(event),
                          payload_text(std::move(payload_json))));
}

std::vector<std::string> Bridge::listened_events() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, count] : listen_counts_)
        out.push_back(name);
    return out;
}

void Bridge::page_reset() {
    std::lock_guard lock(mu_);
    // Raised under mu_, which post holds while it compares, so no text for the old page can enter
    // the queue after it is cleared. flush_scheduled_ keeps its value: a flush already posted
    // still runs and takes what the new page has queued by then.
    generation_.fetch_add(1);
    queue_.clear();
    listeners_.clear();
    listen_counts_.clear();
}

void Bridge::post(std::uint64_t generation, std::string message_json) {
    std::lock_guard lock(mu_);
    if (generation != generation_.load())
        return;
    queue_.push_back(std::move(message_json));
    // A flush already on its way takes this message too. Without a loop, messages stay in the
    // queue.
    if (flush_scheduled_ || hooks_.loop == nullptr)
        return;
    flush_scheduled_ = true;
    // The loop must run this work later and not inside its post(): mu_ is held here, and flush
    // locks it.
    hooks_.loop->post([this, alive = alive_] {
        if (alive->load())
            flush();
    });
}

void Bridge::flush() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(mu_);
        // The queue is emptied and the flag cleared under one lock, so a message is either in this
        // batch or schedules the next flush. Delivery happens after the lock is released, so the
        // page's sink may cause new posts.
        batch.swap(queue_);
        flush_scheduled_ = false;
    }
    // Without a page sink the batch taken above is discarded.
    if (batch.empty() || hooks_.page == nullptr)
        return;
    std::string text = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0)
            text.push_back(',');
        text += batch[i];
    }
    text.push_back(']');
    hooks_.page->deliver(std::move(text));
}

// The generation is that of the page that asked, so a late reply cannot reach a newer page that
// happens to use the same id.
void Bridge::reply(std::uint64_t generation, const utils::Json& id, const main::Reply& r) {
    post(generation, fmt::format(R"({{"kind":"reply","id":{},"ok":{},"value":{}}})",
                                 utils::dump_json(id), r.ok ? "true" : "false", r.json_text()));
}

void Bridge::handle_message(std::string_view text, bool local_origin) {
    // Taken before any work starts, so that replies made later still belong to the page that sent
    // this message.
    const std::uint64_t gen = generation_.load();
    auto inv = main::parse_invocation_line(text);
    if (!inv) {
        logger::warn(kTarget, "[IPC] Refused a malformed message",
                     {{"error", inv.error().message}});
        // Without an id the page could not match an answer to its call, so the log entry is all
        // that remains.
        if (!inv.error().id.is_null()) {
            reply(gen, inv.error().id,
                  main::Reply::reject_text("invalid message: " + inv.error().message));
        }
        return;
    }
    const std::string& cmd = inv->cmd;
    const AccessRequest request{cmd, label_, local_origin};
    if (!access_.allows(request)) {
        // A command that is granted but has no handler is answered as not found, without a log
        // entry; one that is not granted is logged and answered as not allowed.
        if (granted_without_handler(request)) {
            reply(gen, inv->id, main::Reply::reject_text(command_not_found_text(cmd)));
            return;
        }
        logger::warn(kTarget, "[IPC] Refused a command", {{"command", cmd}, {"window", label_}});
        reply(gen, inv->id, main::Reply::reject_text(command_not_allowed_text(cmd)));
        return;
    }
    if (cmd.starts_with("plugin:")) {
        // False means that nothing was answered, so the reply is sent here. True means the answer
        // was queued or will follow from the dialog's callback.
        if (!run_shell_operation(cmd, inv->id, utils::Json(inv->args.to_ordered_json()))) {
            reply(gen, inv->id, main::Reply::reject_text(command_not_found_text(cmd)));
        }
        return;
    }
    if (!invoker_) {
        reply(gen, inv->id, main::Reply::reject_text(command_not_found_text(cmd)));
        return;
    }
    auto alive = alive_;
    // Only args is moved out of inv, so cmd, a reference into it, stays valid. The id is copied
    // into the responder, which may run after this function has returned.
    const bool known =
        invoker_(cmd, std::move(inv->args), [this, alive, gen, id = inv->id](main::Reply r) {
            if (alive->load())
                reply(gen, id, r);
        });
    // An invoker that returns false has not called the responder, so this is the only reply.
    if (!known)
        reply(gen, inv->id, main::Reply::reject_text(command_not_found_text(cmd)));
}

bool Bridge::run_shell_operation(std::string_view cmd, const utils::Json& id,
                                 const utils::Json& args) {
    const std::uint64_t gen = generation_.load();
    auto answer = [&](main::Reply r) { reply(gen, id, r); };
    // An operation without a result answers null on success and the error text on failure.
    auto done = [&](Result<void> r) {
        answer(r ? main::Reply::resolve(nullptr) : main::Reply::reject_text(r.error().text()));
    };
    auto bad_args = [&](std::string_view key, std::string_view why) {
        answer(main::Reply::reject_text(
            fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why)));
    };

    if (cmd == ops::kEventListen || cmd == ops::kEventUnlisten) {
        const bool listen = cmd == ops::kEventListen;
        const char* id_key = listen ? "handler" : "eventId";
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
            args["event"].get<std::string>().empty()) {
            bad_args("event", "expected a non-empty string");
            return true;
        }
        // Negative numbers, fractions and numeric strings are refused along with a missing id.
        if (!args.contains(id_key) || !args[id_key].is_number_unsigned()) {
            bad_args(id_key, "expected a listener id");
            return true;
        }
        const auto event = args["event"].get<std::string>();
        const auto handler = args[id_key].get<std::uint64_t>();
        {
            std::lock_guard lock(mu_);
            if (listen) {
                // An id that is already registered keeps its first event name and is not counted
                // again, so the counts stay equal to the entries in listeners_.
                auto [it, inserted] = listeners_.emplace(handler, event);
                if (inserted)
                    ++listen_counts_[event];
            } else if (auto it = listeners_.find(handler); it != listeners_.end()) {
                // The stored name is used, not the one in the request. With handlers 5 and 9 on
                // one event the count is 2; removing 5 leaves 1, and removing 9 erases the name,
                // so emit stops sending it. An unknown id changes nothing.
                if (--listen_counts_[it->second] <= 0)
                    listen_counts_.erase(it->second);
                listeners_.erase(it);
            }
        }
        // Sent after the lock's scope has closed, because the reply goes through post, which takes
        // mu_.
        answer(main::Reply::resolve(listen ? utils::OrderedJson(handler)
                                           : utils::OrderedJson(nullptr)));
        return true;
    }
    if (cmd == ops::kAppVersion) {
        answer(main::Reply::resolve(hooks_.app_version));
        return true;
    }
    if (cmd == ops::kProcessRestart) {
        if (!hooks_.restart)
            return false;
        // Queued before the hook runs, so the answer does not depend on restart() returning.
        answer(main::Reply::resolve(nullptr));
        hooks_.restart();
        return true;
    }
    if (cmd == ops::kDialogOpen) {
        if (hooks_.dialog == nullptr)
            return false;
        auto options = read_open_dialog_options(args);
        if (!options) {
            bad_args("options", options.error().text());
            return true;
        }
        auto alive = alive_;
        // Copied out because `options` is local and may be gone by the time the callback runs.
        const bool multiple = options->multiple;
        const bool directory = options->directory;
        hooks_.dialog->open(*options, [this, alive, gen, id, multiple, directory](
                                          Result<std::vector<std::filesystem::path>> picked) {
            if (!alive->load())
                return;
            if (!picked) {
                reply(gen, id, main::Reply::reject_text(picked.error().text()));
                return;
            }
            utils::OrderedJson value = nullptr;
            if (!picked->empty()) {
                // What the user picked may be shown by the page through the asset scheme.
                if (hooks_.scope != nullptr) {
                    // The scope grows before the reply is queued, so the page can request a picked
                    // file as soon as it learns the path.
                    for (const auto& p : *picked) {
                        directory ? hooks_.scope->allow_directory(p) : hooks_.scope->allow_file(p);
                    }
                }
                // The shape follows the request, not the number picked: one file gives
                // ["/a/x.ttf"] with `multiple` and "/a/x.ttf" without it. A cancelled dialog
                // leaves the value null.
                if (multiple) {
                    value = utils::OrderedJson::array();
                    for (const auto& p : *picked)
                        value.push_back(p.string());
                } else {
                    value = picked->front().string();
                }
            }
            reply(gen, id, main::Reply::resolve(std::move(value)));
        });
        return true;
    }

    // The operations below all need the window; without one, the caller answers that the command
    // was not found.
    if (hooks_.window == nullptr)
        return false;
    WindowOps& w = *hooks_.window;
    if (cmd == ops::kWindowMinimize) {
        done(w.minimize());
    } else if (cmd == ops::kWindowMaximize) {
        done(w.maximize());
    } else if (cmd == ops::kWindowUnmaximize) {
        done(w.unmaximize());
    } else if (cmd == ops::kWindowToggleMaximizeInternal) {
        done(w.toggle_maximize());
    } else if (cmd == ops::kWindowClose) {
        done(w.request_close());
    } else if (cmd == ops::kWindowStartDragging) {
        done(w.start_dragging());
    } else if (cmd == ops::kWindowIsMaximized) {
        answer(main::Reply::resolve(w.is_maximized()));
    } else if (cmd == ops::kWindowTheme) {
        answer(main::Reply::resolve(w.theme()));
    } else {
        // Reached by a name that matches no operation, before any reply has been queued.
        return false;
    }
    return true;
}

}  // namespace tarnwick::shell
