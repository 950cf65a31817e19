#pragma once

// open_external_url, open_file and reveal_item_in_dir: the interface hands a link, a file or a
// folder to the desktop. Links must pass the allow-list and paths must exist before the desktop
// is asked. Every outcome is an envelope with null data.

#include <filesystem>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "core/opener.h"

namespace tarnwick::opener {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::system";

api_response::ApiResponse open_external_url(const std::string& url);
api_response::ApiResponse open_file(const std::string& path);
api_response::ApiResponse reveal_item_in_dir(const std::string& path);

// Helpers, exposed for tests.
api_response::ApiError path_action_error_response(std::string code, std::string message);
// Empty when the path's metadata can be read (links followed).
std::optional<api_response::ApiError> ensure_path_exists(const std::filesystem::path& path,
                                                         const std::string& failure_message);
std::string classify_opener_error(const core::OpenerError& error);
api_response::ApiError opener_error_response(const core::OpenerError& error,
                                             const std::string& failure_message);

}  // namespace tarnwick::opener
