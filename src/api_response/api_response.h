#pragma once

// The reply envelope of the back end's commands: {"success":…,"data":…,"error":…}.

#include <optional>
#include <string>
#include <utility>

#include "utils/json_pieces.h"
#include "utils/json_text.h"

namespace tarnwick::api_response {

struct ApiError {
    std::string code;     // upper-case snake case, e.g. "FILE_NOT_FOUND"
    std::string message;  // for the user
    std::optional<utils::OrderedJson> details;

    ApiError() = default;
    ApiError(std::string c, std::string m, std::optional<utils::OrderedJson> d = std::nullopt)
        : code(std::move(c)), message(std::move(m)), details(std::move(d)) {}

    // {"code":…,"message":…,"details":…}; details is null when absent.
    utils::OrderedJson to_json() const;
    // "[CODE] message"; details never appear.
    std::string to_text() const;
};

struct ApiResponse {
    bool success = false;
    // The result's JSON form; null when absent or for a command without a result.
    utils::OrderedJson data;
    // The result already written as compact JSON text, in place of `data`: a large result
    // (the task list) goes straight into its reply text without being built as a tree.
    std::optional<utils::JsonPieces> data_text;
    std::optional<ApiError> error;

    // A success reply carrying a result.
    static ApiResponse ok(utils::OrderedJson result);
    // The same with the result given as compact JSON text, which is written as it is.
    static ApiResponse ok_text(utils::JsonPieces result_json);
    // A success reply of a command without a result: "data" is null.
    static ApiResponse ok_empty();
    // A failure reply: "data" null.
    static ApiResponse fail(ApiError err);
    static ApiResponse fail(std::string code, std::string message);

    // Always the three keys in order (a result given as text is parsed here).
    utils::OrderedJson to_json() const&;
    // The same, moving the result out instead of copying it (a list reply can be large).
    utils::OrderedJson to_json() &&;
    // Compact text; never throws.
    std::string to_json_text() const;
};

}  // namespace tarnwick::api_response
