#pragma once

// Why an update was refused, as a code the page words and a cause the log keeps. The code
// travels in the error's reason; the cause is the error's text, redacted before it is logged.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::updater {

// The package's signature is unreadable, another key's, or does not match the package.
inline constexpr std::string_view kSignatureRefused = "UPDATE_SIGNATURE_INVALID";
// The signature names no version, another version than offered, or one not newer.
inline constexpr std::string_view kVersionRefused = "UPDATE_VERSION_INVALID";
// The server declared or sent more than a package can be.
inline constexpr std::string_view kTooLargeRefused = "UPDATE_PACKAGE_TOO_LARGE";
// The body ended before the length the server declared, or broke off.
inline constexpr std::string_view kShortBodyRefused = "UPDATE_DOWNLOAD_INCOMPLETE";
// No answer, an error status, a timeout, or the package could not be stored.
inline constexpr std::string_view kDownloadFailed = "UPDATE_DOWNLOAD_FAILED";
// The package's programs are not signed with the key its program checks them with, or it is
// a development build offered to a release.
inline constexpr std::string_view kChecksumKeyRefused = "UPDATE_CHECKSUM_KEY_MISMATCH";
inline constexpr std::string_view kInstallFailed = "UPDATE_INSTALL_FAILED";

inline std::unexpected<Error> refuse(std::string_view code, std::string cause) {
    Error e(std::move(cause));
    e.service.reason = std::string(code);
    return std::unexpected(std::move(e));
}

// The refusal's code, or `otherwise` for an error that carries none.
inline std::string refusal_code(const Error& e, std::string_view otherwise) {
    return e.service.reason.empty() ? std::string(otherwise) : e.service.reason;
}

}  // namespace tarnwick::commands::updater
