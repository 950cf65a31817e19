#pragma once

// A sentence for the user kept as a stable code and its parameters (counts, spans, a service,
// a time), so the interface can word it in the user's language. The English sentence the
// back end logs and stores stays beside it as the technical detail.

#include <string>
#include <vector>

#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::utils {

struct Notice {
    std::string code;                            // upper-case snake case
    OrderedJson params = OrderedJson::object();  // names to numbers or texts

    // {"code": ..., "params": {...}}
    OrderedJson to_json() const;
    static Result<Notice> from_json(const JsonNode& node);

    bool operator==(const Notice&) const = default;
};

// A list of notices as JSON, and back; a list that is not an array of notices fails whole.
OrderedJson notices_to_json(const std::vector<Notice>& notices);
Result<std::vector<Notice>> notices_from_json(const JsonNode& node);

}  // namespace tarnwick::utils
