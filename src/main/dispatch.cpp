/*
 * Runs a named command and turns whatever it returns or throws into one Reply for its responder.
 * Dispatcher::dispatch finds the command in the CommandTable, wraps the responder in a shared
 * ReplyOnce and runs the body through run_guarded, either right there or inside a pool job. The
 * to_reply overloads and the Reply factories settle how each kind of handler result becomes a
 * resolved or rejected JSON value.
 */
#include "main/dispatch.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <stdexcept>

#include "logger/log.h"

namespace tarnwick::main {

namespace {

// A channel nobody listens to: messages are dropped.
class DroppedChannel final : public Channel {
  public:
    bool send(const utils::OrderedJson&) override { return false; }
};

// Holds the responder of one invocation and makes sure it is called exactly once: a second
// answer is ignored, and an invocation dropped without an answer is rejected when the last
// reference goes.
class ReplyOnce {
  public:
    ReplyOnce(std::string name, Responder respond)
        : name_(std::move(name)), respond_(std::move(respond)) {}
    ~ReplyOnce() {
        if (!answered_.load()) {
            answer(Reply::reject_text(fmt::format("command `{}` ended without an answer", name_)));
        }
    }
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;

    void answer(Reply reply) noexcept {
        // The exchange tests and sets the flag in one step, so of two threads answering together
        // just one goes on. It is set before the call, so a responder that throws is not tried
        // again, not even by the destructor.
        if (answered_.exchange(true))
            return;
        try {
            respond_(std::move(reply));
        } catch (const std::exception& e) {
            logger::error(logger::targets::kApp, "[App:Invoke] Failed to deliver a reply",
                          {{"command", name_}, {"error", std::string(e.what())}});
        } catch (...) {
            logger::error(logger::targets::kApp, "[App:Invoke] Failed to deliver a reply",
                          {{"command", name_}});
        }
    }

  private:
    std::string name_;
    Responder respond_;
    std::atomic<bool> answered_{false};
};

// Exceptions are caught here because on the dispatching thread they would leave dispatch, and in a
// job the pool would log them while the responder got just the destructor's generic text.
Reply run_guarded(const Command& cmd, const CommandContext& ctx, const utils::JsonNode& args) {
    try {
        return cmd.run(ctx, args);
    } catch (const std::exception& e) {
        logger::error(logger::targets::kApp, "[App:Invoke] Command failed unexpectedly",
                      {{"command", cmd.name}, {"error", std::string(e.what())}});
        return Reply::reject_text(fmt::format("command `{}` failed: {}", cmd.name, e.what()));
    } catch (...) {
        logger::error(logger::targets::kApp, "[App:Invoke] Command failed unexpectedly",
                      {{"command", cmd.name}});
        return Reply::reject_text(fmt::format("command `{}` failed", cmd.name));
    }
}

}  // namespace

Reply Reply::resolve(utils::OrderedJson v) {
    return Reply{true, std::move(v), std::nullopt};
}
Reply Reply::reject(utils::OrderedJson v) {
    return Reply{false, std::move(v), std::nullopt};
}
Reply Reply::reject_text(std::string text) {
    return Reply{false, utils::OrderedJson(std::move(text)), std::nullopt};
}
Reply Reply::envelope(api_response::ApiResponse response) {
    // With `data_text` the whole envelope is serialized here and `value` stays null, so readers of
    // such a reply must go through json_text().
    if (response.data_text)
        return Reply{true, nullptr, response.to_json_text()};
    return Reply{true, std::move(response).to_json(), std::nullopt};
}

std::string Reply::json_text() const {
    return value_text ? *value_text : utils::dump_json(value);
}

// Does not return null: a missing opener and an opener that finds nothing both end in a
// DroppedChannel, so handlers can send without a check.
std::shared_ptr<Channel> CommandContext::open_channel(std::uint64_t id) const {
    if (channels_) {
        if (auto ch = channels_(id))
            return ch;
    }
    return std::make_shared<DroppedChannel>();
}

Reply to_reply(Reply r) {
    return r;
}
Reply to_reply(api_response::ApiResponse r) {
    return Reply::envelope(std::move(r));
}
Reply to_reply(Result<api_response::ApiResponse> r) {
    return r ? Reply::envelope(std::move(*r)) : Reply::reject_text(r.error().text());
}
Reply to_reply(utils::OrderedJson v) {
    return Reply::resolve(std::move(v));
}
Reply to_reply(const Result<utils::OrderedJson>& r) {
    return r ? Reply::resolve(*r) : Reply::reject_text(r.error().text());
}
Reply to_reply(std::string s) {
    return Reply::resolve(utils::OrderedJson(std::move(s)));
}

CommandTable& CommandTable::add(Command command) {
    if (command.name.empty() || !command.run) {
        throw std::logic_error("a command needs a name and a body");
    }
    if (commands_.contains(command.name)) {
        throw std::logic_error("command registered twice: " + command.name);
    }
    order_.push_back(command.name);
    std::string key = command.name;
    commands_.emplace(std::move(key), std::move(command));
    return *this;
}

// The pointer stays valid while more commands are added, since std::map does not move its
// elements; queued jobs rely on this.
const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

Dispatcher::Dispatcher(const CommandTable& table, CommandContext context, WorkerPool& pool)
    : table_(table), context_(std::move(context)), pool_(pool) {}

bool Dispatcher::dispatch(std::string_view name, utils::JsonNode args, Responder respond) {
    const Command* cmd = table_.find(name);
    // Leaves before a ReplyOnce exists; otherwise its destructor would reject the call and the
    // caller would answer it a second time.
    if (cmd == nullptr)
        return false;
    auto once = std::make_shared<ReplyOnce>(cmd->name, std::move(respond));
    if (cmd->run_on == RunOn::Caller) {
        once->answer(run_guarded(*cmd, context_, args));
        return true;
    }
    // The job owns the arguments because it may run after this call has returned. ReplyOnce is
    // shared since std::function needs a copyable callable and the refusal below must still reach
    // the responder.
    const bool queued = pool_.submit([cmd, once, this, args = std::move(args)] {
        once->answer(run_guarded(*cmd, context_, args));
    });
    if (!queued) {
        once->answer(Reply::reject_text(
            fmt::format("command `{}` was not started: the back end is shutting down", cmd->name)));
    }
    return true;
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("command `{}` not found", name);
}

}  // namespace tarnwick::main
