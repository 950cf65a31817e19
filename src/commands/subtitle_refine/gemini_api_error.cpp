/*
 * Turns Gemini refusals and unreadable answers into errors that carry no answer body. A refusal
 * given as status and body, as a ready detail, or as an error object inside an answer ends in the
 * same wording step, which also logs one warning, so a caller need not log it again. Answer
 * parsing stands apart: it catches the JSON reader's exception and trims the message.
 */
#include "commands/subtitle_refine/gemini_api_error.h"

#include <fmt/format.h>

#include <exception>

#include "commands/api_keys/api_key_tests.h"
#include "commands/subtitle_refine/refine_types.h"
#include "logger/log.h"
#include "services/gemini/gemini_errors.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

// Logs the refusal (never its body) and words it.
std::string refusal_text(std::string_view operation, std::string_view model,
                         const ServiceDetail& detail) {
    // The last field, `status=`, carries the operation's name; the returned text leaves the
    // operation out.
    logger::warn(kLogTarget,
                 fmt::format("[Sub:Refine] Gemini API request failed provider=gemini model={} "
                             "http_status={} google_status={} status={}",
                             model, detail.http_status, detail.status, operation));
    return fmt::format("Gemini API error ({} {}): {}", detail.http_status,
                       api_keys::http_reason_phrase(detail.http_status),
                       services::gemini::detail_text(detail));
}

}  // namespace

std::string sanitized_gemini_api_error(std::string_view operation, std::string_view model,
                                       std::uint16_t status, std::string_view body) {
    return refusal_text(operation, model, services::gemini::read_error_detail(status, body));
}

Error gemini_api_failure(std::string_view operation, std::string_view model, ServiceDetail detail,
                         services::gemini::Address address) {
    // Worded first, because the next line moves `detail` away.
    std::string text = refusal_text(operation, model, detail);
    return services::gemini::service_error(std::move(text), std::move(detail), address);
}

Result<utils::Json> read_gemini_answer_json(std::string_view body) {
    try {
        return utils::Json::parse(body);
    } catch (const std::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ...; last read: '<bytes>'"
        if (what.starts_with('[')) {
            // Drops the bracketed tag and the two characters after it, so the text starts at
            // "parse error at".
            const auto end = what.find("] ");
            if (end != std::string_view::npos)
                what.remove_prefix(end + 2);
        }
        if (const auto quoted = what.find("; last read:"); quoted != std::string_view::npos)
            what = what.substr(0, quoted);
        // "number overflow parsing '<digits>'"
        if (what.starts_with("number overflow parsing"))
            what = what.substr(0, std::string_view("number overflow parsing").size());
        // `what` only views text the exception owns, so it is copied before the handler ends.
        return fail(std::string(what));
    }
}

std::optional<Error> error_in_answer(std::string_view operation, std::string_view model,
                                     const utils::Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    // An "error" that is null, a string or a number counts as no error; only an object is read.
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object())
        return std::nullopt;
    return gemini_api_failure(operation, model, services::gemini::read_error_object(*error));
}

}  // namespace tarnwick::commands::subtitle_refine
