#include "commands/updater/minisign.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fake_update_server.h"
#include "update_public_key.h"
#include "utils/encoding.h"

namespace tarnwick::commands::updater {
namespace TARNWICK_UNITY_ID {

using namespace std::string_literals;

const std::string kPackage = "package bytes\0with a NUL"s;

std::string decoded(const std::string& base64) {
    auto bytes = utils::base64_decode(base64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(Minisign, TheBuildSettingHasTheLengthOfAMinisignKeyFile) {
    const testing::MinisignTestKey key;
    EXPECT_EQ(key.public_key().size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key(key.public_key()).has_value());

    // The key the program ships with reads as one.
    const std::string shipped = config::kUpdatePublicKey;
    EXPECT_EQ(shipped.size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key(shipped).has_value());
}

TEST(Minisign, PlainAndPrehashedSignaturesVerify) {
    const testing::MinisignTestKey key;
    EXPECT_TRUE(verify_minisign(key.public_key(), key.sign(kPackage), kPackage).has_value());
    const auto prehashed = verify_minisign(key.public_key(), key.sign(kPackage, true), kPackage);
    EXPECT_TRUE(prehashed.has_value()) << prehashed.error().text();
    // Keys and signatures often arrive with a line end after them.
    EXPECT_TRUE(
        verify_minisign(key.public_key() + "\n", fmt::format(" {}\r\n", key.sign(kPackage)), kPackage)
            .has_value());
}

TEST(Minisign, RefusesEverythingThatIsNotTheSignersPackage) {
    const testing::MinisignTestKey key;
    const testing::MinisignTestKey other;
    const std::string good = key.sign(kPackage);

    // The trusted comment is swapped for another one after signing.
    std::string text = decoded(good);
    const auto at = text.find("timestamp:1700000000");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 20, "timestamp:1800000000");
    const std::string forged_comment = utils::base64_encode(text);

    struct Case {
        const char* what;
        std::string public_key;
        std::string signature;
        std::string message;
        std::string error_part;
    };
    const Case cases[] = {
        {"another package", key.public_key(), good, kPackage + "x", "does not match"},
        {"an empty package", key.public_key(), good, "", "does not match"},
        {"another key's signature", key.public_key(), other.sign(kPackage), kPackage,
         "another key"},
        {"a forged trusted comment", key.public_key(), forged_comment, kPackage, "trusted comment"},
        {"no key configured", "", good, kPackage, "no key is configured"},
        {"a key that is not Base64", "not base64!", good, kPackage, "public key"},
        {"a key file with one line", utils::base64_encode("untrusted comment: x\n"), good, kPackage,
         "public key"},
        {"a signature that is not Base64", key.public_key(), "%%%", kPackage, "signature"},
        {"a signature file cut short", key.public_key(),
         utils::base64_encode(decoded(good).substr(0, 120)), kPackage, "signature"},
    };
    for (const Case& c : cases) {
        const auto got = verify_minisign(c.public_key, c.signature, c.message);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
            << c.what << ": " << got.error().text();
    }
}

}  // namespace
}  // namespace tarnwick::commands::updater
