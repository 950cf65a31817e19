#pragma once

// Commands, the table that names them and the dispatcher that runs one invocation.
//
// A command is a name, where it runs (at once on the dispatching thread, or as a task on the
// worker pool), the specs of its arguments (dispatch_args.h) and a handler. The handler is a
// plain function of the argument values, optionally preceded by `const CommandContext&`, and
// answers with one of:
//   commands::ApiResponse          -> resolves with the envelope
//   Result<commands::ApiResponse>  -> resolves with the envelope, or rejects with the bare text
//   utils::OrderedJson             -> resolves with the bare value
//   Result<utils::OrderedJson>     -> resolves with the bare value, or rejects with the bare text
//   std::string                    -> resolves with the bare JSON string
//   Reply                          -> exactly as given
// Example:  task("get_task_status", get_task_status, text("taskId"))

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_response/api_response.h"
#include "core/event_sink.h"
#include "main/dispatch_args.h"
#include "main/dispatch_pool.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::main {

// The answer to one invocation: resolved with a JSON value, or rejected with one.
struct Reply {
    bool ok = true;
    utils::OrderedJson value;
    // The value already written as compact JSON text, in place of `value`: an envelope whose
    // result came as text (commands::ApiResponse::data_text).
    std::optional<std::string> value_text;

    // The value's compact JSON text, as the page receives it.
    std::string json_text() const;

    static Reply resolve(utils::OrderedJson v);
    static Reply reject(utils::OrderedJson v);
    // Rejects with a bare JSON string.
    static Reply reject_text(std::string text);
    // Resolves with the envelope's JSON object; envelope commands always resolve.
    static Reply envelope(api_response::ApiResponse response);
};

// Messages from a command to the page that opened the channel (e.g. download progress).
class Channel {
  public:
    virtual ~Channel() = default;
    // Sends one message; false when the page side is gone. Callable from any thread, never
    // throws.
    virtual bool send(const utils::OrderedJson& message) = 0;
};

// Turns the channel id found in an argument into the channel. Empty: channels are not available
// (every message is dropped).
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint64_t id)>;

// What a command gets besides its arguments: where events go, the clock, and the page's
// channels. Process-wide state (database, registries) lives in its own named objects.
class CommandContext {
  public:
    explicit CommandContext(core::EventSink& events,
                            const utils::Clock& clock = utils::system_clock(),
                            ChannelOpener channels = {})
        : events_(&events), clock_(&clock), channels_(std::move(channels)) {}

    core::EventSink& events() const { return *events_; }
    const utils::Clock& clock() const { return *clock_; }
    std::shared_ptr<Channel> open_channel(std::uint64_t id) const;

  private:
    core::EventSink* events_;
    const utils::Clock* clock_;
    ChannelOpener channels_;
};

enum class RunOn {
    Caller,  // at once, on the thread that delivered the invocation; must be quick
    Worker,  // as a task on the worker pool; answers when done
};

struct Command {
    std::string name;
    RunOn run_on = RunOn::Worker;
    // Reads the arguments and runs the command. May throw; the dispatcher turns that into a
    // rejection.
    std::function<Reply(const CommandContext& ctx, const utils::JsonNode& args)> run;
};

// How a handler's answer becomes a reply.
Reply to_reply(Reply r);
Reply to_reply(api_response::ApiResponse r);
Reply to_reply(Result<api_response::ApiResponse> r);
Reply to_reply(utils::OrderedJson v);
Reply to_reply(const Result<utils::OrderedJson>& r);
Reply to_reply(std::string s);

namespace detail {

template <typename Handler, typename... Args, std::size_t... I>
Reply run_command(const Handler& handler, const CommandContext& ctx, const ArgSource& src,
                  const std::tuple<Args...>& specs, std::index_sequence<I...>) {
    std::tuple<std::optional<typename Args::value_type>...> values;
    std::optional<std::string> error;
    // Read in the declared order; the first failure wins and nothing after it is read.
    (
        [&] {
            if (error)
                return;
            auto v = read_arg(src, std::get<I>(specs), ctx);
            if (v) {
                std::get<I>(values).emplace(std::move(*v));
            } else {
                error = v.error().text();
            }
        }(),
        ...);
    if (error)
        return Reply::reject_text(std::move(*error));
    if constexpr (std::is_invocable_v<const Handler&, const CommandContext&,
                                      typename Args::value_type...>) {
        return to_reply(handler(ctx, std::move(*std::get<I>(values))...));
    } else {
        return to_reply(handler(std::move(*std::get<I>(values))...));
    }
}

}  // namespace detail

// A command with its argument specs, in the order they are read.
template <typename Handler, typename... Args>
Command command(std::string name, RunOn run_on, Handler handler, Args... args) {
    Command c;
    c.name = name;
    c.run_on = run_on;
    c.run = [name = std::move(name), handler = std::move(handler),
             specs = std::make_tuple(std::move(args)...)](const CommandContext& ctx,
                                                          const utils::JsonNode& in) -> Reply {
        const ArgSource src(name, in);
        return detail::run_command(handler, ctx, src, specs, std::index_sequence_for<Args...>{});
    };
    return c;
}

// A command run as a task on the worker pool (almost every command).
template <typename Handler, typename... Args>
Command task(std::string name, Handler handler, Args... args) {
    return command(std::move(name), RunOn::Worker, std::move(handler), std::move(args)...);
}

// A command run at once on the dispatching thread; only for a few steps that never block.
template <typename Handler, typename... Args>
Command direct(std::string name, Handler handler, Args... args) {
    return command(std::move(name), RunOn::Caller, std::move(handler), std::move(args)...);
}

class CommandTable {
  public:
    // Adds a command. A name that is already present is a programming error: std::logic_error.
    CommandTable& add(Command command);
    // Exact, case-sensitive match over the whole name; nullptr when unknown.
    const Command* find(std::string_view name) const;
    // In the order they were added.
    const std::vector<std::string>& names() const { return order_; }

  private:
    std::map<std::string, Command, std::less<>> commands_;
    std::vector<std::string> order_;
};

// Receives the reply of one invocation; called exactly once, possibly from a worker thread.
using Responder = std::function<void(Reply)>;

class Dispatcher {
  public:
    // The table, the context and the pool must outlive the dispatcher and every task it starts.
    Dispatcher(const CommandTable& table, CommandContext context, WorkerPool& pool);

    // Starts one invocation. False when the name is not a command: nothing ran and `respond` is
    // not called (the caller rejects with "command not found"). Otherwise `respond` is called
    // exactly once: before this returns for a caller-thread command, later from the pool for
    // the others. A command that throws is answered with a rejection text.
    bool dispatch(std::string_view name, utils::JsonNode args, Responder respond);

    const CommandContext& context() const { return context_; }

  private:
    const CommandTable& table_;
    CommandContext context_;
    WorkerPool& pool_;
};

// The reply to a name that is not in the table: "command `Greet` not found".
std::string command_not_found_text(std::string_view name);

}  // namespace tarnwick::main
