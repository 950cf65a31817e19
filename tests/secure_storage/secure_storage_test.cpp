/*
 * Checks the key file that protects stored secrets, and the cipher that uses its key. The key file
 * tests call get_or_create_encryption_key on temporary folders and then look at the disk itself:
 * the file's text, its mode bits and the names left in the folder, which would show a stray
 * temporary file. Two of them start many threads at once, and read the results only after all have
 * been joined. The cipher tests need no files: they pass keys held in memory to encrypt_data and
 * decrypt_data, and compare exact lengths and error texts.
 */
#include "secure_storage/secure_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_data_dir.h"
#include "utils/encoding.h"
#include "utils/random.h"

namespace tarnwick::secure_storage {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up in the
// comparisons as wrong content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces what the file held. A new file's mode depends on the process's umask, so tests that
// care about the mode set it with chmod afterwards.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Follows symbolic links, so a link gives its target's mode. The mask keeps the nine permission
// bits and drops the file type, which makes the result comparable with values such as 0600.
unsigned mode_bits(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Hidden names are included, but not "." and "..". The order is whatever the system gives, so a
// caller that compares more than one name has to sort first.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

Key random_key() {
    Key key;
    utils::secure_random_bytes(key.data(), key.size());
    return key;
}

// The count is of raw bytes before encoding. For 31, 32 and 33 bytes the Base64 text has the same
// 44 characters, so the "too short" and "too long" key cases can be told from a good key only by
// the decoded length.
std::string b64(std::size_t n_bytes) {
    return utils::base64_encode(utils::secure_random_bytes(n_bytes));
}

TEST(SecretKeyFile, FirstUseCreatesFolderAndOwnerOnlyKeyFileThatLaterCallsRead) {
    testing::TempFolder root;
    // Two levels are missing, so the call has to make the parent folder as well as the last one.
    const fs::path dir = root.path() / "not" / "there";
    const fs::path key_path = dir / ".secrets_key";

    auto key = get_or_create_encryption_key(dir);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    const std::string stored = read_file(key_path);
    // 32 bytes make 11 groups of four characters, the last one padded, which is 44. A line break
    // at the end would make it 45.
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_EQ(stored, utils::base64_encode(*key));
    EXPECT_EQ(mode_bits(key_path), 0600u);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{".secrets_key"});

    auto again = get_or_create_encryption_key(dir);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, *key);
}

// Key files already on disk: what is used as it is, and what is damaged. A damaged file is
// kept aside under a dated name and a new key made, so that saving works at once.
TEST(SecretKeyFile, ExistingFileIsUsedOrReplacedWhenDamaged) {
    const Key key = random_key();
    const std::string key_text = utils::base64_encode(key);
    struct Case {
        const char* name;
        std::string content;
        unsigned mode;
        bool damaged;
    };
    // The good cases differ only in surrounding white space or mode. In "unpadded" the 43
    // characters kept are the whole text without its single closing "=", so the padding is
    // required even though no key bits are lost.
    const std::vector<Case> cases = {
        {"exact text", key_text, 0600, false},
        {"trailing line break", key_text + "\n", 0600, false},
        {"surrounding white space", " \t" + key_text + "\r\n", 0600, false},
        {"world readable", key_text, 0644, false},
        {"too short", b64(31), 0600, true},
        {"too long", b64(33), 0600, true},
        {"empty", "", 0600, true},
        {"not Base64", "this-is-not-base64-key-material!", 0600, true},
        {"unpadded", key_text.substr(0, 43), 0600, true},
        {"not UTF-8", "\xff\xfe" + key_text, 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder dir;
        const fs::path key_path = dir.path() / ".secrets_key";
        write_file(key_path, c.content);
        ASSERT_EQ(::chmod(key_path.c_str(), c.mode), 0);

        // In place before the call, so that the warning about a damaged file is recorded.
        testing::LogCapture log;
        auto got = get_or_create_encryption_key(dir.path());
        ASSERT_TRUE(got.has_value()) << got.error().text();
        // Holds for good and damaged files alike: the file that starts at 0644 is tightened to
        // 0600 while its text stays as it was.
        EXPECT_EQ(mode_bits(key_path), 0600u);
        if (!c.damaged) {
            EXPECT_EQ(*got, key);
            EXPECT_EQ(read_file(key_path), c.content) << "a good key file is never rewritten";
            EXPECT_EQ(folder_entries(dir.path()).size(), 1u);
            continue;
        }
        EXPECT_EQ(read_file(key_path), utils::base64_encode(*got)) << "a new key in its place";
        // A second call must find the replacement good and return the same key, which shows that
        // the key handed out is the one that was stored.
        auto again = get_or_create_encryption_key(dir.path());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *got);
        std::vector<std::string> aside;
        for (const auto& name : folder_entries(dir.path())) {
            if (name != ".secrets_key")
                aside.push_back(name);
        }
        ASSERT_EQ(aside.size(), 1u);
        // Only the first digit of the date is compared, so the test does not depend on the time it
        // runs.
        EXPECT_TRUE(aside[0].starts_with(".secrets_key.damaged-2")) << aside[0];
        EXPECT_EQ(read_file(dir.path() / aside[0]), c.content) << "the damaged file is kept";
        std::vector<std::string> warnings;
        for (const auto& r : log.records()) {
            if (r.message.starts_with("[Secrets]"))
                warnings.push_back(r.line);
        }
        // Two calls were made but one warning is expected, since the second finds a good file. The
        // warning must also give the name under which the damaged file was kept.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("WARN ")) << warnings[0];
        EXPECT_NE(warnings[0].find(aside[0]), std::string::npos) << warnings[0];
    }
}

