/*
 * These tests drive the checksum manifest code from the signature check and the parser up to the
 * search for the file and the check of a program against its entry. The table tests call the
 * single functions directly, while the fixtures lay out a temporary application folder and sign
 * manifests with a key made for the test. ManifestLoading passes the matching public key in its
 * ManifestSource, and BinaryIntegrity adds a program file and its digest on top. Steps inside one
 * fixture test share that folder, so several of them depend on the files the step before left
 * behind.
 */
#include "security/checksum_manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/checksum_fixture.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::security {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using testing::TestSigningKey;
using testing::write_file;
using testing::write_signed_manifest;

// The entry name tried first when "ffmpeg" is checked. The expected messages below spell it out,
// so they hold for a build that looks for this same target.
const std::string kFfmpegKey = "ffmpeg-x86_64-unknown-linux-gnu";

// Goes through unsigned char because std::toupper is undefined for a negative char. Digits are
// left alone, so a hex key or digest keeps its value and changes only in case.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Each row varies one input against the same good trio of text, signature and key, so a refusal
// can be traced to that one change.
TEST(ManifestSignature, AcceptsOnlyAnExactSignatureUnderAValidKey) {
    const TestSigningKey key;
    const TestSigningKey other;
    // The final newline is part of the signed bytes. The row that adds a second one shows that the
    // manifest is not trimmed before the check, unlike the signature and the key.
    const std::string manifest = "{\"a\": \"b\"}\n";
    const std::string sig = key.sign_base64(manifest);
    std::string flipped = manifest;
    // Index 1 is the quote after the brace, so the text keeps its length and differs in exactly
    // one byte. It is no longer JSON either, yet the error is about the signature, as this
    // function does not parse.
    flipped[1] = 'A';

    struct Case {
        std::string name;
        std::string manifest;
        std::string signature;
        std::string public_key;
        // Compared as a prefix, since the text after the colon gives the detail of the failure.
        std::string error;  // empty: accepted
    };
    // The rows fail at different stages. "AAAA" is proper Base64 but decodes to three bytes, so it
    // gets past decoding and is refused for its format. Sixty-four times 'z' has the right length
    // but no hex digits, while 62 digits are good hex for only 31 bytes. The accepted signature
    // row ends in a no-break space, so the trimming has to know more than ASCII blanks.
    const std::vector<Case> cases = {
        {"exact", manifest, sig, key.public_key_hex(), ""},
        {"whitespace around the text", manifest, fmt::format("\n {}\r\n\u00A0", sig), key.public_key_hex(),
         ""},
        {"key with whitespace and upper case", manifest, sig,
         fmt::format(" {}\n", upper(key.public_key_hex())), ""},
        {"one byte changed", flipped, sig, key.public_key_hex(),
         "Checksum manifest signature verification failed: "},
        {"trailing newline added", manifest + "\n", sig, key.public_key_hex(),
         "Checksum manifest signature verification failed: "},
        {"another key", manifest, sig, other.public_key_hex(),
         "Checksum manifest signature verification failed: "},
        {"not Base64", manifest, "not base64!", key.public_key_hex(),
         "Failed to decode checksum signature: "},
        {"missing padding", manifest, sig.substr(0, sig.size() - 2), key.public_key_hex(),
         "Failed to decode checksum signature: "},
        {"too short", manifest, "AAAA", key.public_key_hex(),
         "Invalid checksum signature format: "},
        {"key not hex", manifest, sig, std::string(64, 'z'), "Invalid checksum public key: "},
        {"key too short", manifest, sig, key.public_key_hex().substr(0, 62),
         "Invalid checksum public key length"},
        {"key not a point", manifest, sig, std::string(64, '0'), "Invalid checksum public key: "},
    };
    for (const Case& c : cases) {
        Result<void> r = verify_manifest_signature_with_key(c.manifest, c.signature, c.public_key);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a result that holds success.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            // Has to be an ASSERT: the next statement reads error(), which exists only in a failed
            // result.
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().message.starts_with(c.error))
                << c.name << ": " << r.error().message;
        }
    }
}

