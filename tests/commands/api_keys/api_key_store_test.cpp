/*
 * Checks the rules for stored API keys: provider and row names, the shape test that tells
 * ciphertext from plaintext, the masked parts for display, and the lookup that decrypts a row. A
 * lookup yields no key for a row it refuses, while require_api_key retries and turns the failure
 * into an error. The last tests cover the write-ahead-log checkpoint that follows a save. The
 * retry settings outlive a single test, so the test that changes them puts them back.
 */
#include "commands/api_keys/api_key_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/api_keys/key_store_fixture.h"
#include "database/connection.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnwick::commands::api_keys {
namespace TARNWICK_UNITY_ID {

TEST(ApiKeyNames, ProviderNamesAreNormalisedWithoutTrimming) {
    for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
             {"gemini", "gemini"}, {"Gemini", "gemini"}, {"OPENAI", "openai"}, {"GrOq", "groq"}}) {
        auto r = normalize_provider(given);
        ASSERT_TRUE(r.has_value()) << given;
        EXPECT_EQ(*r, expected);
    }
    for (const std::string bad : {" gemini", "groq ", "", "azure", "open ai", "gemini\n"}) {
        auto r = normalize_provider(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().text(), "Unsupported provider");
    }
}

TEST(ApiKeyNames, PreferenceKeys) {
    EXPECT_EQ(pref_key_for_provider("openai", "key"), "api_keys.openai.key");
    const auto keys = deletion_pref_keys_for_provider("groq");
    EXPECT_EQ(keys[0], "api_keys.groq.key");
    EXPECT_EQ(keys[1], "api_keys.groq.last_checked");
}

TEST(ApiKeyNames, EncryptedLookingValues) {
    const std::string forty = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";  // 30 bytes
    ASSERT_EQ(forty.size(), 40u);
    struct Case {
        std::string value;
        bool encrypted;
    };
    // A value passes when it is long enough and strict base64: whole groups of four, the standard
    // alphabet, correct fill. 36 characters plus YQ== hold 27 + 1 bytes; in YR== the R is 17, or
    // 010001, whose low four bits belong to no byte and must be zero. The row with the blank keeps
    // the length at 40, so the blank alone fails it. The sk-proj key is 44 long, a multiple of
    // four, and fails on its hyphens.
    for (const Case& c : std::vector<Case>{
             {forty, true},
             {"QUJD", false},               // valid but short
             {forty.substr(0, 38), false},  // no "=" fill
             {forty.substr(0, 39), false},
             {forty.substr(0, 36) + "YQ==", true},   // padded, 40 long
             {forty.substr(0, 36) + "YR==", false},  // spare bits not zero
             {forty + "\n", false},
             {forty.substr(0, 20) + " " + forty.substr(21), false},
             {forty.substr(0, 39) + "-", false},
             {forty.substr(0, 39) + "_", false},
             {"sk-proj-abcdefghijklmnopqrstuvwxyz0123456789", false},
         }) {
        EXPECT_EQ(is_likely_encrypted(c.value), c.encrypted) << c.value;
    }
}

TEST(ApiKeyNames, DisplayPartsCountCharacters) {
    using Parts = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Case {
        std::string key;
        Parts parts;
    };
    const std::string e = "\xC3\xA9";  // é, two bytes
    std::string e17;
    for (int i = 0; i < 17; ++i)
        e17 += e;
    // Up to 4 characters nothing is shown, from 5 to 16 the first four, and from 17 the first and
    // last eight, so at least one character stays hidden: of the 17 letters a to q that is i. The
    // é rows prove that characters are counted, not bytes. The 17 é take 34 bytes; bytes 0 to 15
    // are the prefix, 16 and 17 the hidden one, and 18 onward the suffix.
    for (const Case& c : std::vector<Case>{
             {"", {std::nullopt, std::nullopt}},
             {"abcd", {std::nullopt, std::nullopt}},
             {"abcde", {"abcd", std::nullopt}},
             {"abcdefghijklmnop", {"abcd", std::nullopt}},
             {"abcdefghijklmnopq", {"abcdefgh", "jklmnopq"}},
             {e + e + e + e + e, {e + e + e + e, std::nullopt}},
             {e17, {e17.substr(0, 16), e17.substr(18)}},
         }) {
        EXPECT_EQ(api_key_display_parts(c.key), c.parts) << c.key;
    }
}

