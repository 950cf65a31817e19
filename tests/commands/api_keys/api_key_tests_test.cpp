/*
 * Checks the commands that report a key's status and that try a key out by asking the provider for
 * its model list, with local fake servers in the providers' place. A test command takes the typed
 * key or falls back to the stored one, sends a GET, turns the status and error body into a
 * verdict, and after a good one records the time if that key is still stored. A verdict, good or
 * bad, comes back as a reply; a missing key, a lost connection or a failed record comes back as an
 * error.
 */
#include "commands/api_keys/api_key_tests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_commands.h"
#include "commands/api_keys/key_store_fixture.h"
#include "support/fake_clock.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"

namespace tarnwick::commands::api_keys {
namespace TARNWICK_UNITY_ID {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;

TEST(ApiKeyStatusText, LastCheckedIsASigned64BitNumberOrNothing) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
    };
    // The whole text must be a number: one sign at most, then digits, with no blanks. The lowest
    // and highest 64-bit values are accepted, and one past the maximum gives nothing instead of
    // wrapping round. An unreadable time is thus treated like a missing one.
    for (const Case& c : std::vector<Case>{
             {"1700000000", 1700000000},
             {"+17", 17},
             {"-5", -5},
             {"9223372036854775807", INT64_MAX},
             {"-9223372036854775808", INT64_MIN},
             {"9223372036854775808", std::nullopt},
             {"", std::nullopt},
             {"+", std::nullopt},
             {"-", std::nullopt},
             {"+-5", std::nullopt},
             {" 17", std::nullopt},
             {"17 ", std::nullopt},
             {"1.5", std::nullopt},
             {"12a", std::nullopt},
         }) {
        EXPECT_EQ(parse_last_checked(c.text), c.value) << c.text;
    }
}

TEST(ApiKeyStatusText, ReasonPhrases) {
    EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
    EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

using ApiKeyStatusCommand = KeyStoreFixture;

TEST_F(ApiKeyStatusCommand, ReportsConfiguredMaskedKeyAndLastCheck) {
    // A second key, different from the store's own, makes a well-formed ciphertext that the store
    // cannot open.
    secure_storage::Key other_key{};
    other_key.fill(7);
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> last_checked;
        std::string reply;
    };
    // configured is true when the stored value decrypts, and last_checked is reported whether it
    // does or not. Prefix and suffix follow the display rule: 24 characters show eight at each
    // end, 8 show the first four, and 4 show nothing. Plaintext counts as no key and raises no
    // problem, while ciphertext that does not open sets problem, so that the user is asked to
    // enter the key again. A time with a trailing blank reads as null.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt,
         R"({"configured":false,"last_checked":null,"key_prefix":null,"key_suffix":null,"problem":null})"},
        {"long key", encrypted("sk-abcdefgh-XYZ-12345678"), "1700000000",
         R"({"configured":true,"last_checked":1700000000,"key_prefix":"sk-abcde","key_suffix":"12345678","problem":null})"},
        {"short key", encrypted("gsk_1234"), "+17",
         R"({"configured":true,"last_checked":17,"key_prefix":"gsk_","key_suffix":null,"problem":null})"},
        {"plaintext in the table", "sk-plaintext", "1700000000",
         R"({"configured":false,"last_checked":1700000000,"key_prefix":null,"key_suffix":null,"problem":null})"},
        {"unreadable last check", encrypted("abcd"), "17 ",
         R"({"configured":true,"last_checked":null,"key_prefix":null,"key_suffix":null,"problem":null})"},
        {"encrypted with another key", secure_storage::encrypt_data("sk-lost", other_key).value(),
         "1700000000",
         R"({"configured":false,"last_checked":1700000000,"key_prefix":null,"key_suffix":null,"problem":"stored key cannot be read; enter it again"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool().execute("DELETE FROM preferences").has_value());
        if (c.stored)
            put("api_keys.openai.key", *c.stored);
        if (c.last_checked)
            put("api_keys.openai.last_checked", *c.last_checked);
        auto r = get_api_key_status("OpenAI");
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->to_json_text(), R"({"success":true,"data":)" + c.reply + R"(,"error":null})");
    }
}

