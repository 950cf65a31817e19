#pragma once

// A Gemini refusal as the product's error value: what the Gemini error reader makes of the
// fake's answer, for suites that hand the error to the code under test without a request.

#include <string>

#include "services/gemini/gemini_errors.h"
#include "support/fake_servers.h"
#include "utils/result.h"

namespace tarnwick::testing {

// `text` is the caller's wording; a refused key gets the product's own note appended, as the
// reader does to every such answer.
inline Error gemini_answer_error(
    const FakeReply& reply, services::gemini::Address address = services::gemini::Address::model,
    std::string text = "API error") {
    return services::gemini::service_error(
        std::move(text), services::gemini::read_error_detail(reply.status, reply.body), address);
}

}  // namespace tarnwick::testing
