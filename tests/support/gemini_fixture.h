#pragma once

// The fake Gemini with this process pointed at it and a fresh circuit breaker for as long as
// the object lives, a sleeper that only records and captured logs: what every suite that
// reaches Gemini starts from. Suites take it as a base beside their test fixture, so its
// members read as their own.

#include <string>
#include <string_view>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "logger/log.h"
#include "platform/service_origins.h"
#include "services/gemini/model_chain.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"

namespace tarnwick::testing {

class GeminiFixture {
  public:
    // Requests without `key` get the service's answer to a wrong key.
    explicit GeminiFixture(std::string_view key) {
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        platform::ServiceOrigins origins = platform::default_service_origins();
        origins.gemini = gemini.origin();
        platform::set_service_origins(origins);
        gemini.accept_only_key(std::string(key));
        // The suites script the chains' first two models; the Gemini 3 models at the chains'
        // end are out of the way as if the service had said they were gone. A suite about them
        // calls ask_gemini3_models().
        services::gemini::model_availability().mark_gone("gemini-3.1-flash-lite");
        services::gemini::model_availability().mark_gone("gemini-3.5-flash");
    }
    static void ask_gemini3_models() { services::gemini::model_availability().reset(); }
    ~GeminiFixture() {
        platform::reset_service_origins();
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        services::gemini::model_availability().reset();
    }
    GeminiFixture(const GeminiFixture&) = delete;
    GeminiFixture& operator=(const GeminiFixture&) = delete;

    std::size_t requests_to(std::string_view path) const {
        return gemini.requests_to("POST", path).size();
    }
    // Every message of a level, in order.
    std::vector<std::string> messages(logger::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.level == level)
                out.push_back(r.message);
        return out;
    }

    FakeGemini gemini;
    FakeSleeper sleeper;
    LogCapture logs{"debug"};
};

}  // namespace tarnwick::testing