// Covers the parser alone, with no signature or file involved. A repeated key is an error here,
// where many JSON readers would silently keep one of the two values.
TEST(ManifestParsing, AcceptsOnlyAnObjectOfUniqueStrings) {
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    };
    // The type errors name both what was found and what was expected, at two levels: a wrong value
    // inside the object wants "a string", and a wrong outermost value wants the whole manifest
    // object. Text after the closing brace is a parse error, but white space there is fine.
    const std::vector<Case> cases = {
        {"{}", ""},
        {" {\"ffmpeg\": \"AB cd \"}\n\t", ""},
        {"{\"x\": \"1\", \"x\": \"2\"}", "duplicate checksum manifest entry: x"},
        {"{\"x\": 5}", "invalid type: integer `5`, expected a string"},
        {"{\"x\": {\"y\": \"z\"}}", "invalid type: map, expected a string"},
        {"{\"x\": [\"y\"]}", "invalid type: sequence, expected a string"},
        {"{\"x\": null}", "invalid type: null, expected a string"},
        {"[]",
         "invalid type: sequence, expected a checksum manifest object with unique string keys"},
        {"\"x\"",
         "invalid type: string \"x\", expected a checksum manifest object with unique string keys"},
        {"{\"x\": \"1\"} {}", "parse error"},
        {"{\"x\": \"1\"", "parse error"},
        {"", "parse error"},
    };
    for (const Case& c : cases) {
        Result<UniqueChecksumManifest> m = parse_unique_checksum_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m) << c.text << ": " << m.error().message;
        } else {
            ASSERT_FALSE(m) << c.text;
            // Searched for anywhere in the message, because the parser may put other text around
            // it.
            EXPECT_NE(m.error().message.find(c.error), std::string::npos)
                << c.text << ": " << m.error().message;
        }
    }
    // Keys and values stay exactly as written.
    Result<UniqueChecksumManifest> m = parse_unique_checksum_manifest("{\"ffmpeg\": \"AB cd \"}");
    ASSERT_TRUE(m);
    // The upper-case letters and the trailing blank survive. The "digest with a blank" row further
    // down relies on this, since a trimmed value would match there.
    EXPECT_EQ(m->at("ffmpeg"), "AB cd ");
}

// Quotes, backslashes and control characters are escaped so that a path stays on one line of a
// message, while printable non-ASCII text is left readable.
TEST(QuotedPath, EscapesLikeADebugRepresentation) {
    EXPECT_EQ(quoted_path("/tmp/a b/checksums.sig"), "\"/tmp/a b/checksums.sig\"");
    EXPECT_EQ(quoted_path("/t\"q\\x"), "\"/t\\\"q\\\\x\"");
    EXPECT_EQ(quoted_path("/new\nline\ttab"), "\"/new\\nline\\ttab\"");
    EXPECT_EQ(quoted_path("/caf\u00e9"), "\"/caf\u00e9\"");
    EXPECT_EQ(quoted_path(std::string("/bad\xff") + "\x01"), "\"/bad\\xFF\\u{1}\"");
}

// A fake application folder: app/bin/tarnwick is the executable, work/ the working directory.
class ManifestLoading : public ::testing::Test {
  protected:
    fs::path root() const { return tmp_.path(); }
    // Only the path matters: the fixture puts no file here, and the search locations are worked
    // out from the name.
    fs::path exe() const { return root() / "app" / "bin" / "tarnwick"; }
    fs::path bin() const { return root() / "app" / "bin"; }
    fs::path work() const { return root() / "work"; }
    // Built anew on each call, so a test may alter its copy, as the search test does when it drops
    // the executable.
    ManifestSource source() const { return ManifestSource{exe(), work(), key_.public_key_hex()}; }

    testing::TempFolder tmp_;
    // Signs the manifests and supplies the public key in source(), so what this key signs passes
    // the check unless the files are changed afterwards. GoogleTest builds a fresh fixture for
    // each test, so keys and folders are not carried over.
    TestSigningKey key_;
};

