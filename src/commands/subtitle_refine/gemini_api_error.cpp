#include "commands/subtitle_refine/gemini_api_error.h"

#include <fmt/format.h>

#include <exception>

#include "commands/api_keys/api_key_tests.h"
#include "commands/error_handling/classification.h"
#include "commands/error_handling/gemini_error_reason.h"
#include "commands/subtitle_refine/refine_types.h"
#include "logger/log.h"

namespace tarnwick::commands::subtitle_refine {

std::string sanitized_gemini_api_error(std::string_view operation, std::string_view model,
                                       std::uint16_t status, std::string_view body) {
    const std::string google_status = error_handling::google_error_status(body);
    logger::warn(kLogTarget,
                 fmt::format("[Sub:Refine] Gemini API request failed provider=gemini model={} "
                             "http_status={} google_status={} status={}",
                             model, status, google_status, operation));
    std::string text =
        fmt::format("Gemini API error ({} {}): provider_status={} http_status={}", status,
                    api_keys::http_reason_phrase(status), google_status, status);
    return error_handling::append_gemini_safe_error_reason(std::move(text), body);
}

Result<utils::Json> read_gemini_answer_json(std::string_view body) {
    try {
        return utils::Json::parse(body);
    } catch (const std::exception& e) {
        std::string_view what = e.what();
        // "[json.exception.parse_error.101] parse error at ...; last read: '<bytes>'"
        if (what.starts_with('[')) {
            const auto end = what.find("] ");
            if (end != std::string_view::npos)
                what.remove_prefix(end + 2);
        }
        if (const auto quoted = what.find("; last read:"); quoted != std::string_view::npos)
            what = what.substr(0, quoted);
        // "number overflow parsing '<digits>'"
        if (what.starts_with("number overflow parsing"))
            what = what.substr(0, std::string_view("number overflow parsing").size());
        return fail(std::string(what));
    }
}

std::optional<Error> error_in_answer(std::string_view operation, std::string_view model,
                                     const utils::Json& answer) {
    if (!answer.is_object())
        return std::nullopt;
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object())
        return std::nullopt;
    std::uint16_t status = 500;
    if (const auto code = error->find("code"); code != error->end() && code->is_number_integer()) {
        const auto value = code->get<std::int64_t>();
        if (value >= 100 && value <= 599)
            status = static_cast<std::uint16_t>(value);
    }
    const std::string body = utils::dump_json(answer);
    return Error(sanitized_gemini_api_error(operation, model, status, body),
                 error_handling::error_kind_for_status(status));
}

}  // namespace tarnwick::commands::subtitle_refine
