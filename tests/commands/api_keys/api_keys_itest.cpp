// The API-key commands through the headless host, with the provider fakes standing in for the
// real services.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "secure_storage/secure_storage.h"
#include "support/checksum_fixture.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/headless_host.h"
#include "support/soak_checks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::api_keys {
namespace TARNWICK_UNITY_ID {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;
using utils::Json;
using utils::OrderedJson;

// Each test gets its own data directory, fake services and host program. Commands go through
// `call`, while stored rows are checked over a second database connection, so what a command
// answers and what it wrote are tested separately.
class ApiKeysThroughHost : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = fakes.environment();
        env.emplace_back("NO_COLOR", "1");
        // The host is started here, not with the fixture, because its environment must already
        // carry the settings of the fakes.
        host.emplace(testing::headless_program(), env);
        // The start-up task opens the database in the background.
        if (!testing::wait_until([&] {
                // A status query changes nothing, so it can be repeated until it resolves. A reply
                // without "ok" counts as not ready, and the fatal failure below keeps the test
                // body from running.
                return call("get_api_key_status", {{"provider", "gemini"}}).value("ok", false);
            }))
            FAIL() << "the database never opened";
    }

    Json call(std::string_view cmd, const OrderedJson& args) { return host->call(cmd, args); }
    // The reply's value when it resolved; fails the test otherwise.
    Json value(std::string_view cmd, const OrderedJson& args) {
        const Json r = call(cmd, args);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("value", Json());
    }
    // The bare rejection text.
    std::string rejection(std::string_view cmd, const OrderedJson& args) {
        const Json r = call(cmd, args);
        // The default is true, so a reply that lacks "ok" altogether fails here instead of passing
        // as a rejection.
        EXPECT_FALSE(r.value("ok", true)) << r.dump();
        // When the error is not a plain string the whole reply is returned, so the caller's
        // comparison fails with the reply in its message.
        return r.value("error", Json()).is_string() ? r["error"].get<std::string>() : r.dump();
    }

    database::Connection db() const {
        // This opens the file the running host also has open. The busy timeout lets a query wait
        // up to five seconds for a lock instead of failing at once.
        auto c = database::Connection::open({.filename = data.app_data_dir() / "tarnwick.db",
                                             .mode = database::OpenMode::ReadWrite,
                                             .pragmas = {{"busy_timeout", "5000"}}});
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }
    std::vector<std::pair<std::string, std::string>> rows() const {
        auto c = db();
        // The fixed order lets tests address rows by index.
        auto all = c.query_all("SELECT key, value FROM preferences ORDER BY key");
        EXPECT_TRUE(all.has_value());
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : *all)
            out.emplace_back(*r.get<std::string>(0), *r.get<std::string>(1));
        return out;
    }
    std::vector<std::string> log_lines_after_exit() {
        // The host has to finish before its log is read, or late lines could be missing. Call this
        // after the last command of a test.
        EXPECT_EQ(host->wait_exit(), 0);
        return testing::read_log_lines(data.app_data_dir());
    }
    static bool has_line(const std::vector<std::string>& lines, std::string_view text) {
        // Matching a part of the line leaves out whatever else the logger puts around the text.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    testing::TempDataDir data;
    testing::FakeProviders fakes;
    // Declared last, so it is destroyed first: the host goes away before the fake servers and the
    // data directory it uses.
    std::optional<testing::HeadlessHost> host;
};

const Json kOkEmpty = Json::parse(R"({"success":true,"data":null,"error":null})");

TEST_F(ApiKeysThroughHost, SavesOneEncryptedRowThatDecryptsToTheTrimmedKey) {
    // The provider's case is folded and the key's outer whitespace dropped: "GEMINI" gives the row
    // `api_keys.gemini.key`, and " k \n" decrypts to "k" below.
    EXPECT_EQ(value("save_api_key", {{"provider", "GEMINI"}, {"key", " k \n"}}), kOkEmpty);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "api_keys.gemini.key");
    // Asking for the key with the host's own data directory yields the one the host encrypted
    // with; a different key would make the decryption below fail.
    auto key = secure_storage::get_or_create_encryption_key(data.app_data_dir());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(secure_storage::decrypt_data(stored[0].second, *key).value_or("?"), "k");

    const auto lines = log_lines_after_exit();
    EXPECT_TRUE(has_line(lines, "INFO [API:Save] Saving encrypted API key for gemini"));
}

