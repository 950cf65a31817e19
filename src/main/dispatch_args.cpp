/*
 * Looks up argument values by key and words the errors for them; the read_arg templates call
 * lookup first, then the spec's reader, and wrap either failure with error().
 */
#include "main/dispatch_args.h"

#include <fmt/format.h>

#include "main/dispatch.h"

namespace tarnwick::main {

Result<const utils::JsonNode*> ArgSource::lookup(std::string_view key) const {
    if (!args_.is_object()) {
        return fail("invalid type: " + args_.describe() + ", expected an argument object");
    }
    const utils::JsonNode* found = nullptr;
    // Goes on after a match, because stopping at the first would let a repeated key pass
    // unnoticed.
    for (const auto& [k, v] : args_.as_object()) {
        if (k != key)
            continue;
        if (found != nullptr)
            return fail("duplicate key");
        found = &v;
    }
    return found;
}

std::string ArgSource::error(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

Result<std::shared_ptr<Channel>> read_channel_value(const utils::JsonNode& v,
                                                    const CommandContext& ctx) {
    // A string such as "3" is refused here, while an id for which the opener returns null still
    // yields a channel that drops messages.
    if (v.kind() != utils::JsonNode::Kind::Unsigned) {
        return fail("invalid type: " + v.describe() + ", expected a channel id");
    }
    return ctx.open_channel(v.as_unsigned());
}

RequiredArg<utils::JsonNode> any_value(std::string key) {
    return {std::move(key),
            [](const utils::JsonNode& v, const CommandContext&) -> Result<utils::JsonNode> {
                return v;
            }};
}

}  // namespace tarnwick::main
