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
    }
    ~GeminiFixture() {
        platform::reset_service_origins();
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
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
