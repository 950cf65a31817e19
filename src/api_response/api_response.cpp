/*
 * Builds the replies of commands and turns them into JSON, as a tree or as text. The factories set
 * the success flag with either a result or an error, and the result sits in one of two places: a
 * tree, or text that is already written. Both writers look for the text first and use the tree
 * only without it.
 */
#include "api_response/api_response.h"

namespace tarnwick::api_response {

utils::OrderedJson ApiError::to_json() const {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["code"] = code;
    j["message"] = message;
    j["details"] = details ? *details : utils::OrderedJson(nullptr);
    return j;
}

std::string ApiError::to_text() const {
    return "[" + code + "] " + message;
}

ApiResponse ApiResponse::ok(utils::OrderedJson result) {
    ApiResponse r;
    r.success = true;
    r.data = std::move(result);
    return r;
}

ApiResponse ApiResponse::ok_text(utils::JsonPieces result_json) {
    ApiResponse r;
    r.success = true;
    r.data_text = std::move(result_json);
    return r;
}

ApiResponse ApiResponse::ok_empty() {
    return ok(nullptr);
}

ApiResponse ApiResponse::fail(ApiError err) {
    ApiResponse r;
    r.success = false;
    r.error = std::move(err);
    return r;
}

ApiResponse ApiResponse::fail(std::string code, std::string message) {
    return fail(ApiError(std::move(code), std::move(message)));
}

utils::OrderedJson ApiResponse::to_json() const& {
    // The copy is a temporary, so this picks the rvalue overload below rather than calling itself,
    // and the original keeps its result.
    return ApiResponse(*this).to_json();
}

utils::OrderedJson ApiResponse::to_json() && {
    utils::OrderedJson j = utils::OrderedJson::object();
    j["success"] = success;
    // Moving leaves this response without its tree, so it should be converted only once this way.
    j["data"] = data_text ? utils::OrderedJson::parse(data_text->joined()) : std::move(data);
    j["error"] = error ? error->to_json() : utils::OrderedJson(nullptr);
    return j;
}

std::string ApiResponse::to_json_text() const {
    // Written piece by piece so the result is not copied into an envelope first.
    std::string text;
    // A success adds 23 bytes before the result and 14 after it, 37 in all.
    if (data_text)
        text.reserve(data_text->size() + 64);  // the envelope around it fits: no regrowth
    text += success ? "{\"success\":true,\"data\":" : "{\"success\":false,\"data\":";
    if (data_text)
        data_text->append_to(text);
    else
        text += utils::dump_json(data);
    text += ",\"error\":";
    text += error ? utils::dump_json(error->to_json()) : "null";
    text += '}';
    return text;
}

}  // namespace tarnwick::api_response
