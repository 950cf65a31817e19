#pragma once

// The error text of a refinement-side Gemini request answered outside 200..299: the status
// with its reason phrase and the service's status word, never the body itself. Also how a
// 2xx answer of those requests is read, with an error that quotes nothing of the answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/gemini/gemini_errors.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

// "Gemini API error (429 Too Many Requests): provider_status=RESOURCE_EXHAUSTED
// http_status=429", with " reason=GEMINI_REGION_UNSUPPORTED" when the body calls for it.
// Logs one warning naming the operation.
std::string sanitized_gemini_api_error(std::string_view operation, std::string_view model,
                                       std::uint16_t status, std::string_view body);

// The error of a refinement-side request the service refused, worded as
// sanitized_gemini_api_error words it (and logged the same way) from the answer's detail, of
// the detail's kind (services::gemini::service_error: a refused key says so), the detail
// attached.
Error gemini_api_failure(std::string_view operation, std::string_view model, ServiceDetail detail,
                         services::gemini::Address address = services::gemini::Address::model);

// The body as one JSON value. The error is the reader's own text ("parse error at line 1,
// column 1: syntax error while parsing value - invalid literal") without the bytes it last
// read, which would otherwise carry the service's text into errors.
Result<utils::Json> read_gemini_answer_json(std::string_view body);

// The error a 2xx answer carries in place of an answer ({"error": {"code": 503, ...}}), as
// gemini_api_failure gives it for that status (500 when it names none); nothing for any
// other answer.
std::optional<Error> error_in_answer(std::string_view operation, std::string_view model,
                                     const utils::Json& answer);

}  // namespace tarnwick::commands::subtitle_refine
