#pragma once

// The JSON-lines form of invocations, replies and events, as the headless host speaks it.
//
//   in:  {"id": 7, "cmd": "greet", "args": {"name": "Ada"}}        ("args" may be left out)
//   out: {"id": 7, "ok": true, "value": <reply>}  or  {"id": 7, "ok": false, "error": <value>}
//        {"event": "ai-subtask:progress", "payload": {...}}
//        {"channel": 3, "message": {...}}                        (messages on a page channel)
//
// Each output line is one compact JSON object followed by a line feed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "main/dispatch.h"
#include "utils/json_text.h"
#include "utils/strict_json.h"

namespace tarnwick::main {

struct Invocation {
    utils::Json id;  // a number or a string, echoed in the reply
    std::string cmd;
    utils::JsonNode args;  // an empty object when the line has no "args" or null
};

// Why a line is not an invocation; `id` is null unless one could be read.
struct InvocationError {
    utils::Json id;
    std::string message;
};

std::expected<Invocation, InvocationError> parse_invocation_line(std::string_view line);

std::string reply_line(const utils::Json& id, const Reply& reply);
std::string error_line(const utils::Json& id, std::string_view message);
// `payload_json` is the event payload as JSON text; text that is not JSON is carried as a JSON
// string so that the line stays one valid object.
std::string event_line(std::string_view event, std::string_view payload_json);
std::string channel_line(std::uint64_t channel, const utils::OrderedJson& message);

}  // namespace tarnwick::main