TEST_F(ApiKeyStatusCommand, RejectsUnknownProvidersAndAClosedDatabase) {
    EXPECT_EQ(get_api_key_status("azure").error().text(), "Unsupported provider");
    database::DB().reset();
    EXPECT_EQ(get_api_key_status("gemini").error().text(), "Database not initialized");
}

// One provider's test command and what its request must look like.
struct Provider {
    // The lower-case name appears in row keys and in the skip messages; display is the spelling
    // used in errors and in the other log lines checked here.
    const char* name;
    const char* display;
    // Picks the server out of a fixture's fakes, because the table lives as long as the process
    // while the fakes belong to a single test.
    std::function<FakeServer&(testing::FakeProviders&)> server;
    std::function<Result<api_response::ApiResponse>(const std::optional<std::string>&,
                                                    const utils::Clock&)>
        test;
    const char* path;
    const char* key_header;
    std::string (*header_value)(const std::string& key);
    // How the service answers a key it does not know.
    FakeReply (*refusal)();
};

std::string bearer(const std::string& key) {
    return "Bearer " + key;
}
std::string bare(const std::string& key) {
    return key;
}

// The order is part of the contract: tests below pick OpenAI as 0, Gemini as 1 and Groq as 2. The
// server lambdas spell out their return type, since a deduced one would be a value and not a
// reference to the running server. The table is built once and returned by reference, so a
// Provider& taken from it stays valid.
const std::vector<Provider>& providers() {
    static const std::vector<Provider> all = {
        {"openai", "OpenAI", [](testing::FakeProviders& f) -> FakeServer& { return f.openai; },
         [](const auto& k, const auto& c) { return test_openai_api_key(k, c); }, "/v1/models",
         "authorization", &bearer, &testing::FakeWhisper::openai_invalid_key},
        {"gemini", "Gemini", [](testing::FakeProviders& f) -> FakeServer& { return f.gemini; },
         [](const auto& k, const auto& c) { return test_gemini_api_key(k, c); }, "/v1beta/models",
         "x-goog-api-key", &bare, &testing::FakeGemini::refused_key},
        {"groq", "Groq", [](testing::FakeProviders& f) -> FakeServer& { return f.groq; },
         [](const auto& k, const auto& c) { return test_groq_api_key(k, c); }, "/openai/v1/models",
         "authorization", &bearer, &testing::FakeWhisper::groq_invalid_key},
    };
    return all;
}

class ApiKeyTest : public KeyStoreFixture {
  protected:
    std::string last_checked_key(const Provider& p) const {
        return std::string("api_keys.") + p.name + ".last_checked";
    }

    testing::FakeProviders fakes;
    // Must come after fakes: members are built in order and destroyed in reverse, so the servers
    // exist before this object refers to them and outlive it.
    testing::ScopedServiceOrigins origins{fakes};
    testing::FakeClock clock = testing::FakeClock::at_unix(1'700'000'500);
};

TEST_F(ApiKeyTest, SendsTheModelListRequestWithTheKeyInItsHeader) {
    for (const Provider& p : providers()) {
        SCOPED_TRACE(p.name);
        FakeServer& server = p.server(fakes);
        testing::LogCapture logs;
        auto r = p.test(" typed-key-1\n", clock);  // pasted with blanks around it
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->to_json_text(),
                  R"({"success":true,"data":{"ok":true,"message":null},"error":null})");

        ASSERT_EQ(server.request_count(), 1u);
        const RecordedRequest sent = server.requests()[0];
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, p.path);
        EXPECT_EQ(sent.body, "");
        // The header holds the key without the blank before it and the line break after it, so
        // trimming applies to typed keys under test as well as to saved ones.
        EXPECT_EQ(sent.header(p.key_header), p.header_value("typed-key-1"));
        EXPECT_EQ(sent.header("accept"), "application/json");
        EXPECT_EQ(sent.header("user-agent"),
                  "Mozilla/5.0 Tarnwick/1.0 (+https://tarnwick.invalid)");
        // The key travels in its own header only.
        const char* other =
            std::string(p.key_header) == "authorization" ? "x-goog-api-key" : "authorization";
        EXPECT_FALSE(sent.header(other).has_value());