TEST_F(ManifestLoading, SearchesTheLocationsInOrder) {
    // Highest priority first: the executable's own folder, its "resources" subfolder, the
    // "Resources" folder beside bin, then the two places under the working directory.
    const std::vector<fs::path> expected = {
        bin() / "checksums.json", bin() / "resources" / "checksums.json",
        root() / "app" / "Resources" / "checksums.json", work() / "checksums.json",
        work() / "app-shell" / "checksums.json"};
    EXPECT_EQ(checksum_manifest_candidates(source()), expected);

    // Each location in turn, from the last to the first, wins over those after it.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        // The folder's own path serves as the content, which tells the loaded manifest apart from
        // the others. It goes into the JSON unescaped, so the temporary path must hold no quote or
        // backslash.
        const std::string marker = it->parent_path().string();
        // Manifests written in earlier rounds stay in place. By the last round all five exist, and
        // the one next to the executable has to win.
        write_signed_manifest(it->parent_path(), "{\"from\": \"" + marker + "\"}", key_);
        Result<UniqueChecksumManifest> m = load_checksums_from_file(source());
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_EQ(m->at("from"), marker);
    }

    // Without an executable only the working-directory locations are left.
    ManifestSource no_exe = source();
    no_exe.executable.reset();
    EXPECT_EQ(checksum_manifest_candidates(no_exe),
              (std::vector<fs::path>{work() / "checksums.json",
                                     work() / "app-shell" / "checksums.json"}));
}

// The steps run in order on one folder, each adding or replacing files to get one stage further:
// search, signature file, signature check, parsing.
TEST_F(ManifestLoading, ReportsEachFailureWithItsText) {
    Result<UniqueChecksumManifest> none = load_checksums_from_file(source());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "checksums.json not found");

    // The manifest alone is enough to be chosen. The missing signature is then an error of its
    // own, not a reason to say that no manifest was found.
    write_file(bin() / "checksums.json", "{}");
    Result<UniqueChecksumManifest> no_sig = load_checksums_from_file(source());
    ASSERT_FALSE(no_sig);
    EXPECT_EQ(no_sig.error().message, "Failed to read checksum signature \"" +
                                          (bin() / "checksums.sig").string() +
                                          "\": No such file or directory");

    // FF FE is not valid UTF-8, and the signature is read as text, so this fails while reading,
    // before any Base64 decoding.
    write_file(bin() / "checksums.sig", "\xff\xfe");
    Result<UniqueChecksumManifest> bad_utf8 = load_checksums_from_file(source());
    ASSERT_FALSE(bad_utf8);
    EXPECT_TRUE(bad_utf8.error().message.starts_with("Failed to read checksum signature \""));

    // A signed manifest changed afterwards is refused before it is parsed: this one would
    // not even parse.
    write_signed_manifest(bin(), "{\"a\": \"b\"}", key_);
    // Only the manifest is replaced, and the signature of the earlier text stays beside it. The
    // closing brace is missing, so a parse error here would show that parsing came first.
    write_file(bin() / "checksums.json", "{\"a\": \"b\"");
    Result<UniqueChecksumManifest> tampered = load_checksums_from_file(source());
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(
        tampered.error().message.starts_with("Checksum manifest signature verification failed: "))
        << tampered.error().message;

    // Signed properly, duplicate included, because the text must pass the signature check before
    // the parser can complain about it.
    write_signed_manifest(bin(), "{\"a\": \"1\", \"a\": \"2\"}", key_);
    Result<UniqueChecksumManifest> dup = load_checksums_from_file(source());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "Failed to parse checksums \"" +
                                       (bin() / "checksums.json").string() +
                                       "\": duplicate checksum manifest entry: a");

    // A folder where the manifest should be exists but cannot be read as a file.
    fs::remove(bin() / "checksums.json");
    // The file had to be removed first, as a directory cannot take the name of an existing regular
    // file.
    fs::create_directory(bin() / "checksums.json");
    Result<UniqueChecksumManifest> unreadable = load_checksums_from_file(source());
    ASSERT_FALSE(unreadable);
    // A candidate that exists but cannot be read ends the load with its own error and is not
    // treated as absent, which would give "checksums.json not found".
    EXPECT_EQ(
        unreadable.error().message,
        "Failed to read checksums \"" + (bin() / "checksums.json").string() + "\": Is a directory");
}

