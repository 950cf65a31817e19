#pragma once

// What the pre-analysis suites share: the fake Gemini with the back end pointed at it, chunks
// uploaded to it (so their URIs are ones it knows), a sleeper that only records, captured
// logs and the committed fixtures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/gemini_files/gemini_files.h"
#include "commands/pre_analysis/perform.h"
#include "platform/service_origins.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/gemini_fixture.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::pre_analysis::testing {

inline constexpr std::string_view kGeminiKey = "AIzaPreAnalysisTestKey-0123456789";
inline constexpr std::string_view kLitePath =
    "/v1beta/models/gemini-2.5-flash-lite:generateContent";
inline constexpr std::string_view kFlashPath = "/v1beta/models/gemini-2.5-flash:generateContent";

inline std::string read_fixture(std::string_view name) {
    std::ifstream in(
        std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/commands/pre_analysis/fixtures" / name,
        std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A generateContent reply whose first part is `text`.
inline std::string answer_reply(std::string_view text) {
    utils::Json part = utils::Json::object();
    part["text"] = text;
    utils::Json candidate = utils::Json::object();
    candidate["content"]["parts"] = utils::Json::array({part});
    candidate["content"]["role"] = "model";
    candidate["finishReason"] = "STOP";
    utils::Json reply = utils::Json::object();
    reply["candidates"] = utils::Json::array({candidate});
    return reply.dump();
}

class PreAnalysisHarness : public ::testing::Test, protected tarnwick::testing::GeminiFixture {
  protected:
    PreAnalysisHarness() : GeminiFixture(kGeminiKey) {}

    PreAnalysisConfig config() const {
        return PreAnalysisConfig{std::string(kGeminiKey), "auto", true};
    }
    PreAnalysisContext context() { return PreAnalysisContext{{}, &sleeper}; }

    // `n` chunks uploaded to the fake, numbered from `first`; upload requests are forgotten.
    std::vector<ChunkUri> uploaded_chunks(std::size_t n, std::uint64_t first = 0) {
        const auto file = folder.path() / "chunk.wav";
        std::ofstream(file, std::ios::binary) << "RIFF....WAVEfmt ";
        std::vector<ChunkUri> chunks;
        for (std::size_t i = 0; i < n; ++i) {
            auto uploaded = commands::gemini_files::upload_to_gemini_files(kGeminiKey, file, "audio/wav");
            EXPECT_TRUE(uploaded.has_value()) << (uploaded ? "" : uploaded.error().full_text());
            chunks.push_back(ChunkUri{first + i, uploaded ? uploaded->uri : "", "audio/wav"});
        }
        gemini.clear_requests();
        return chunks;
    }

    tarnwick::testing::TempFolder folder;
};

}  // namespace tarnwick::commands::pre_analysis::testing