        EXPECT_TRUE(logs.has_message(std::string("[API:Test] Testing ") + p.display +
                                     " with provided key"));
        EXPECT_TRUE(logs.has_message(std::string("[API:Test] ") + p.display +
                                     " test result: success (HTTP 200)"));
        EXPECT_FALSE(logs.any_line_contains("typed-key"));
        // Nothing stored, so nothing is recorded.
        EXPECT_TRUE(logs.has_message(std::string("[API:Test] Skipping ") + p.name +
                                     " last_checked update because key is no longer configured"));
        EXPECT_EQ(value_of(last_checked_key(p)), std::nullopt);
    }
}

TEST_F(ApiKeyTest, ARejectedKeyAnswersTheStatusInBothDataAndError) {
    for (const Provider& p : providers()) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(save_api_key(p.name, "good").has_value());
        // The fake answers a wrong key as the real service does (Gemini with 400).
        FakeServer& server = p.server(fakes);
        // The reply is kept because its status is needed again for the log line. For Gemini the
        // log names the status that came over the wire, 400, while the reply to the caller says
        // HTTP_401; for the other two both are 401.
        const FakeReply refusal = p.refusal();
        server.enqueue("GET", p.path, refusal);
        testing::LogCapture logs;
        auto r = p.test("wrong", clock);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        const std::string said =
            p.name == std::string("gemini") ? "Invalid API key (Gemini)" : "HTTP 401 Unauthorized";
        EXPECT_EQ(r->to_json_text(), R"({"success":false,"data":{"ok":false,"message":"HTTP_401"},)"
                                     R"("error":{"code":"HTTP_401","message":")" +
                                         said + R"(","details":null}})");
        EXPECT_TRUE(logs.has_message(std::string("[API:Test] ") + p.display +
                                     " test result: failed (HTTP " +
                                     std::to_string(refusal.status) + ")"));
        EXPECT_EQ(value_of(last_checked_key(p)), std::nullopt);
    }
}

// Gemini answers a wrong key with 400 INVALID_ARGUMENT and names it in its details; any other
// 400 stays the status it is, whatever its message says, and so does a key without access (403).
TEST_F(ApiKeyTest, AGeminiKeyTheServiceNamesInvalidReadsInvalidApiKey) {
    const Provider& gemini = providers()[1];
    ASSERT_TRUE(save_api_key("gemini", "good").has_value());
    struct Case {
        std::string name;
        FakeReply reply;
        std::string message;
        std::string error;
    };
    // The cases differ in what the error body states, not just in the status. An expired key is
    // reported like an invalid one. The third has the words of a refused key in its message but no
    // reason in its details, so it stays HTTP_400.
    for (const Case& c : std::vector<Case>{
             {"API_KEY_INVALID", testing::FakeGemini::refused_key(), "HTTP_401",
              "Invalid API key (Gemini)"},
             {"API_KEY_EXPIRED", testing::FakeGemini::expired_key(), "HTTP_401",
              "Invalid API key (Gemini)"},
             {"no reason",
              FakeReply::json(400, testing::FakeGemini::bare_error_body(
                                       400, "INVALID_ARGUMENT",
                                       "API key not valid. Please pass a valid API key.")),
              "HTTP_400", "HTTP 400 Bad Request"},
             {"no access", testing::FakeGemini::permission_denied(), "HTTP_403",
              "HTTP 403 Forbidden"}}) {
        SCOPED_TRACE(c.name);
        fakes.gemini.enqueue("GET", gemini.path, c.reply);
        auto r = test_gemini_api_key("wrong", clock);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->data["message"], c.message);
        EXPECT_EQ(r->error->message, c.error);
    }
}

