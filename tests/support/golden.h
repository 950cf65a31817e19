#pragma once

// Golden files: expected output committed beside the tests. Run a suite with
// TARNWICK_UPDATE_GOLDENS=1 to rewrite its goldens from the current output, then review the
// diff.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick::testing {

inline std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void expect_golden_file(const std::filesystem::path& golden, const std::string& actual) {
    if (std::getenv("TARNWICK_UPDATE_GOLDENS") != nullptr) {
        std::ofstream(golden, std::ios::binary) << actual;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
    EXPECT_EQ(read_text_file(golden), actual) << "golden " << golden;
}

}  // namespace tarnwick::testing