TEST(ApiKeyNames, KeysWithControlCharactersCannotGoIntoAHeader) {
    // The string with a NUL needs its length of 3 given, because a plain literal would end at the
    // NUL and leave just the a.
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nb", "a\nb", "a\tb", std::string("a\0b", 3), "a\x7f"}) {
        auto r = check_api_key_for_header(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "API key contains control characters");
    }
    EXPECT_TRUE(check_api_key_for_header(" sk-abc \xC3\xA9 ").has_value());
}

using ApiKeyLookup = KeyStoreFixture;

TEST_F(ApiKeyLookup, UsesOnlyEncryptedValuesAndWarnsAboutTheRest) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nothing: no row
        std::optional<std::string> expected;
        std::string warning;  // expected warning's start; empty: none
    };
    // Has the shape of ciphertext but was not made with this store's key, so it passes the shape
    // test and fails in decryption.
    const std::string foreign = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
    const std::vector<Case> cases = {
        {"encrypted", encrypted(" sk-live \xC3\xA9"), " sk-live \xC3\xA9", ""},
        {"encrypted empty key", encrypted(""), "", ""},
        {"plaintext", "sk-pasted-into-the-table", std::nullopt,
         "[API:Get] Refusing to use plaintext API key for gemini"},
        {"blank", " \t\r\n\xE3\x80\x80", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
        {"other installation's key", foreign, std::nullopt,
         "[API:Get] Failed to decrypt API key for gemini: "},
        {"no row", std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool().execute("DELETE FROM preferences").has_value());
        if (c.stored)
            put("api_keys.gemini.key", *c.stored);
        testing::LogCapture logs;
        EXPECT_EQ(get_api_key_value("GEMINI"), c.expected);
        const auto records = logs.records();
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty()) << records.front().message;
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, logger::Level::Warn);
            EXPECT_TRUE(records[0].message.starts_with(c.warning)) << records[0].message;
        }
        // A refused value is left where it is.
        EXPECT_EQ(value_of("api_keys.gemini.key"), c.stored);
    }
}

