#pragma once

// What the refinement suites share: the fake Gemini with the back end pointed at it, a stored
// key in a temporary data directory, a sleeper that only records, captured logs, a reporter
// that records, and the committed fixtures and goldens.
//
// Goldens: run the suite with TARNWICK_UPDATE_GOLDENS=1 to rewrite them from the current
// output, then review the diff.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/api_keys/key_store_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/refine_types.h"
#include "platform/service_origins.h"
#include "services/whisper/whisper_records.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/gemini_fixture.h"
#include "support/golden.h"
#include "support/log_capture.h"

namespace tarnwick::commands::subtitle_refine::testing {

inline constexpr std::string_view kGeminiKey = "AIzaRefineTestKey-0123456789";
inline constexpr std::string_view kLiteStream =
    "/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent";
inline constexpr std::string_view kFlashStream =
    "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

inline std::filesystem::path fixture_path(std::string_view name) {
    return std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/commands/subtitle_refine/fixtures" /
           name;
}

inline std::string read_fixture(std::string_view name) {
    return tarnwick::testing::read_text_file(fixture_path(name));
}

// Compares with a golden file, or rewrites it when TARNWICK_UPDATE_GOLDENS is set.
inline void expect_golden(std::string_view name, const std::string& actual) {
    tarnwick::testing::expect_golden_file(fixture_path(name), actual);
}

// The words of a verbose JSON fixture, as the pipeline hands them over.
inline std::vector<SubtitleWord> fixture_words(std::string_view name) {
    auto verbose = services::whisper::read_whisper_verbose_json(read_fixture(name));
    EXPECT_TRUE(verbose.has_value()) << (verbose ? "" : verbose.error().message);
    std::vector<SubtitleWord> words;
    if (verbose && verbose->words) {
        for (const auto& w : *verbose->words)
            words.push_back({w.word, w.start, w.end});
    }
    return words;
}

// Words "w0".."w{n-1}", 0.5 s apart, each 0.4 s long.
inline std::vector<SubtitleWord> plain_words(std::size_t n) {
    std::vector<SubtitleWord> words;
    for (std::size_t i = 0; i < n; ++i)
        words.push_back({"w" + std::to_string(i), 0.5 * static_cast<double>(i),
                         0.5 * static_cast<double>(i) + 0.4});
    return words;
}

struct Report {
    std::string chunk_type;
    std::string content;
    std::optional<utils::Json> metadata;
};

// Callable from any number of tasks at once.
class RecordingReporter final : public StreamingProgressReporter {
  public:
    void report_refined_chunk(std::string_view chunk_type, std::string_view content,
                              std::optional<utils::Json> metadata) override {
        std::lock_guard lock(mu_);
        reports_.push_back({std::string(chunk_type), std::string(content), std::move(metadata)});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::vector<std::string> chunk_types() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> types;
        for (const auto& r : reports_)
            types.push_back(r.chunk_type);
        return types;
    }

  private:
    mutable std::mutex mu_;
    std::vector<Report> reports_;
};

class RefineHarness : public api_keys::KeyStoreFixture, protected tarnwick::testing::GeminiFixture {
  protected:
    RefineHarness() : GeminiFixture(kGeminiKey) {}

    void SetUp() override {
        KeyStoreFixture::SetUp();
        ASSERT_TRUE(api_keys::save_api_key("gemini", std::string(kGeminiKey)).has_value());
    }

    RefineContext context() { return RefineContext{{}, &sleeper}; }

    std::vector<std::chrono::milliseconds> waits() const { return sleeper.waits(); }
};

}  // namespace tarnwick::commands::subtitle_refine::testing
