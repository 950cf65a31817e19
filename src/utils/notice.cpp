/*
 * Writes notices as JSON objects and reads them back, with the list functions applying the
 * single-notice conversions item by item, in order.
 */
#include "utils/notice.h"

namespace tarnwick::utils {

OrderedJson Notice::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["code"] = code;
    // Params that are not an object are written as {}, because from_json refuses any other kind.
    out["params"] = params.is_object() ? params : OrderedJson::object();
    return out;
}

Result<Notice> Notice::from_json(const JsonNode& node) {
    RecordReader r(node, "struct Notice", {"code", "params"});
    Notice notice;
    r.required("code", notice.code, json_value::text);
    // With no params node the member's default empty object stays. The ok() test skips params once
    // code has failed.
    if (const JsonNode* params = r.get("params"); params != nullptr && r.ok()) {
        if (!params->is_object())
            r.fail_at("params", "invalid type: " + params->describe() + ", expected a map");
        else
            notice.params = params->to_ordered_json();
    }
    return r.finish(std::move(notice));
}

OrderedJson notices_to_json(const std::vector<Notice>& notices) {
    OrderedJson out = OrderedJson::array();
    for (const Notice& n : notices)
        out.push_back(n.to_json());
    return out;
}

Result<std::vector<Notice>> notices_from_json(const JsonNode& node) {
    if (node.kind() != JsonNode::Kind::Array)
        return fail("invalid type: " + node.describe() + ", expected a sequence");
    std::vector<Notice> out;
    for (const JsonNode& item : node.as_array()) {
        auto notice = Notice::from_json(item);
        // The first bad item ends the read, and the notices gathered so far are discarded.
        if (!notice)
            return std::unexpected(notice.error());
        out.push_back(std::move(*notice));
    }
    return out;
}

}  // namespace tarnwick::utils