TEST(SecretKeyFile, ADamagedFileIsReplacedOnceWhenManyFindItAtOnce) {
    testing::TempFolder dir;
    write_file(dir.path() / ".secrets_key", "damaged");
    // Sized before the threads start and not resized after, so the references they hold stay
    // valid. Each thread writes only its own slot, and a call that fails leaves it empty for the
    // check after the join.
    std::vector<std::optional<Key>> keys(8);
    std::vector<std::thread> threads;
    for (auto& slot : keys) {
        threads.emplace_back([&slot, &dir] {
            if (auto k = get_or_create_encryption_key(dir.path()))
                slot = *k;
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& k : keys) {
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, *keys[0]) << "every caller uses the one new key";
    }
    // If a second caller also moved the file aside, it would move the new key made by the first,
    // and a third entry would appear.
    EXPECT_EQ(folder_entries(dir.path()).size(), 2u) << "one file kept aside, one new key";
}

TEST(SecretKeyFile, SymbolicLinksAtTheKeyPathAreRefused) {
    testing::TempFolder dir;
    const fs::path key_path = dir.path() / ".secrets_key";
    const fs::path real = dir.path() / "real_key";
    // The target holds a good key, so only the link itself can be the reason for refusing it. Its
    // mode is set to 0644 so that a change made through the link would show.
    write_file(real, utils::base64_encode(random_key()));
    ::chmod(real.c_str(), 0644);

    fs::create_symlink(real, key_path);
    auto linked = get_or_create_encryption_key(dir.path());
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().text(), "Refusing to use symlinked secret key file");
    EXPECT_EQ(mode_bits(real), 0644u) << "the link's target is left alone";
    EXPECT_EQ(restrict_key_permissions(key_path).error().text(),
              "Refusing to use symlinked secret key file");

    // A dangling link: the new key must not be written through it to its target.
    fs::remove(key_path);
    const fs::path target = dir.path() / "elsewhere";
    fs::create_symlink(target, key_path);
    auto dangling = get_or_create_encryption_key(dir.path());
    ASSERT_FALSE(dangling.has_value());
    // The link's target does not exist, but its name is taken, so making the key file fails with
    // the system's "exists" error and not with the refusal text used for a link to a real file.
    EXPECT_EQ(dangling.error().text(), std::generic_category().message(EEXIST));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(key_path));
    // Sorted because the folder is listed in no fixed order. The list also shows that "elsewhere"
    // was not made.
    std::vector<std::string> entries = folder_entries(dir.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".secrets_key", "real_key"}))
        << "no temporary file is left behind";
}

TEST(SecretKeyFile, FolderThatCannotBeMadeOrMissingFileFailsWithSystemText) {
    testing::TempFolder root;
    write_file(root.path() / "plain_file", "x");
    // A plain file stands where a parent folder is needed, so the folder cannot be made. Only the
    // presence of an error text is checked here, while the missing file below must give exactly
    // the system's text for ENOENT.
    auto key = get_or_create_encryption_key(root.path() / "plain_file" / "data");
    ASSERT_FALSE(key.has_value());
    EXPECT_FALSE(key.error().text().empty());

    auto missing = restrict_key_permissions(root.path() / ".secrets_key");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), std::generic_category().message(ENOENT));
}

TEST(SecretKeyFile, ConcurrentFirstCallsAllGetTheOneKeyOnDisk) {
    testing::TempFolder root;
    const fs::path dir = root.path() / "fresh";
    constexpr int kThreads = 16;
    // Each slot starts as a failure, so one that no thread filled would fail the check below.
    std::vector<Result<Key>> results(kThreads, fail("not run"));
    {
        // The jthreads join when this block ends, so the results and the key file are read only
        // after every call has returned.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is copied because the loop goes on changing it while the threads run.
            // Everything else is shared by reference.
            threads.emplace_back([&, i] { results[i] = get_or_create_encryption_key(dir); });
        }
    }
    const std::string stored = read_file(dir / ".secrets_key");
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(utils::base64_encode(*r), stored);
    }
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{".secrets_key"});
}

