#pragma once

// Minisign signatures of update packages (Ed25519).
//
// The public key is the Base64 text of a minisign public-key file:
//   untrusted comment: minisign public key <key id>
//   <Base64 of "Ed", the 8-byte key id and the 32-byte key>
// A signature is the Base64 text of a minisign signature file:
//   untrusted comment: <anything>
//   <Base64 of "Ed" (plain) or "ED" (BLAKE2b-512 prehashed), the key id, the 64-byte signature>
//   trusted comment: <text>
//   <Base64 of the 64-byte signature over the signature bytes followed by the trusted comment>
// Both the package signature and the one over the trusted comment must verify, and the key ids
// must agree.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::commands::updater {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Surrounding white space of the Base64 text is ignored.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text);

// Checks `message` against the signature with the key and gives the trusted comment, which is
// then known to be the signer's. Failures say which part was wrong (unreadable key, unreadable
// signature, another key's signature, a signature that does not match) and quote nothing of
// the inputs.
Result<std::string> verify_minisign(std::string_view public_key_base64,
                                    std::string_view signature_base64, std::string_view message);

// The BLAKE2b-512 digest a prehashed ("ED") signature covers, computed piece by piece.
class PackageDigest {
  public:
    PackageDigest();
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> final();

  private:
    alignas(64) std::array<unsigned char, 384> state_{};
};

// As verify_minisign, for a message known only by its BLAKE2b-512 digest: only a prehashed
// signature verifies so (a plain one needs the whole message at once).
Result<std::string> verify_minisign_digest(std::string_view public_key_base64,
                                           std::string_view signature_base64,
                                           const std::array<std::uint8_t, 64>& digest);

// The trusted comment alone, known to be the signer's once its own signature verifies with
// the key: what a package's signature says of the package before the package is there. Says
// nothing of whether the package matches.
Result<std::string> verify_minisign_trusted_comment(std::string_view public_key_base64,
                                                    std::string_view signature_base64);

// A field of a trusted comment, which is tab-separated "name:value" fields
// ("timestamp:1700000000\tfile:tarnwick.tar.gz\tversion:0.9.0"); nothing when it has none.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace tarnwick::commands::updater
