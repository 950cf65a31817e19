/*
 * Runs the save and delete commands for provider API keys against an on-disk SQLite database and
 * checks what they leave behind. A save trims the typed key, encrypts it, writes it as a
 * preferences row and drops the provider's last_checked row; a delete removes both rows. Tests
 * compare the reply with rows read straight from the table and, in one case, with the raw bytes of
 * the database and its write-ahead log. Rows planted with put go round the commands.
 */
#include "commands/api_keys/api_key_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/key_store_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnwick::commands::api_keys {
namespace TARNWICK_UNITY_ID {

using ApiKeySave = KeyStoreFixture;

// A file that cannot be opened gives an empty string, because the iterator of a failed stream
// equals the end iterator. A search for text that must be absent would then pass, so the erasure
// test also looks for text that must be present.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ApiKeySave, StoresTheKeyEncryptedWithoutTheWhiteSpaceAroundIt) {
    const auto clock = testing::FakeClock::at_unix(1'700'000'123);
    testing::LogCapture logs;
    auto r = save_api_key("GEMINI", " k ", clock);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->to_json_text(), R"({"success":true,"data":null,"error":null})");

    EXPECT_EQ(row_count(), 1);
    const auto stored = value_of("api_keys.gemini.key");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(is_likely_encrypted(*stored));
    EXPECT_EQ(decrypted(*stored), "k");
    EXPECT_EQ(updated_at_of("api_keys.gemini.key"), 1'700'000'123);
    EXPECT_EQ(get_api_key_value("gemini"), "k");
    EXPECT_TRUE(logs.has_message("[API:Save] Saving encrypted API key for gemini"));
    // The search keeps the blanks round the letter: a plain k would also match the word key in the
    // log line expected above.
    EXPECT_FALSE(logs.any_line_contains(" k "));
}

TEST_F(ApiKeySave, PastedBlanksAreTrimmedAndBlanksInsideRefused) {
    struct Case {
        const char* name;
        std::string typed;
        std::optional<std::string> stored;  // nullopt: refused with `error`
        std::string error{};
    };
    // Trimming works on both ends and knows Unicode blanks as well as ASCII ones. A key of nothing
    // but blanks ends up empty and is stored, not refused. Inside the key, a space gives the
    // white-space error, while a line break gives the control-character error although it is a
    // blank too.
    const std::vector<Case> cases = {
        {"trailing line break", "sk-1\n", "sk-1"},
        {"tabs and CRLF", "\t sk-1 \r\n", "sk-1"},
        {"no-break and ideographic spaces", "\u00a0sk-1\u3000", "sk-1"},
        {"only blanks", "  \n", ""},
        {"a space inside", "sk 1", std::nullopt, std::string(kWhiteSpaceInKey)},
        {"a no-break space inside", " sk\u00a01 ", std::nullopt, std::string(kWhiteSpaceInKey)},
        {"a line break inside", "sk-1\nX-Injected:1", std::nullopt,
         std::string(kControlCharactersInKey)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from an empty table makes a row count of 0 after a refusal mean that this very
        // save wrote nothing.
        ASSERT_TRUE(pool().execute("DELETE FROM preferences").has_value());
        auto r = save_api_key("openai", c.typed);
        if (c.stored) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(get_api_key_value("openai"), *c.stored);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.error);
            EXPECT_EQ(row_count(), 0) << "nothing is saved";
        }
    }
}

TEST_F(ApiKeySave, AnEmptyKeyIsStoredAndReadBackEmpty) {
    ASSERT_TRUE(save_api_key("groq", "").has_value());
    EXPECT_EQ(get_api_key_value("groq"), "");
}

TEST_F(ApiKeySave, SavingAgainReplacesTheKeyAndForgetsTheLastCheck) {
    ASSERT_TRUE(save_api_key("openai", "same").has_value());
    const auto first = value_of("api_keys.openai.key");
    put("api_keys.openai.last_checked", "1700000000");
    put("api_keys.groq.last_checked", "1700000000");

    ASSERT_TRUE(save_api_key("openai", "same").has_value());
    const auto second = value_of("api_keys.openai.key");
    EXPECT_NE(first, second);  // a fresh nonce each time
    EXPECT_EQ(value_of("api_keys.openai.last_checked"), std::nullopt);
    EXPECT_EQ(value_of("api_keys.groq.last_checked"), "1700000000");
}