TEST(SecretCipher, RoundTripsTextAndUsesAFreshNonceEachTime) {
    const Key key = random_key();
    for (const std::string plain : {"", "sk-proj-abc123XYZ", "clé 日本語 ключ 🔑"}) {
        SCOPED_TRACE(plain);
        auto first = encrypt_data(plain, key);
        auto second = encrypt_data(plain, key);
        ASSERT_TRUE(first.has_value() && second.has_value());
        // The same text under the same key must encrypt differently each time, because GCM loses
        // its protection when a nonce is used twice with one key.
        EXPECT_NE(*first, *second);
        EXPECT_EQ(first->size(), second->size());
        // A 12-byte nonce and a 16-byte tag surround the ciphertext, which is as long as the text.
        // Empty text therefore gives 28 bytes, or 40 Base64 characters, as checked after the loop.
        EXPECT_EQ(utils::base64_decode(*first)->size(), 12 + plain.size() + 16);
        EXPECT_EQ(decrypt_data(*first, key).value(), plain);
        EXPECT_EQ(decrypt_data(*second, key).value(), plain);
    }
    EXPECT_EQ(encrypt_data("", key)->size(), 40u);
}

// Stored secrets must stay readable across versions: nonce || ciphertext || tag, checked
// against published AES-256-GCM vectors (zero key, zero nonce).
TEST(SecretCipher, ReadsTheStoredLayout) {
    const Key zero{};
    // Turns hex into the Base64 form that decrypt_data takes. The first 24 digits are the nonce
    // and the last 32 the tag. The first vector has nothing between them and so gives empty text,
    // while the second has 16 bytes of ciphertext.
    const auto stored = [](std::string_view hex) {
        return utils::base64_encode(*utils::hex_decode(hex));
    };
    EXPECT_EQ(decrypt_data(stored("000000000000000000000000"
                                  "530f8afbc74536b9a963b4f1c4cb738b"),
                           zero)
                  .value(),
              "");
    EXPECT_EQ(decrypt_data(stored("000000000000000000000000"
                                  "cea7403d4d606b6e074ec5d3baf39d18"
                                  "d0d1c8a799996bf0265b98b5d48ab919"),
                           zero)
                  .value(),
              std::string(16, '\0'));
}

TEST(SecretCipher, RejectsWhatItCannotAuthenticateWithoutLeakingSecrets) {
    const Key key = random_key();
    const std::string key_text = utils::base64_encode(key);
    const std::string plain = "sk-live-very-secret-value";
    const std::string good = encrypt_data(plain, key).value();
    // 28 random bytes are just long enough for a nonce and a tag, but the tag does not match. The
    // error they give is the reference for the other cases, so that an altered text, a wrong key
    // and a cut payload cannot be told apart by message.
    const std::string auth_failure = decrypt_data(b64(28), key).error().text();

    std::string altered = good;
    // Character 20 carries bits 120 to 125, which lie in byte 15, past the 12-byte nonce and
    // inside the ciphertext. Swapping between A and B makes sure that the text changes and is
    // still valid Base64.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    const std::string not_base64 = good.substr(0, good.size() - 4) + "!!!!";
    // Encryption accepts any bytes. The UTF-8 check comes on decryption, after the tag has
    // matched, which is why this case has an error of its own.
    const std::string not_utf8 = encrypt_data("\xff\xfe\x80", key).value();

    struct Case {
        std::string name;
        std::string text;
        Key key;
        std::string error;
    };
    std::vector<Case> cases = {
        {"empty text", "", key, "Encrypted payload is too short"},
        {"11 bytes", b64(11), key, "Encrypted payload is too short"},
        {"one character changed", altered, key, auth_failure},
        {"another key", good, random_key(), auth_failure},
        {"not Base64", not_base64, key, "Encrypted payload is not valid Base64"},
        {"not UTF-8 inside", not_utf8, key, "Decrypted secret is not valid UTF-8 text"},
    };
    // From 12 bytes on there is a whole nonce, but up to 27 the tag is incomplete. These lengths
    // must give the authentication error, while 11 bytes, too few for the nonce, is reported as
    // too short.
    for (std::size_t n = 12; n <= 27; ++n) {
        cases.push_back({std::to_string(n) + " bytes", b64(n), key, auth_failure});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decrypt_data(c.text, c.key);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), c.error);
        // The error text must hold neither the key nor the plain text, since it may be shown or
        // logged.
        EXPECT_EQ(got.error().text().find(key_text), std::string::npos);
        EXPECT_EQ(got.error().text().find(plain), std::string::npos);
    }
    EXPECT_EQ(auth_failure.find(key_text), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::secure_storage
