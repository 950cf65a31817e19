/*
 * Translates between text lines and the dispatcher's types: an input line becomes an Invocation or
 * an InvocationError, and replies, errors, events and channel messages become output lines.
 * parse_invocation_line settles the reply id before it judges the keys, so that its errors can be
 * matched to a call; error_line goes through reply_line, so both share one format.
 */
#include "main/dispatch_protocol.h"

#include <fmt/format.h>

#include <utility>

namespace tarnwick::main {

namespace {

bool is_id(const utils::JsonNode& node) {
    switch (node.kind()) {
        case utils::JsonNode::Kind::Integer:
        case utils::JsonNode::Kind::Unsigned:
        case utils::JsonNode::Kind::Float:
        case utils::JsonNode::Kind::String:
            return true;
        default:
            return false;
    }
}

utils::Json id_json(const utils::JsonNode& node) {
    return utils::Json(node.to_ordered_json());
}

}  // namespace

std::expected<Invocation, InvocationError> parse_invocation_line(std::string_view line) {
    auto parsed = utils::parse_json_node(line);
    if (!parsed) {
        return std::unexpected(InvocationError{nullptr, "invalid JSON: " + parsed.error().text()});
    }
    const utils::JsonNode& obj = *parsed;
    if (!obj.is_object()) {
        return std::unexpected(InvocationError{nullptr, "an invocation must be a JSON object"});
    }

    // Each of the three keys at most once: with two "id"s the reply could not say which call
    // it answers.
    const utils::JsonNode* id = nullptr;
    const utils::JsonNode* cmd = nullptr;
    const utils::JsonNode* args = nullptr;
    std::string duplicate;
    for (const auto& [key, value] : obj.as_object()) {
        // Points at the variable for this key, so one test below covers all three; other keys are
        // ignored.
        const utils::JsonNode** slot = key == "id"     ? &id
                                       : key == "cmd"  ? &cmd
                                       : key == "args" ? &args
                                                       : nullptr;
        if (slot == nullptr)
            continue;
        if (*slot != nullptr && duplicate.empty())
            duplicate = key;
        if (*slot == nullptr)
            *slot = &value;
    }
    // Worked out before the checks so that their errors can carry it: {"id":7} without "cmd" is
    // answered with id 7, while an id of true leaves null.
    utils::Json reply_id =
        (id != nullptr && is_id(*id) && duplicate != "id") ? id_json(*id) : utils::Json();
    auto fail_with = [&](std::string message) {
        return std::unexpected(InvocationError{reply_id, std::move(message)});
    };
    if (!duplicate.empty())
        return fail_with(fmt::format("duplicate key \"{}\"", duplicate));
    if (id == nullptr || id->is_null())
        return fail_with("missing \"id\"");
    if (!is_id(*id))
        return fail_with("\"id\" must be a number or a string");
    if (cmd == nullptr)
        return fail_with("missing \"cmd\"");
    if (!cmd->is_string())
        return fail_with("\"cmd\" must be a string");

    Invocation inv;
    // Moved only after the last fail_with, which reads reply_id by reference.
    inv.id = std::move(reply_id);
    inv.cmd = cmd->as_string();
    // An empty object lets ArgSource::lookup report a key as absent; null itself would fail there
    // as not being an object.
    inv.args =
        (args == nullptr || args->is_null()) ? utils::JsonNode(utils::JsonNode::Object{}) : *args;
    return inv;
}

// Nothing is escaped here, so each part must already be JSON text. Doubled braces are fmt's
// literal ones: id 7 with the value "hi" gives {"id":7,"ok":true,"value":"hi"}, and a rejected
// reply has the key "error" instead.
std::string reply_line(const utils::Json& id, const Reply& reply) {
    // Written as text: the value may come as text already, and a large one is not copied.
    return fmt::format(R"({{"id":{},"ok":{},"{}":{}}})"
                       "\n",
                       utils::dump_json(id), reply.ok ? "true" : "false",
                       reply.ok ? "value" : "error", reply.json_text());
}

std::string error_line(const utils::Json& id, std::string_view message) {
    return reply_line(id, Reply::reject_text(std::string(message)));
}

std::string event_line(std::string_view event, std::string_view payload_json) {
    utils::OrderedJson line = utils::OrderedJson::object();
    line["event"] = std::string(event);
    // The last argument turns parse exceptions off, so bad text comes back as a discarded value
    // and is sent as a string: the payload done becomes "done".
    utils::OrderedJson payload =
        utils::OrderedJson::parse(payload_json.begin(), payload_json.end(), nullptr, false);
    if (payload.is_discarded())
        payload = std::string(payload_json);
    line["payload"] = std::move(payload);
    return utils::dump_json(line) + "\n";
}

std::string channel_line(std::uint64_t channel, const utils::OrderedJson& message) {
    utils::OrderedJson line = utils::OrderedJson::object();
    line["channel"] = channel;
    line["message"] = message;
    return utils::dump_json(line) + "\n";
}

}  // namespace tarnwick::main