TEST_F(ApiKeyTest, OnlyTwoHundredsAreAVerdictOfOk) {
    const Provider& groq = providers()[2];
    ASSERT_TRUE(save_api_key("groq", "k").has_value());
    // Covers both ends of the good range and values outside it: 299 is a pass, 302 a failure. 429
    // becomes RATE_LIMITED, 500 and 599 become SERVICE_UNAVAILABLE, and 302, 400 and 403 keep
    // their number, as in HTTP_302.
    for (int status : {200, 204, 299, 302, 400, 403, 429, 500, 599}) {
        SCOPED_TRACE(status);
        fakes.groq.enqueue("GET", groq.path, FakeReply::json(status, "{}"));
        auto r = test_groq_api_key(std::nullopt, clock);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        const bool ok = status >= 200 && status <= 299;
        EXPECT_EQ(r->success, ok);
        EXPECT_EQ(r->data["ok"], ok);
        if (!ok) {
            // A limit or an outage says so; the other statuses stay as they are.
            const std::string code = status == 429   ? "RATE_LIMITED"
                                     : status >= 500 ? "SERVICE_UNAVAILABLE"
                                                     : "HTTP_" + std::to_string(status);
            EXPECT_EQ(r->data["message"], code);
            EXPECT_EQ(r->error->code, code);
        }
    }
    // With one request per status, index 8 is the last of the nine. No key was given to the
    // command, so the header shows that the stored one was used.
    EXPECT_EQ(fakes.groq.requests()[8].header("authorization"), "Bearer k");
}

// A key the service took whose test met a used-up quota, an outage or a refused region never
// reads as a wrong key: the verdict names what it met.
TEST_F(ApiKeyTest, AUsedUpDayOrAnOutageIsNamedNotTakenForABadKey) {
    struct Case {
        std::string name;
        std::size_t provider;
        FakeReply reply;
        std::string verdict;
    };
    // The status alone does not decide. The same 429 means QUOTA_EXCEEDED when a daily quota or
    // the credit is used up, and RATE_LIMITED when a per-minute limit was hit; for Gemini the
    // quota named in the body tells them apart, for Groq a limit on requests with a wait of almost
    // three hours stands against one on tokens with 7.66 seconds. A refused region is read from
    // the error body, so OpenAI's 403 here is REGION_UNSUPPORTED, where the 403 replies tested
    // above stay HTTP_403.
    const std::vector<Case> cases = {
        {"Gemini's day used up", 1,
         FakeReply::json(429, testing::FakeGemini::quota_error_body(
                                  "You exceeded your current quota.",
                                  testing::FakeGemini::kPerDayQuota, "20s", "gemini-2.5-flash")),
         "QUOTA_EXCEEDED"},
        {"Gemini's minute", 1,
         FakeReply::json(429, testing::FakeGemini::quota_error_body(
                                  "You exceeded your current quota.",
                                  testing::FakeGemini::kPerMinuteQuota, "20s", "gemini-2.5-flash")),
         "RATE_LIMITED"},
        {"Gemini overloaded", 1, testing::FakeGemini::overloaded(), "SERVICE_UNAVAILABLE"},
        {"Gemini's refused region", 1, testing::FakeGemini::location_unsupported(),
         "REGION_UNSUPPORTED"},
        {"OpenAI's credit used up", 0, testing::FakeWhisper::openai_insufficient_quota(),
         "QUOTA_EXCEEDED"},
        {"OpenAI's refused region", 0,
         FakeReply::json(
             403,
             R"({"error":{"message":"Country, region, or territory not supported","type":"request_forbidden","param":null,"code":"unsupported_country_region_territory"}})"),
         "REGION_UNSUPPORTED"},
        {"Groq's day used up", 2, testing::FakeWhisper::groq_rate_limited("requests", "2h59m56s"),
         "QUOTA_EXCEEDED"},
        {"Groq's minute", 2, testing::FakeWhisper::groq_rate_limited("tokens", "7.66s"),
         "RATE_LIMITED"},
        {"Groq unavailable", 2, testing::FakeWhisper::unavailable(), "SERVICE_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Provider& p = providers()[c.provider];
        p.server(fakes).enqueue("GET", p.path, c.reply);
        auto r = p.test("typed", clock);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->data["message"], c.verdict);
        EXPECT_EQ(r->error->code, c.verdict);
    }
}