TEST_F(ApiKeysThroughHost, UnsupportedProvidersAreRejectedAndNothingIsWritten) {
    // Case is folded but whitespace is not trimmed from a provider name, so " gemini" is refused
    // just like an empty or unknown one.
    for (const char* provider : {" gemini", "", "azure"}) {
        EXPECT_EQ(rejection("save_api_key", {{"provider", provider}, {"key", "k"}}),
                  "Unsupported provider");
        EXPECT_EQ(rejection("delete_api_key", {{"provider", provider}}), "Unsupported provider");
        EXPECT_EQ(rejection("get_api_key_status", {{"provider", provider}}),
                  "Unsupported provider");
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(ApiKeysThroughHost, StatusMasksTheStoredKeyAndDeleteForgetsIt) {
    value("save_api_key", {{"provider", "openai"}, {"key", "sk-proj-abcdefgh12345678"}});
    value("save_api_key", {{"provider", "groq"}, {"key", "gsk_12345"}});
    // The first and last eight characters are shown and the middle "abcdefgh" is withheld.
    // `last_checked` is null because no key test has run yet.
    EXPECT_EQ(value("get_api_key_status", {{"provider", "OpenAI"}}),
              Json::parse(R"({"success":true,"data":{"configured":true,"last_checked":null,)"
                          R"("key_prefix":"sk-proj-","key_suffix":"12345678","problem":null},)"
                          R"("error":null})"));
    // This key has nine characters, so eight from each end would reveal all of it; the prefix is
    // cut to four.
    EXPECT_EQ(value("get_api_key_status", {{"provider", "groq"}})["data"]["key_prefix"], "gsk_");

    EXPECT_EQ(value("delete_api_key", {{"provider", "openai"}}), kOkEmpty);
    EXPECT_EQ(value("get_api_key_status", {{"provider", "openai"}})["data"]["configured"], false);
    // The row left is the one for groq, so deleting one provider's key does not touch another's.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ApiKeysThroughHost, APlaintextRowIsRefusedAtLookup) {
    // The row is planted directly in the table, since saving through the command would encrypt it.
    ASSERT_TRUE(db().execute("INSERT INTO preferences (key, value, updated_at) VALUES (?, ?, ?)",
                             "api_keys.gemini.key", "AIzaSy-pasted-by-hand", 1)
                    .has_value());
    EXPECT_EQ(value("get_api_key_status", {{"provider", "gemini"}})["data"]["configured"], false);
    // A null key asks for the stored one. The plaintext row is treated as no key at all, so the
    // test stops before a request is sent.
    EXPECT_EQ(rejection("test_gemini_api_key", {{"key", nullptr}}), "No Gemini API key configured");
    EXPECT_EQ(fakes.gemini.request_count(), 0u);
    EXPECT_EQ(rows().size(), 1u);  // left where it is

    const auto lines = log_lines_after_exit();
    EXPECT_TRUE(has_line(lines, "WARN [API:Get] Refusing to use plaintext API key for gemini"));
    EXPECT_FALSE(has_line(lines, "AIzaSy-pasted-by-hand"));
}

TEST_F(ApiKeysThroughHost, ALostKeyFileSaysTheStoredKeyCannotBeReadAndADamagedOneIsReplaced) {
    const auto key_file = data.app_data_dir() / ".secrets_key";
    value("save_api_key", {{"provider", "openai"}, {"key", "sk-proj-abcdefgh12345678"}});
    // The encrypted row stays in the table, but the key that opens it is gone. The status must
    // notice this while the host is running, and `problem` gives the user the reason.
    std::filesystem::remove(key_file);
    const Json lost = value("get_api_key_status", {{"provider", "openai"}})["data"];
    EXPECT_EQ(lost["configured"], false);
    EXPECT_EQ(lost["problem"], "stored key cannot be read; enter it again");

    // A damaged key file: saving works at once, and the old file is kept aside.
    testing::write_file(key_file, "damaged!");
    // The save has to succeed on the first try, and the status after it shows that the new row can
    // be read with the replacement key.
    EXPECT_EQ(value("save_api_key", {{"provider", "openai"}, {"key", "sk-new-key-12345"}}),
              kOkEmpty);
    const Json saved = value("get_api_key_status", {{"provider", "openai"}})["data"];
    EXPECT_EQ(saved["configured"], true);
    EXPECT_EQ(saved["problem"], nullptr);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(data.app_data_dir())) {
        const std::string name = entry.path().filename().string();
        // Only the start of the name is fixed, so the directory is searched; the full name is
        // needed again for the log check.
        if (name.starts_with(".secrets_key.damaged-"))
            aside.push_back(name);
    }
    // Exactly one file may be set aside, although several commands have used the key since. The
    // fatal check also guards the index below.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_text_file(data.app_data_dir() / aside[0]), "damaged!");

    const auto lines = log_lines_after_exit();
    EXPECT_TRUE(has_line(
        lines, "WARN [Secrets] The secret key file could not be read; kept it as " + aside[0]));
    // "damaged!" holds a character outside the Base64 alphabet; the decoder's own wording about it
    // must not reach the log.
    EXPECT_FALSE(has_line(lines, "Base64 symbol"));
}

// One row per service, so that a single test body can cover them all and a new service needs only
// a new row.
struct ProviderCase {
    const char* name;
    const char* command;
    const char* path;
    const char* key_header;
    const char* key_prefix;  // before the key in that header
    // A function instead of a reference, because the table exists before any fixture does and each
    // test has its own fakes.
    FakeServer& (*server)(testing::FakeProviders&);
    FakeReply (*refusal)();  // the service's answer to a key it does not know
};

// Gemini takes the bare key in a header of its own, hence the empty prefix; the other two expect
// "Bearer " before it.
const std::vector<ProviderCase> kProviders = {
    {"openai", "test_openai_api_key", "/v1/models", "authorization", "Bearer ",
     [](testing::FakeProviders& f) -> FakeServer& { return f.openai; },
     &testing::FakeWhisper::openai_invalid_key},
    {"gemini", "test_gemini_api_key", "/v1beta/models", "x-goog-api-key", "",
     [](testing::FakeProviders& f) -> FakeServer& { return f.gemini; },
     &testing::FakeGemini::refused_key},
    {"groq", "test_groq_api_key", "/openai/v1/models", "authorization", "Bearer ",
     [](testing::FakeProviders& f) -> FakeServer& { return f.groq; },
     &testing::FakeWhisper::groq_invalid_key},
};

TEST_F(ApiKeysThroughHost, EachKeyTestSendsItsRequestAndAnswersTheVerdict) {
    for (const ProviderCase& p : kProviders) {
        SCOPED_TRACE(p.name);
        FakeServer& server = p.server(fakes);
        // The key differs per provider, so a request carrying another provider's key would show.
        // The shared start "key-for-" is what the log is searched for at the end.
        const std::string key = std::string("key-for-") + p.name;
        value("save_api_key", {{"provider", p.name}, {"key", key}});

        // The stored key, accepted.
        EXPECT_EQ(
            value(p.command, {{"key", nullptr}}),
            Json::parse(R"({"success":true,"data":{"ok":true,"message":null},"error":null})"));
        // Saving must not contact the service, and the key test must do so once.
        ASSERT_EQ(server.request_count(), 1u);
        const RecordedRequest sent = server.requests()[0];
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, p.path);
        EXPECT_EQ(sent.header(p.key_header), std::string(p.key_prefix) + key);
        EXPECT_EQ(sent.header("accept"), "application/json");
        EXPECT_EQ(sent.header("user-agent"),
                  "Mozilla/5.0 Tarnwick/1.0 (+https://tarnwick.invalid)");
        EXPECT_TRUE(value("get_api_key_status", {{"provider", p.name}})["data"]["last_checked"]
                        .is_number());

        // A typed key the service refuses; Gemini's refusal is read from its answer and says
        // which service refused it.
        server.enqueue("GET", p.path, p.refusal());
        const std::string refused = std::string(p.name) == "gemini"
                                        ? "Invalid API key (Gemini)"
                                        : "HTTP 401 Unauthorized";
        // A refused key is still a resolved command, so this goes through `value` and not
        // `rejection`; the failure is told inside the envelope. The code is HTTP_401 for all
        // three, and only the message differs.
        EXPECT_EQ(value(p.command, {{"key", "typed"}}),
                  Json::parse(R"({"success":false,"data":{"ok":false,"message":"HTTP_401"},)"
                              R"("error":{"code":"HTTP_401","message":")" +
                              refused + R"(","details":null}})"));
        // The typed key must be sent even though another one is stored.
        EXPECT_EQ(server.requests().back().header(p.key_header),
                  std::string(p.key_prefix) + "typed");
    }
    const auto lines = log_lines_after_exit();
    EXPECT_TRUE(has_line(lines, "INFO [API:Test] Testing OpenAI with stored key from database"));
    EXPECT_TRUE(has_line(lines, "INFO [API:Test] Gemini test result: success (HTTP 200)"));
    EXPECT_TRUE(has_line(lines, "INFO [API:Test] Groq test result: failed (HTTP 401)"));
    EXPECT_FALSE(has_line(lines, "key-for-"));
}

