/*
 * Builds the success or failure envelope a command answers with and turns it into ordered JSON.
 * The factories fill one side each, data or error, and to_json writes all three keys whichever
 * side is filled.
 */
#include "commands/api_response.h"

namespace tarnwick::commands {

utils::OrderedJson ApiError::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["code"] = code;
    j["message"] = message;
    j["details"] = details ? *details : utils::OrderedJson(nullptr);
    return j;
}

std::string ApiError::to_text() const { return "[" + code + "] " + message; }

ApiResponse ApiResponse::ok(utils::OrderedJson result) {
    ApiResponse r;
    r.success = true;
    r.data = std::move(result);
    return r;
}

// A success with nothing to report carries null data, so readers must go by success and not by
// whether data is null.
ApiResponse ApiResponse::ok_empty() { return ok(nullptr); }

ApiResponse ApiResponse::fail(ApiError err) {
    ApiResponse r;
    r.success = false;
    r.error = std::move(err);
    return r;
}

ApiResponse ApiResponse::fail(std::string code, std::string message) {
    return fail(ApiError(std::move(code), std::move(message)));
}

utils::OrderedJson ApiResponse::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["success"] = success;
    j["data"] = data;
    j["error"] = error ? error->to_json() : utils::OrderedJson(nullptr);
    return j;
}

std::string ApiResponse::to_json_text() const { return utils::dump_json(to_json()); }

}  // namespace tarnwick::commands
