// One byte changed anywhere in what the build ships for the media programs (the bundled
// ffmpeg, its checksum manifest, the manifest's signature) or in a signed update package is
// refused, with the texts the user and the log see. Works on copies of the built files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/updater/minisign.h"
#include "security/checksum_manifest.h"
#include "support/checksum_fixture.h"
#include "support/fake_update_server.h"
#include "support/golden.h"
#include "support/temp_data_dir.h"
#include "utils/encoding.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using security::ManifestSource;

// Works on its own copy and toggles the lowest bit, so the byte is sure to differ while the length
// stays the same: 'a' (0x61) becomes '`' (0x60). The index is not checked, so `at` must be below
// the size.
std::string flip_byte(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// A Base64 text with one byte of what it encodes changed.
std::string flip_decoded_byte(const std::string& base64, std::size_t at) {
    // The flip is made on the decoded bytes and encoded again, so the result is still well-formed
    // Base64 of the same length. A refusal then has to come from checking the signature and not
    // from failing to decode it.
    auto raw = utils::base64_decode(base64);
    EXPECT_TRUE(raw.has_value());
    std::string bytes(raw->begin(), raw->end());
    return utils::base64_encode(flip_byte(bytes, at));
}

// Each case writes the three files into a folder of its own, loads the manifest and then checks
// the program against it, the result of both steps being judged as one verdict.
TEST(ShippedFilesTampered, OneChangedByteIsRefusedWithItsText) {
    const fs::path built = TARNWICK_BIN_DIR;
    const std::string program = read_text_file(built / "ffmpeg");
    const std::string manifest = read_text_file(built / "checksums.json");
    const std::string signature = read_text_file(built / "checksums.sig");
    // The flips below touch byte 0 of the manifest and the middle byte of the program, so both
    // must hold at least one byte.
    ASSERT_FALSE(program.empty());
    ASSERT_FALSE(manifest.empty());
    // The mismatch text names the program by this suffixed name, not by plain "ffmpeg".
    const std::string key = security::suffixed_binary_name("ffmpeg");
    const std::string digest = sha256_hex_of_file(built / "ffmpeg");

    // A row carries the whole content of all three files, so it can be seen to differ from the
    // built set in one of them at most.
    struct Case {
        const char* what;
        std::string program;
        std::string manifest;
        std::string signature;
        std::string error;  // the start of the refusal; empty: accepted
    };
    const std::string changed_program = flip_byte(program, program.size() / 2);
    // The digest row hits the eleventh character of the program's digest inside the manifest. Byte
    // 0 belongs to no digest, yet the signature's refusal is expected there too, because the
    // signature covers every byte of the text. Signature bytes run from 0 to 63, so 5 lies in the
    // first half of the Ed25519 signature and 63 is its end.
    const std::vector<Case> cases = {
        {"as built", program, manifest, signature, ""},
        {"a byte of the program", changed_program, manifest, signature, "Checksum mismatch for "},
        {"a byte of the manifest's digest", program,
         flip_byte(manifest, manifest.find(digest) + 10), signature,
         "Checksum manifest signature verification failed: "},
        {"a byte of the manifest's layout", program, flip_byte(manifest, 0), signature,
         "Checksum manifest signature verification failed: "},
        {"a byte of the signature", program, manifest, flip_decoded_byte(signature, 5),
         "Checksum manifest signature verification failed: "},
        {"the last byte of the signature", program, manifest, flip_decoded_byte(signature, 63),
         "Checksum manifest signature verification failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew in each round, so nothing written for an earlier case can be picked up by a
        // later one.
        TempFolder bin;
        write_file(bin.path() / "ffmpeg", c.program, true);
        write_file(bin.path() / "checksums.json", c.manifest);
        write_file(bin.path() / "checksums.sig", c.signature);
        // The path names a program that is not written here; the copies lie beside it. The key is
        // the built-in one, as the signature under test is the one made for the shipped manifest,
        // not one from a fixture key.
        const ManifestSource source{bin.path() / "tarnwick", std::nullopt,
                                    std::string(security::builtin_checksum_public_key())};
        auto loaded = security::load_checksums_from_file(source);
        // A load error is wrapped into the same result type as the program check, so the table
        // needs only one expected text whichever of the two steps refuses.
        Result<void> verdict = loaded ? security::verify_binary_against_manifest(
                                            *loaded, "ffmpeg", bin.path() / "ffmpeg")
                                      : Result<void>(std::unexpected(loaded.error()));
        // The unchanged set has to pass. Without this row, a setup that refuses everything would
        // look like success in all the others.
        if (c.error.empty()) {
            EXPECT_TRUE(verdict.has_value()) << verdict.error().message;
            continue;
        }
        // Stops the test on a wrongly accepted case, since the lines below read an error that
        // would not be there.
        ASSERT_FALSE(verdict.has_value());
        EXPECT_TRUE(verdict.error().message.starts_with(c.error)) << verdict.error().message;
        // Only the changed program gets this far with a valid manifest, so its text can be
        // compared whole: the digest of the built file as expected, that of the changed copy as
        // got.
        if (c.program != program) {
            EXPECT_EQ(verdict.error().message, "Checksum mismatch for " + key + ": expected " +
                                                   digest + ", got " +
                                                   sha256_hex_of_file(bin.path() / "ffmpeg"));
        }
    }
}

// A minisign signature file with one byte of its Ed25519 signature (second line) changed.
std::string flip_minisign_signature_byte(const std::string& base64, std::size_t at) {
    // Two layers of Base64 are undone: the one around the whole text and the one of its second
    // line. That line decodes to 74 bytes, a 2-byte algorithm mark, an 8-byte key id and the
    // 64-byte signature, hence the 10 added to `at`. With `at` 17, byte 27 changes; `at` has to
    // stay below 64 to remain in the signature.
    auto raw = utils::base64_decode(base64);
    EXPECT_TRUE(raw.has_value());
    std::string text(raw->begin(), raw->end());
    const std::size_t from = text.find('\n') + 1;
    const std::size_t to = text.find('\n', from);
    const std::string line = flip_decoded_byte(text.substr(from, to - from), 10 + at);
    return utils::base64_encode(text.replace(from, to - from, line));
}

TEST(UpdatePackageTampered, OneChangedByteOfPackageOrSignatureIsRefused) {
    const MinisignTestKey signer;
    std::string package(4096, '\0');
    // Gives neighbouring bytes different values (7, 38, 69 and so on, wrapping at 256), so the
    // package is not one repeated byte.
    for (std::size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 31 + 7);
    const std::string signature = signer.sign(package);
    const std::string prehashed = signer.sign(package, true);
    // The untouched package must verify first, so that the refusals below can be put down to the
    // flipped byte.
    ASSERT_TRUE(commands::updater::verify_minisign(signer.public_key(), signature, package));

    struct Case {
        const char* what;
        std::string signature;
        std::string package;
    };
    // The first, middle and last bytes are covered, so a check that left out either end of the
    // package would show. Signature byte 63 is the last one.
    const std::vector<Case> cases = {
        {"first byte of the package", signature, flip_byte(package, 0)},
        {"a middle byte of the package", signature, flip_byte(package, 2048)},
        {"last byte of the package", signature, flip_byte(package, package.size() - 1)},
        {"a byte of a prehashed package", prehashed, flip_byte(package, 1000)},
        {"a byte of the signature", flip_minisign_signature_byte(signature, 17), package},
        {"a byte of a prehashed signature", flip_minisign_signature_byte(prehashed, 63), package},
    };
    for (const Case& c : cases) {
        const auto verdict =
            commands::updater::verify_minisign(signer.public_key(), c.signature, c.package);
        ASSERT_FALSE(verdict.has_value()) << c.what;
        // Any refusal is not enough: the text has to speak of a mismatch, so one worded otherwise
        // fails the case.
        EXPECT_NE(verdict.error().text().find("does not match"), std::string::npos)
            << c.what << ": " << verdict.error().text();
    }
}

}  // namespace
}  // namespace tarnwick::testing
