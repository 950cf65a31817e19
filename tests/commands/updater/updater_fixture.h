#pragma once

// A clean updater world for each test: no proxy variables, the update origin on the fake
// update service, the public key of a key pair made for the test, an empty pending slot.

#include <gtest/gtest.h>

#include <string>

#include "commands/updater/engine.h"
#include "commands/updater/install.h"
#include "commands/updater/network_config.h"
#include "commands/updater/pending_update.h"
#include "support/fake_update_server.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace tarnwick::commands::updater {

class UpdaterTest : public ::testing::Test {
  protected:
    UpdaterTest() {
        for (std::string_view name : kProxyVariables)
            env.unset(std::string(name));
        env.unset("no_proxy");
        env.unset("NO_PROXY");
        set_updater_test_overrides({key.public_key(), std::nullopt});
        reset_relaunch_program_after_update();
    }
    ~UpdaterTest() override {
        reset_updater_test_overrides();
        reset_relaunch_program_after_update();
    }

    // The rejection text of a command that should have failed.
    static std::string rejection(const Result<utils::OrderedJson>& r) {
        EXPECT_FALSE(r.has_value()) << (r ? r->dump() : "");
        return r ? std::string() : r.error().text();
    }

    testing::ScopedEnvironment env;
    testing::MinisignTestKey key;
    testing::FakeUpdateServer server;
    testing::ScopedUpdateOrigin origin{server};
    PendingUpdateState state;
};

}  // namespace tarnwick::commands::updater
