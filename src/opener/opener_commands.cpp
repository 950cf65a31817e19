/*
 * Carries out the interface's requests to open a link, open a file or show an item in its folder.
 * Each command first does its own check, the allow-list or the path's existence, and returns early
 * on failure; then it calls the current opener and turns a reported error into a failed response.
 * Log lines and responses derive their code from the same not_found flag, so the two agree.
 */
#include "opener/opener_commands.h"

#include <system_error>

#include "logger/log.h"
#include "logger/redaction.h"
#include "opener/link_allow_list.h"

namespace tarnwick::opener {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFoundCode = "FILE_NOT_FOUND";
constexpr const char* kNotFoundMessage = "File does not exist";
constexpr const char* kOpenFailedCode = "OPEN_FAILED";

api_response::ApiResponse fail_with(api_response::ApiError error) {
    return api_response::ApiResponse::fail(std::move(error));
}

}  // namespace

api_response::ApiError path_action_error_response(std::string code, std::string message) {
    return api_response::ApiError(std::move(code), std::move(message));
}

std::optional<api_response::ApiError> ensure_path_exists(const fs::path& path,
                                                         const std::string& failure_message) {
    // The error code, not the returned file type, decides. status follows links, so a link whose
    // target is gone counts as missing.
    std::error_code ec;
    (void)fs::status(path, ec);
    if (!ec)
        return std::nullopt;
    // not_a_directory arises when a parent in the path is a plain file, as in notes.txt/a, so it
    // is reported as missing too. Other errors, such as denied access to a parent folder, become
    // OPEN_FAILED with the caller's message.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        return path_action_error_response(kNotFoundCode, kNotFoundMessage);
    }
    return path_action_error_response(kOpenFailedCode, failure_message);
}

std::string classify_opener_error(const core::OpenerError& error) {
    // Must choose codes by the same test as opener_error_response, or the log would show a
    // different code from the one the interface receives.
    return error.not_found ? kNotFoundCode : kOpenFailedCode;
}

api_response::ApiError opener_error_response(const core::OpenerError& error,
                                             const std::string& failure_message) {
    // The caller's message is used only for other failures; a missing target has one fixed text
    // for all commands.
    if (error.not_found)
        return path_action_error_response(kNotFoundCode, kNotFoundMessage);
    return path_action_error_response(kOpenFailedCode, failure_message);
}

api_response::ApiResponse open_external_url(const std::string& url) {
    // An owned copy, so the string checked is the very one handed to the opener.
    const std::string trimmed(trim_unicode_white_space(url));
    if (!is_allowed_external_url(trimmed)) {
        // The refused link itself is left out of the log.
        logger::warn(kLogTarget, "[Link:Open] Blocked unsupported external URL");
        return fail_with(
            path_action_error_response("INVALID_EXTERNAL_URL", "Unsupported external URL"));
    }
    if (auto err = core::current_opener()->open_url(trimmed)) {
        logger::warn(kLogTarget,
                     "[Link:Open] Open external URL failed: code=" + classify_opener_error(*err));
        return fail_with(opener_error_response(*err, "Unable to open external URL"));
    }
    return api_response::ApiResponse::ok_empty();
}

api_response::ApiResponse open_file(const std::string& path) {
    // Log lines use this sanitized form; the checks and the opener get the path as given.
    const std::string shown = logger::sanitize_path_for_log(path);
    logger::info(kLogTarget, "[File:Open] Opening file: " + shown);
    const std::string message = "Unable to open file";
    // Existence is tested before the opener is asked, so a missing file gets FILE_NOT_FOUND
    // without involving the desktop. The item can still vanish in between, which is why the
    // opener's own not_found is handled below.
    if (auto err = ensure_path_exists(path, message))
        return fail_with(*err);
    if (auto err = core::current_opener()->open_path(path)) {
        logger::warn(kLogTarget, "[File:Open] Open failed: code=" + classify_opener_error(*err) +
                                     ", path=" + shown);
        return fail_with(opener_error_response(*err, message));
    }
    return api_response::ApiResponse::ok_empty();
}

api_response::ApiResponse reveal_item_in_dir(const std::string& path) {
    const std::string shown = logger::sanitize_path_for_log(path);
    logger::info(kLogTarget, "[File:Reveal] Revealing file: " + shown);
    const std::string message = "Unable to reveal file";
    if (auto err = ensure_path_exists(path, message))
        return fail_with(*err);

    // Both ways to fail, resolving the path and the desktop call, end up in this one variable and
    // share the logging and response below.
    std::optional<core::OpenerError> failure;
    std::error_code ec;
    // Makes the path absolute and resolves links and dot segments, so for a link the item revealed
    // is its target.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) {
        // A path that vanished since the check is reported like the desktop's not-found.
        failure = core::OpenerError{ec == std::errc::no_such_file_or_directory, ec.message()};
    } else {
        failure = core::current_opener()->reveal_path(canonical);
    }
    if (failure) {
        logger::warn(kLogTarget, "[File:Reveal] Reveal failed: code=" +
                                     classify_opener_error(*failure) + ", path=" + shown);
        return fail_with(opener_error_response(*failure, message));
    }
    return api_response::ApiResponse::ok_empty();
}

}  // namespace tarnwick::opener