TEST_F(ApiKeyTest, TheStoredKeyIsTestedWhenNoUsableKeyIsGivenAndItsCheckIsRecorded) {
    const Provider& gemini = providers()[1];
    ASSERT_TRUE(save_api_key("gemini", "stored-key").has_value());
    // The fake now refuses other keys, so a success below needs the stored key to have been sent.
    fakes.gemini.accept_only_key("stored-key");
    // A missing key, an empty one and a text with an asterisk all mean the stored key. A masked
    // text such as stor****-key is not a real key, and sending it would make a good stored key
    // look refused.
    for (const std::optional<std::string>& given :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("stor****-key"), std::optional<std::string>("*")}) {
        SCOPED_TRACE(given.value_or("(null)"));
        // Removing the row and moving the clock by ten seconds make the next value belong to this
        // round: 1700000510 in the first, 1700000540 in the fourth.
        ASSERT_TRUE(pool()
                        .execute("DELETE FROM preferences WHERE key = ?", last_checked_key(gemini))
                        .has_value());
        clock.advance(std::chrono::seconds(10));
        testing::LogCapture logs;
        auto r = test_gemini_api_key(given, clock);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_TRUE(r->success);
        EXPECT_TRUE(logs.has_message("[API:Test] Testing Gemini with stored key from database"));
        EXPECT_EQ(fakes.gemini.requests().back().header("x-goog-api-key"), "stored-key");

        const std::string now = std::to_string(utils::unix_seconds(clock.now()));
        EXPECT_EQ(value_of(last_checked_key(gemini)), now);
        EXPECT_EQ(updated_at_of(last_checked_key(gemini)), utils::unix_seconds(clock.now()));
        auto status = get_api_key_status("gemini");
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->data["last_checked"], utils::unix_seconds(clock.now()));
    }
}

TEST_F(ApiKeyTest, WithoutAnyKeyNothingIsSent) {
    for (const Provider& p : providers()) {
        SCOPED_TRACE(p.name);
        auto r = p.test(std::nullopt, clock);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), std::string("No ") + p.display + " API key configured");
        // A plaintext row is no key either.
        put(std::string("api_keys.") + p.name + ".key", "sk-plain");
        // The masked text sends the command to the stored row, and plaintext there is refused, so
        // the answer is the same as with an empty table.
        EXPECT_EQ(p.test("***", clock).error().text(),
                  std::string("No ") + p.display + " API key configured");
        EXPECT_EQ(p.server(fakes).request_count(), 0u);
    }
}

TEST_F(ApiKeyTest, AStoredKeyThatNoLongerDecryptsIsSaidToBeUnreadable) {
    // Encrypted with another installation's key (the key file was lost or replaced).
    const std::string foreign = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9w";
    for (const Provider& p : providers()) {
        SCOPED_TRACE(p.name);
        put(std::string("api_keys.") + p.name + ".key", foreign);
        // The row exists, so the message must differ from the one for no key configured: here the
        // user has to enter the key again. This is found out before a request goes out.
        auto r = p.test(std::nullopt, clock);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), std::string("The stored ") + p.display +
                                        " API key cannot be read. Please enter it again");
        EXPECT_EQ(p.server(fakes).request_count(), 0u);
    }
}

TEST_F(ApiKeyTest, AKeyThatWouldInjectHeadersIsNeverSent) {
    // Stored by a version that did not look at keys when saving them.
    put("api_keys.openai.key", encrypted("sk-stored\nX-Injected: 1"));
    // The first round passes the bad key in, the second gives none and so reaches the stored one.
    // Both keys carry their line break in the middle, where trimming does not reach, so the
    // control-character check has to stop them on either path before a header is sent.
    for (const std::optional<std::string>& given :
         {std::optional<std::string>("sk-a\r\nX-Injected: 1"), std::optional<std::string>()}) {
        auto r = test_openai_api_key(given, clock);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "API key contains control characters");
    }
    EXPECT_EQ(fakes.openai.request_count(), 0u);
}

