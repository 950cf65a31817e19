#pragma once

// A fresh application database in a temporary data directory, stored as the process-wide
// database, with helpers to read and plant preference rows.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/schema.h"
#include "secure_storage/secure_storage.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::api_keys {

class KeyStoreFixture : public ::testing::Test {
  protected:
    void SetUp() override { open_database(std::chrono::milliseconds(10000)); }
    void TearDown() override { database::DB().reset(); }

    // The app's connection settings, but with the given busy timeout and secure delete off.
    void open_database(std::chrono::milliseconds busy_timeout) {
        database::DB().reset();
        const auto dir = data.app_data_dir();
        std::filesystem::create_directories(dir);
        auto connect = database::database_connect_options(dir / database::kDatabaseFileName);
        for (auto& [name, value] : connect.pragmas) {
            if (name == "busy_timeout") {
                value = std::to_string(busy_timeout.count());
            }
        }
        // SQLite's own default (Debian builds it with secure delete on), so that whatever
        // needs secure delete has to switch it on itself.
        connect.pragmas.emplace_back("secure_delete", "OFF");
        auto options = database::database_pool_options();
        options.reap_interval = std::chrono::milliseconds(0);
        auto pool = database::Pool::connect(connect, options);
        ASSERT_TRUE(pool.has_value()) << pool.error().text();
        ASSERT_TRUE(database::initialize_schema(*pool).has_value());
        database::DB().store(
            database::Database{dir, dir / database::kDatabaseFileName, std::move(*pool)});
    }

    database::Pool pool() const { return *database::get_db(); }
    std::filesystem::path db_path() const {
        return data.app_data_dir() / database::kDatabaseFileName;
    }

    std::optional<std::string> value_of(const std::string& key) const {
        auto row = pool().query_optional("SELECT value FROM preferences WHERE key = ?", key);
        EXPECT_TRUE(row.has_value());
        if (!row || !*row)
            return std::nullopt;
        return *(*row)->get<std::string>(0);
    }
    std::optional<std::int64_t> updated_at_of(const std::string& key) const {
        auto row = pool().query_optional("SELECT updated_at FROM preferences WHERE key = ?", key);
        if (!row || !*row)
            return std::nullopt;
        return *(*row)->get<std::int64_t>(0);
    }
    std::int64_t row_count() const {
        return *pool().query_scalar<std::int64_t>("SELECT COUNT(*) FROM preferences");
    }
    void put(const std::string& key, const std::string& value, std::int64_t updated_at = 1) {
        ASSERT_TRUE(pool()
                        .execute("INSERT OR REPLACE INTO preferences (key, value, updated_at) "
                                 "VALUES (?, ?, ?)",
                                 key, value, updated_at)
                        .has_value());
    }
    // Encrypted as the store does it, with this installation's key.
    std::string encrypted(const std::string& plain) const {
        auto key = secure_storage::get_or_create_encryption_key(data.app_data_dir());
        EXPECT_TRUE(key.has_value());
        return *secure_storage::encrypt_data(plain, *key);
    }
    std::optional<std::string> decrypted(const std::string& stored) const {
        auto key = secure_storage::get_or_create_encryption_key(data.app_data_dir());
        auto plain = secure_storage::decrypt_data(stored, *key);
        if (!plain)
            return std::nullopt;
        return *plain;
    }

    testing::TempDataDir data;
};

}  // namespace tarnwick::commands::api_keys