TEST_F(ManifestLoading, LogsTheSourceWithoutItsPath) {
    // Set up before the load so that the records written during it are captured.
    testing::LogCapture logs;
    write_signed_manifest(bin(), "{}", key_);
    ASSERT_TRUE(load_checksums_from_file(source()));
    EXPECT_TRUE(logs.has_message("[System:Binary] Loading checksum manifest source=[PATH]"));
    // The message check alone would still pass if another line gave the path away, so the captured
    // lines are searched for the temporary root as well.
    EXPECT_FALSE(logs.any_line_contains(root().string()));
}

// Checks of one program file, through an ExpectedChecksums of its own.
class BinaryIntegrity : public ManifestLoading {
  protected:
    // The digest is taken from the file on disk, so the manifests built from it match whatever
    // bytes were written.
    void SetUp() override {
        write_file(bin() / "ffmpeg", "program bytes", true);
        digest_ = testing::sha256_hex_of_file(bin() / "ffmpeg");
    }
    // Signs the given manifest, then checks the file against it under the given name. The key is
    // right in these cases, so a refusal comes from the entry or the file and not from the
    // signature.
    Result<void> check(const std::string& manifest, const fs::path& file,
                       std::string name = "ffmpeg") {
        write_signed_manifest(bin(), manifest, key_);
        // A new object for each call, because one object keeps the outcome of its first load and
        // would go on using the manifest of an earlier case.
        ExpectedChecksums expected(source());
        return expected.verify(name, file);
    }
    std::string digest_;
};

// The suffixed entry is looked up first, then one named like the file itself. The name passed to
// verify is "ffmpeg" in each row, so only the manifest and the file vary.
TEST_F(BinaryIntegrity, MatchesDigestsByEntry) {
    const fs::path file = bin() / "ffmpeg";
    const fs::path suffixed_file = bin() / kFfmpegKey;
    // Same bytes as the plain file, so the digest would match. The row that uses it can fail only
    // at the lookup: neither the suffixed name nor this file's own name is "ffmpeg".
    write_file(suffixed_file, "program bytes", true);
    const std::string wrong(64, 'a');
    struct Case {
        std::string name;
        std::string manifest;
        fs::path file;
        std::string error;  // empty: accepted
    };
    // When both entries exist, a wrong suffixed one is final, even though the other would match.
    // The digest with a blank gives two spaces after "expected", one from the message and one from
    // the manifest. A folder can be opened but not read, while a file in a missing folder cannot
    // even be opened, hence "Failed to read" against "Failed to open".
    const std::vector<Case> cases = {
        {"suffixed entry", "{\"" + kFfmpegKey + "\": \"" + digest_ + "\"}", file, ""},
        {"upper-case digest", "{\"" + kFfmpegKey + "\": \"" + upper(digest_) + "\"}", file, ""},
        {"file-name entry", "{\"ffmpeg\": \"" + digest_ + "\"}", file, ""},
        {"file-name entry, suffixed file", "{\"ffmpeg\": \"" + digest_ + "\"}", suffixed_file,
         "Missing checksum entry for " + kFfmpegKey},
        {"suffixed entry wins over the file name",
         "{\"ffmpeg\": \"" + digest_ + "\", \"" + kFfmpegKey + "\": \"" + wrong + "\"}", file,
         "Checksum mismatch for " + kFfmpegKey + ": expected " + wrong + ", got " + digest_},
        {"digest with a blank", "{\"ffmpeg\": \" " + digest_ + "\"}", file,
         "Checksum mismatch for " + kFfmpegKey + ": expected  " + digest_ + ", got " + digest_},
        {"other program only", "{\"ffprobe\": \"" + digest_ + "\"}", file,
         "Missing checksum entry for " + kFfmpegKey},
        {"unreadable candidate", "{\"" + kFfmpegKey + "\": \"" + digest_ + "\"}", bin(),
         "Failed to read binary for checksum \"" + bin().string() + "\": Is a directory"},
        {"vanished candidate", "{\"ffmpeg\": \"" + digest_ + "\"}", bin() / "gone" / "ffmpeg",
         "Failed to open binary for checksum \"" + (bin() / "gone" / "ffmpeg").string() +
             "\": No such file or directory"},
    };
    for (const Case& c : cases) {
        Result<void> r = check(c.manifest, c.file);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.name;
            // The whole message is compared, so the entry name, both digests and the quoted path
            // all have to be right.
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }
}

