#pragma once

// The quick JSON reader against nlohmann's parser: whatever the quick one reads, the full one
// reads too, to the same value. Shared by the fuzz target and the corpus replay.

#include <string_view>

#include "utils/json_node_scan.h"
#include "utils/json_text.h"
#include "utils/strict_json.h"

namespace tarnwick::fuzz {

inline bool has_repeated_key(const utils::JsonNode& node) {
    if (node.kind() == utils::JsonNode::Kind::Array) {
        for (const utils::JsonNode& item : node.as_array()) {
            if (has_repeated_key(item))
                return true;
        }
    } else if (node.is_object()) {
        const auto& members = node.as_object();
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (has_repeated_key(members[i].second))
                return true;
            for (std::size_t j = 0; j < i; ++j) {
                if (members[j].first == members[i].first)
                    return true;
            }
        }
    }
    return false;
}

// False when the quick reader read a text the full parser refuses or reads otherwise.
inline bool plain_json_agrees(std::string_view text) {
    auto quick = utils::scan_plain_json(text);
    if (!quick)
        return true;
    const utils::OrderedJson full = utils::OrderedJson::parse(text.begin(), text.end(), nullptr,
                                                              /*allow_exceptions=*/false);
    if (full.is_discarded())
        return false;
    // nlohmann keeps the last of two equal keys, the node the first: only the rest compares.
    return has_repeated_key(*quick) ||
           utils::dump_json(quick->to_ordered_json()) == utils::dump_json(full);
}

}  // namespace tarnwick::fuzz