TEST_F(ApiKeyLookup, NothingForUnknownProvidersOrBeforeTheDatabaseIsOpen) {
    // With a good key stored, an empty answer can come from the provider name or the closed
    // database and not from a missing row.
    put("api_keys.gemini.key", encrypted("k"));
    testing::LogCapture logs;
    EXPECT_EQ(get_api_key_value("azure"), std::nullopt);
    EXPECT_EQ(get_api_key_value(" gemini"), std::nullopt);
    database::DB().reset();
    EXPECT_EQ(get_api_key_value("gemini"), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
}

// A stored key that cannot be read is not a missing key: the read is tried again, and a key
// that still cannot be read says so instead of "not configured". Each failure says what it is
// by its reason: a missing key names its provider, a value that does not decrypt cannot be
// mended by asking again, a busy database is neither.
TEST_F(ApiKeyLookup, AKeyThatCannotBeReadIsTriedAgainThenSaysSo) {
    testing::FakeSleeper sleeper;
    api_key_read_retry().sleeper = &sleeper;
    const std::string foreign = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::size_t failing_reads;
        std::string expected;  // the key, or the error's text
        std::size_t waits;
        std::string reason;    // the error's
        std::string provider;  // the error's
    };
    // Two failed reads cost two waits and the next read succeeds, while a lasting failure is given
    // up after 3 waits; the 10 failures outnumber those retries. A missing row is a final answer
    // and is not asked for again. A value that does not decrypt goes through the retries too, but
    // carries a reason and a provider, which a locked database does not.
    const std::vector<Case> cases = {
        {"read at once", encrypted("sk-1"), 0, "sk-1", 0, "", ""},
        {"a busy moment", encrypted("sk-1"), 2, "sk-1", 2, "", ""},
        {"every read fails", encrypted("sk-1"), 10,
         "The stored API key could not be read: database is locked", 3, "", ""},
        {"no key stored", std::nullopt, 0, "Gemini API key not configured", 0,
         std::string(kApiKeyNotConfiguredReason), "gemini"},
        {"a key that does not decrypt", foreign, 0, "The stored API key could not be read: ", 3,
         std::string(kApiKeyUnreadableReason), "gemini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool().execute("DELETE FROM preferences").has_value());
        if (c.stored)
            put("api_keys.gemini.key", *c.stored);
        api_key_read_retry().failing_reads = c.failing_reads;
        // The sleeper is shared by the cases and its list keeps growing, so the difference gives
        // this case's waits.
        const std::size_t waited = sleeper.waits().size();
        const Result<std::string> key = require_api_key("gemini", "Gemini API key not configured");
        const std::string got = key ? *key : key.error().text();
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
        EXPECT_EQ(sleeper.waits().size() - waited, c.waits);
        if (!key) {
            EXPECT_EQ(key.error().kind, ErrorKind::other);
            EXPECT_EQ(key.error().service.reason, c.reason);
            EXPECT_EQ(key.error().service.provider, c.provider);
        }
    }
    // The settings outlive this test and hold a pointer to the local sleeper, which must not stay
    // there once the sleeper is gone.
    api_key_read_retry() = ApiKeyReadRetry{};
}

class ApiKeyCheckpoint : public KeyStoreFixture {
  protected:
    // The 50 milliseconds match the busy_timeout of the second connection below. SQLite lets a
    // checkpoint held up by a reader wait for the busy timeout before it reports busy.
    void SetUp() override { open_database(std::chrono::milliseconds(50)); }
};

TEST_F(ApiKeyCheckpoint, QuietWhenTheLogCanBeTruncated) {
    testing::LogCapture logs("warn");
    ASSERT_TRUE(save_api_key("gemini", "k").has_value());
    EXPECT_TRUE(logs.records().empty());
    const auto r = run_wal_checkpoint(pool(), "TRUNCATE");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->busy, 0);
    EXPECT_EQ(std::filesystem::file_size(db_path().string() + "-wal"), 0u);
}

TEST_F(ApiKeyCheckpoint, AReaderKeepsBothCheckpointsBusyAndEachIsReported) {
    auto reader = database::Connection::open({.filename = db_path(),
                                              .mode = database::OpenMode::ReadWrite,
                                              .pragmas = {{"busy_timeout", "50"}}});
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->execute_batch("BEGIN").has_value());
    // A plain BEGIN takes no lock yet; this first read takes the snapshot that pins the log. In
    // WAL mode a reader does not stop a writer, so the save below succeeds, but neither TRUNCATE
    // nor RESTART can finish while the reader holds on.
    ASSERT_TRUE(reader->query_all("SELECT * FROM preferences").has_value());

    testing::LogCapture logs("warn");
    ASSERT_TRUE(save_api_key("gemini", "k").has_value());
    const auto lines = logs.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].message.starts_with(
        "[API:Storage] WAL truncate checkpoint for gemini API key was busy (busy=1, log="))
        << lines[0].message;
    EXPECT_TRUE(lines[0].message.ends_with("), trying RESTART")) << lines[0].message;
    EXPECT_TRUE(lines[1].message.starts_with(
        "[API:Storage] WAL restart checkpoint for gemini API key was busy (busy=1, log="))
        << lines[1].message;
    EXPECT_TRUE(lines[1].message.ends_with(")")) << lines[1].message;

    ASSERT_TRUE(reader->execute_batch("COMMIT").has_value());
    EXPECT_EQ(run_wal_checkpoint(pool(), "TRUNCATE")->busy, 0);
}

TEST_F(ApiKeyCheckpoint, OnlySqliteModeWordsAreRun) {
    auto r = run_wal_checkpoint(pool(), "TRUNCATE); DROP TABLE preferences; --");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(run_wal_checkpoint(pool(), "RESTART").has_value());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::api_keys