// A manifest without entries switches the check off, but it still has to be found, signed and
// parsed.
TEST_F(BinaryIntegrity, EmptyManifestAcceptsAnyFileUnread) {
    testing::LogCapture logs;
    // Neither of these could be hashed.
    EXPECT_TRUE(check("{}", bin() / "no-such-file"));
    // A folder, which fails with "Is a directory" once an entry exists for it, as in the table
    // above.
    EXPECT_TRUE(check("{}", bin()));
    // Nothing was compared, so the log must not claim a match.
    EXPECT_FALSE(logs.any_line_contains("Integrity ok"));
}

TEST_F(BinaryIntegrity, LogsMatchAndMismatch) {
    testing::LogCapture logs;
    ASSERT_TRUE(check("{\"ffmpeg\": \"" + digest_ + "\"}", bin() / "ffmpeg"));
    ASSERT_FALSE(check("{\"ffmpeg\": \"" + std::string(64, '0') + "\"}", bin() / "ffmpeg"));
    std::vector<testing::CapturedRecord> records = logs.records();
    bool ok = false;
    bool mismatch = false;
    for (const testing::CapturedRecord& r : records) {
        // Other parts of the program may log at the same time, so only records of this target
        // count.
        if (r.target != "tarnwick_lib::security")
            continue;
        // Level and text must match in the same record. The flags gather over the whole list, so
        // the order of the records does not matter.
        ok |= r.level == logger::Level::Info &&
              r.message == "[System:Binary] Integrity ok binary=ffmpeg";
        mismatch |=
            r.level == logger::Level::Error &&
            r.message ==
                "[System:Binary] Integrity mismatch binary=ffmpeg error_code=CHECKSUM_MISMATCH";
    }
    EXPECT_TRUE(ok);
    EXPECT_TRUE(mismatch);
}

// Uses one object across changes on disk, which the check() helper cannot do, as it makes a new
// one per call.
TEST_F(BinaryIntegrity, ManifestIsLoadedOnceAndItsOutcomeKept) {
    write_signed_manifest(bin(), "{\"ffmpeg\": \"" + digest_ + "\"}", key_);
    ExpectedChecksums expected(source());

    // Concurrent first checks share the one load.
    std::vector<std::thread> threads;
    // One byte each: std::vector<bool> packs them into shared words the threads would race on.
    std::vector<char> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. The rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back(
            [&, i] { results[i] = expected.verify("ffmpeg", bin() / "ffmpeg").has_value(); });
    }
    // Joining comes before the results are read. Without it the reads would race with the writes.
    for (std::thread& t : threads)
        t.join();
    for (char r : results)
        EXPECT_TRUE(r);

    // Later changes on disk make no difference while the process lives...
    fs::remove(bin() / "checksums.json");
    // Passes on the entries kept from the first load: a second load would find no manifest and
    // fail.
    EXPECT_TRUE(expected.verify("ffmpeg", bin() / "ffmpeg"));

    // ...and a failed load stays failed, even once a manifest appears.
    ExpectedChecksums failing(source());
    // The manifest was removed above and the other locations were never filled, so this load finds
    // nothing.
    Result<void> first = failing.verify("ffmpeg", bin() / "ffmpeg");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "checksums.json not found");
    // An empty manifest would accept the file, so the failure that follows can only be the
    // remembered one.
    write_signed_manifest(bin(), "{}", key_);
    Result<void> again = failing.verify("ffmpeg", bin() / "ffmpeg");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "checksums.json not found");

    // Until it is reset.
    failing.reset(source());
    // After the reset the manifest is looked for again, and the empty one now on disk lets the
    // file pass.
    EXPECT_TRUE(failing.verify("ffmpeg", bin() / "ffmpeg"));
}

}  // namespace
}  // namespace tarnwick::security
