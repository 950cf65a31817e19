#pragma once

// A clean updater world for each test: no proxy variables, the update origin on the fake
// update service, the public key of a key pair made for the test, an empty pending slot.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "commands/updater/engine.h"
#include "commands/updater/install.h"
#include "commands/updater/network_config.h"
#include "commands/updater/pending_update.h"
#include "platform/temp_path.h"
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
        set_updater_test_overrides({key.public_key(), std::nullopt, downloads.path()});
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

    // A package file in the download folder, as a download leaves it.
    std::shared_ptr<const PackageFile> package_file(std::string_view bytes) {
        auto file = std::make_shared<const PackageFile>(
            downloads.path() / ("pending-" + std::to_string(++files_) + ".part"));
        std::ofstream(file->path(), std::ios::binary) << bytes;
        return file;
    }
    static std::string contents(const PackageFile& file) {
        std::ifstream in(file.path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    platform::TempDir downloads = *platform::TempDir::create("tarnwick_test_updates_");
    int files_ = 0;
    testing::ScopedEnvironment env;
    testing::MinisignTestKey key;
    testing::FakeUpdateServer server;
    testing::ScopedUpdateOrigin origin{server};
    PendingUpdateState state;
};

}  // namespace tarnwick::commands::updater