TEST_F(ApiKeyTest, TheCheckIsRecordedOnlyForTheKeyStillStored) {
    const Provider& openai = providers()[0];
    struct Case {
        const char* name;
        // Sets up the stored key; it runs on an emptied table and before the log capture starts,
        // so its own save lines are not captured.
        std::function<void()> arrange;
        std::string tested;
        std::string skip;  // empty: recorded
    };
    // A good answer is about the tested key, so the time is recorded when the key stored at that
    // moment is the same. A differing key, a plaintext row and an empty table each give their own
    // reason for skipping.
    const std::vector<Case> cases = {
        {"same key", [&] { ASSERT_TRUE(save_api_key("openai", "sk-1").has_value()); }, "sk-1", ""},
        {"typed key differs", [&] { ASSERT_TRUE(save_api_key("openai", "sk-1").has_value()); },
         "sk-2", "stored key changed"},
        {"stored value unreadable", [&] { put("api_keys.openai.key", "sk-plaintext"); }, "sk-1",
         "stored key could not be read"},
        {"nothing stored", [] {}, "sk-1", "key is no longer configured"},
        {"saved between request and update",
         [&] {
             ASSERT_TRUE(save_api_key("openai", "sk-1").has_value());
             // The handler saves another key while the request is under way, which shows that the
             // comparison uses the key stored after the reply came and not one read before it.
             // EXPECT is used inside because ASSERT returns without a value and this lambda must
             // return a reply. Being last in the list, the route cannot affect the other cases.
             fakes.openai.route("GET", "/v1/models", [&](const RecordedRequest&) {
                 EXPECT_TRUE(save_api_key("openai", "sk-new").has_value());
                 return FakeReply::json(200, "{}");
             });
         },
         "sk-1", "stored key changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pool().execute("DELETE FROM preferences").has_value());
        c.arrange();
        testing::LogCapture logs;
        auto r = test_openai_api_key(c.tested, clock);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        // Skipping the record does not change the verdict: the provider accepted the key that was
        // sent.
        EXPECT_TRUE(r->success);
        if (c.skip.empty()) {
            EXPECT_EQ(value_of(last_checked_key(openai)), "1700000500");
        } else {
            EXPECT_TRUE(logs.has_message("[API:Test] Skipping openai last_checked update because " +
                                         c.skip));
            EXPECT_EQ(value_of(last_checked_key(openai)), std::nullopt);
        }
    }
}

TEST_F(ApiKeyTest, AFailedRecordRejectsTheTestAndWritesNothing) {
    ASSERT_TRUE(save_api_key("groq", "k").has_value());
    // The trigger is limited to the last_checked row, so the request itself goes well and just the
    // record fails. The command then returns the database's error text instead of the good
    // verdict, and the row stays absent.
    ASSERT_TRUE(pool()
                    .execute("CREATE TRIGGER t BEFORE INSERT ON preferences WHEN NEW.key = "
                             "'api_keys.groq.last_checked' BEGIN SELECT RAISE(ABORT, 'no room'); "
                             "END")
                    .has_value());
    auto r = test_groq_api_key("k", clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "no room");
    EXPECT_EQ(value_of("api_keys.groq.last_checked"), std::nullopt);
}

TEST_F(ApiKeyTest, AnUnreachableProviderRejectsWithTheTransportText) {
    ASSERT_TRUE(save_api_key("gemini", "k").has_value());
    // With its server stopped, the connection fails and curl reports code 7. No reply means no
    // verdict, so the caller gets an error instead of success false, and no check is recorded.
    fakes.gemini.stop();
    auto r = test_gemini_api_key(std::nullopt, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "error sending request: curl: (7) Couldn't connect to server");
    EXPECT_EQ(value_of("api_keys.gemini.last_checked"), std::nullopt);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::api_keys