TEST_F(ApiKeySave, TheReplacedKeyLeavesNoTraceInTheDatabaseFiles) {
    // A long key replaced by a short one: without secure delete most of the old cell would
    // stay behind in the page, and without the checkpoint in the write-ahead log.
    ASSERT_TRUE(save_api_key("gemini", std::string(300, 'x')).has_value());
    const std::string old_text = *value_of("api_keys.gemini.key");
    ASSERT_TRUE(save_api_key("gemini", "short").has_value());

    const std::string main_file = file_bytes(db_path());
    const std::string wal_file = file_bytes(db_path().string() + "-wal");
    // Compares in pieces of 32 characters, since a freed cell may be partly overwritten and the
    // whole text would then not be found though long runs of it remain. The 300-byte key makes at
    // least 400 base64 characters, so at least 12 pieces are looked for; a tail shorter than 32 is
    // left out.
    for (std::size_t at = 0; at + 32 <= old_text.size(); at += 32) {
        const std::string piece = old_text.substr(at, 32);
        EXPECT_EQ(main_file.find(piece), std::string::npos) << at;
        EXPECT_EQ(wal_file.find(piece), std::string::npos) << at;
    }
    const std::string current = *value_of("api_keys.gemini.key");
    // Finding the new value in the main file shows that the checkpoint has moved it there from the
    // log, and that the read above returned real content.
    EXPECT_NE(main_file.find(current), std::string::npos);

    ASSERT_TRUE(delete_api_key("gemini").has_value());
    EXPECT_EQ(file_bytes(db_path()).find(current), std::string::npos);
    EXPECT_EQ(file_bytes(db_path().string() + "-wal").find(current), std::string::npos);
}

TEST_F(ApiKeySave, DeleteRemovesBothRowsAndSucceedsWhenNothingIsThere) {
    ASSERT_TRUE(save_api_key("groq", "k").has_value());
    put("api_keys.groq.last_checked", "1700000000");
    put("api_keys.gemini.key", encrypted("other"));

    testing::LogCapture logs;
    auto r = delete_api_key("Groq");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->to_json_text(), R"({"success":true,"data":null,"error":null})");
    EXPECT_EQ(value_of("api_keys.groq.key"), std::nullopt);
    EXPECT_EQ(value_of("api_keys.groq.last_checked"), std::nullopt);
    EXPECT_TRUE(value_of("api_keys.gemini.key").has_value());
    EXPECT_TRUE(logs.has_message("[API:Delete] Deleting API key for groq"));

    // The rows are gone by now, so this delete matches nothing and still counts as done.
    EXPECT_TRUE(delete_api_key("groq").has_value());
}

TEST_F(ApiKeySave, UnsupportedProvidersWriteAndLogNothing) {
    testing::LogCapture logs;
    for (const std::string provider : {" gemini", "", "azure"}) {
        auto saved = save_api_key(provider, "k");
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().text(), "Unsupported provider");
        auto deleted = delete_api_key(provider);
        ASSERT_FALSE(deleted.has_value());
        EXPECT_EQ(deleted.error().text(), "Unsupported provider");
    }
    EXPECT_EQ(row_count(), 0);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ApiKeySave, BothRejectBeforeTheDatabaseIsOpen) {
    database::DB().reset();
    EXPECT_EQ(save_api_key("gemini", "k").error().text(), "Database not initialized");
    EXPECT_EQ(delete_api_key("gemini").error().text(), "Database not initialized");
}

TEST_F(ApiKeySave, AFailedStatementLeavesTheOldRowsAsTheyWere) {
    struct Case {
        const char* name;
        const char* trigger;
        bool on_delete_command;
    };
    // The second case is the one that needs a transaction: its insert has already gone through
    // when the delete of last_checked fails, and the old key must come back.
    const std::vector<Case> cases = {
        {"insert fails",
         "CREATE TRIGGER t BEFORE INSERT ON preferences WHEN NEW.key = 'api_keys.gemini.key' "
         "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
         false},
        {"removing the last check fails after the insert",
         "CREATE TRIGGER t BEFORE DELETE ON preferences WHEN OLD.key = "
         "'api_keys.gemini.last_checked' BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
         false},
        {"delete fails",
         "CREATE TRIGGER t BEFORE DELETE ON preferences BEGIN SELECT RAISE(ABORT, 'disk says "
         "no'); END",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Order matters: the trigger of the previous case would break the save, and the save
        // removes last_checked, so that row is planted after it and the new trigger comes last.
        ASSERT_TRUE(pool().execute("DROP TRIGGER IF EXISTS t").has_value());
        ASSERT_TRUE(save_api_key("gemini", "old").has_value());
        put("api_keys.gemini.last_checked", "1700000000");
        const auto old_key = value_of("api_keys.gemini.key");
        ASSERT_TRUE(pool().execute(c.trigger).has_value());

        auto r = c.on_delete_command ? delete_api_key("gemini") : save_api_key("gemini", "new");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "disk says no");
        // Encryption takes a fresh nonce each time, so equal ciphertext means the old row itself
        // and not a rewritten one.
        EXPECT_EQ(value_of("api_keys.gemini.key"), old_key);
        EXPECT_EQ(value_of("api_keys.gemini.last_checked"), "1700000000");
        EXPECT_EQ(get_api_key_value("gemini"), "old");
    }
}

}  // namespace
}  // namespace tarnwick::commands::api_keys
