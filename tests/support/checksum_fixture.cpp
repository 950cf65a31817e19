/*
 * Gives tests checksum manifests that really verify: libsodium makes the key pair and the
 * signatures, OpenSSL the SHA-256 digests that go into a manifest. The signature is made over the
 * same text that is written to disk, so a manifest changed afterwards has to be signed again.
 */
#include "support/checksum_fixture.h"

#include <sodium.h>

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "utils/encoding.h"

namespace tarnwick::testing {

namespace fs = std::filesystem;

TestSigningKey::TestSigningKey() {
    // sodium_init returns 1 when it has already run, so only a negative value is a failure and a
    // test may make several keys.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium is unavailable");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

std::string TestSigningKey::public_key_hex() const {
    return utils::hex_encode(std::span<const std::uint8_t>(public_key_.data(), public_key_.size()));
}

std::string TestSigningKey::sign_base64(std::string_view bytes) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    // No length is asked for, since a detached Ed25519 signature always has 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key_.data());
    return utils::base64_encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
}

void write_file(const fs::path& path, std::string_view content, bool executable) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream before the mode is set and the caller goes on. Linux
        // refuses to run a file that is still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    if (executable) {
        // Replaces the whole mode. Without `executable`, a file that already exists keeps the mode
        // it had.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
}

void write_signed_manifest(const fs::path& folder, std::string_view manifest_text,
                           const TestSigningKey& key) {
    write_file(folder / "checksums.json", manifest_text);
    // The line break comes after the signature in its file and is not part of what was signed.
    write_file(folder / "checksums.sig", key.sign_base64(manifest_text) + "\n");
}

std::string sha256_hex_of_file(const fs::path& path) {
    // A file that cannot be opened reads as empty and yields the digest of zero bytes, not an
    // error, so the path should exist.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // The buffer fits the longest digest; `len` comes back as 32 for SHA-256, so 64 hex digits are
    // returned.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return utils::hex_encode(std::span<const std::uint8_t>(digest.data(), len));
}

}  // namespace tarnwick::testing
