#pragma once

// Signed checksum manifests for fixture trees: a key pair made in the test, and helpers that
// write program stand-ins, manifests and their signatures.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::testing {

class TestSigningKey {
  public:
    TestSigningKey();  // a fresh Ed25519 key pair
    std::string public_key_hex() const;
    // Base64 of the detached signature over `bytes`.
    std::string sign_base64(std::string_view bytes) const;

  private:
    std::array<unsigned char, 32> public_key_{};
    std::array<unsigned char, 64> secret_key_{};
};

// Writes `content` to `path`, making its folders; `executable` sets mode 0755.
void write_file(const std::filesystem::path& path, std::string_view content,
                bool executable = false);

// folder/checksums.json with `manifest_text`, folder/checksums.sig with its signature.
void write_signed_manifest(const std::filesystem::path& folder, std::string_view manifest_text,
                           const TestSigningKey& key);

// Lower-case hexadecimal SHA-256 of a file's bytes.
std::string sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace tarnwick::testing
