/*
 * Builds the real command table and looks up each registered name to check which thread its
 * command is meant to run on.
 */
#include "main/command_table.h"

#include <gtest/gtest.h>

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

TEST(ShippedCommandTable, BuildsWithEveryNameOnceAndOnlyTheQuickCommandsDirect) {
    // A name registered twice would stop the program at start.
    CommandTable table;
    ASSERT_NO_THROW(table = build_command_table());
    for (const std::string& name : table.names()) {
        const Command* c = table.find(name);
        ASSERT_NE(c, nullptr) << name;
        // A new command that runs on the caller has to be named here, or this test fails.
        const bool direct = name == "greet" || name == "clear_downloaded_update";
        EXPECT_EQ(c->run_on, direct ? RunOn::Caller : RunOn::Worker) << name;
    }
    EXPECT_NE(table.find("greet"), nullptr);
    EXPECT_NE(table.find("log_frontend_event"), nullptr);
}

}  // namespace
}  // namespace tarnwick::main