TEST_F(ApiKeysThroughHost, KeyTestsThatCannotBeSentSendNothing) {
    for (const ProviderCase& p : kProviders) {
        SCOPED_TRACE(p.name);
        const std::string display = std::string(p.name) == "openai"   ? "OpenAI"
                                    : std::string(p.name) == "gemini" ? "Gemini"
                                                                      : "Groq";
        // With the argument left out the stored key is wanted, and nothing has been saved in this
        // test.
        EXPECT_EQ(rejection(p.command, OrderedJson::object()),
                  "No " + display + " API key configured");
        // A masked key gets the same answer as a missing one, so a display value sent back is not
        // tried as a real key.
        EXPECT_EQ(rejection(p.command, {{"key", "sk-****"}}),
                  "No " + display + " API key configured");
        // A line break inside a header value would end that header and begin another, so the key
        // is refused before a request is built.
        EXPECT_EQ(rejection(p.command, {{"key", "sk-a\r\nX-Injected: yes"}}),
                  "API key contains control characters");
        EXPECT_EQ(rejection(p.command, {{"key", "sk-a b"}}),
                  "API key contains spaces inside; paste the key again without them");
        // Checked after all four attempts, so none of them may have reached the service.
        EXPECT_EQ(p.server(fakes).request_count(), 0u);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::api_keys
