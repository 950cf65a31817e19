#pragma once

// What the transcript suites that reach Gemini share: the fake Gemini with the back end pointed
// at it, a stored key in a temporary data directory, a sleeper that only records, captured
// logs, and scripted answers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/api_keys/key_store_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "platform/service_origins.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/gemini_fixture.h"
#include "support/log_capture.h"

namespace tarnwick::commands::video_transcript::testing {

inline constexpr std::string_view kGeminiKey = "AIzaTranscriptTestKey-0123456789";
inline constexpr std::string_view kLiteStream =
    "/v1beta/models/gemini-3.1-flash-lite:streamGenerateContent";
inline constexpr std::string_view kFlash35Stream =
    "/v1beta/models/gemini-3.5-flash:streamGenerateContent";
inline constexpr std::string_view kFlash25Stream =
    "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;

// One streamed answer in two events.
inline FakeReply answer(std::string_view text, std::string_view finish = "STOP") {
    const std::size_t half = text.size() / 2;
    return FakeReply::event_stream({FakeGemini::sse_event(text.substr(0, half)),
                                    FakeGemini::sse_event(text.substr(half), finish, true)});
}

inline FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::error_body(status, google_status, "scripted"));
}

// The display text the streaming client gives an error status.
inline std::string api_error_text(int status, std::string_view google_status) {
    return fmt::format("API error ({}): provider_status={} http_status={}", status, google_status,
                       status);
}

// One event, then the connection drops without the closing chunk.
inline FakeReply cut_stream() {
    FakeReply reply = FakeReply::event_stream({FakeGemini::sse_event("Half an ans")});
    reply.drop_after = 0;
    return reply;
}

class TranscriptHarness : public api_keys::KeyStoreFixture,
                          protected tarnwick::testing::GeminiFixture {
  protected:
    TranscriptHarness() : GeminiFixture(kGeminiKey) {}

    void SetUp() override {
        KeyStoreFixture::SetUp();
        // The transcript chain starts with the Gemini 3 models: they are asked here.
        ask_gemini3_models();
        ASSERT_TRUE(api_keys::save_api_key("gemini", std::string(kGeminiKey)).has_value());
    }

    // Every "[Transcript]" message, in order, with its level's first letter: "I ..." or "W ...".
    std::vector<std::string> transcript_log() const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (!r.message.starts_with("[Transcript]"))
                continue;
            const char level = r.level == logger::Level::Info   ? 'I'
                               : r.level == logger::Level::Warn ? 'W'
                                                                : '?';
            out.push_back(std::string(1, level) + " " + r.message);
        }
        return out;
    }
};

}  // namespace tarnwick::commands::video_transcript::testing
