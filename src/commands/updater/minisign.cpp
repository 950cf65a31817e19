/*
 * Decodes minisign key and signature texts and checks Ed25519 signatures with libsodium. The
 * public verify functions share one template, verify_with, which parses both inputs, compares the
 * key ids, hands the package check to a callback and verifies the trusted comment last; they
 * differ in that callback alone. A caller that holds the whole message uses verify_minisign, while
 * one that reads a package in pieces feeds a PackageDigest, calls final once and passes the result
 * to verify_minisign_digest. The comment text returned on success can be taken apart with
 * trusted_comment_field.
 */
#include "commands/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "utils/ascii_text.h"
#include "utils/encoding.h"

namespace tarnwick::commands::updater {

namespace {

// This prefix has no trailing space, so a first line that ends right after the colon is accepted.
// The next one includes the space because its length also marks where the signed comment text
// begins.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Runs sodium_init a single time however many threads arrive; the others wait until that run is
// over. Both verify_with and the PackageDigest constructor call it, since either can be the first
// to reach libsodium.
void sodium_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only when no random source exists; verification needs none.
        if (sodium_init() < 0)
            return;
    });
}

// The lines of a decoded key or signature file, line ends (LF or CRLF) removed. A final line
// end does not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so the decoded string must outlive them; both parsers keep it
    // in a local until they return. "a\r\nb\n" gives "a" and "b", "a\n\nb" gives three lines with
    // an empty one in the middle, and empty text gives none.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // The last line had no line end. Going on would compute npos + 1, which wraps to 0, and
        // the loop would never shorten `text`.
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Removes the outer of two Base64 layers: the file as a whole is encoded once more around lines
// that are Base64 themselves, and decode_line handles those.
Result<std::string> decode_file_text(std::string_view base64_text) {
    auto bytes = utils::base64_decode(utils::trim_ascii_space(base64_text));
    if (!bytes)
        return fail("it is not Base64 text");
    return std::string(bytes->begin(), bytes->end());
}

Result<std::vector<std::uint8_t>> decode_line(std::string_view line) {
    auto bytes = utils::base64_decode(utils::trim_ascii_space(line));
    if (!bytes)
        return fail("a line is not Base64");
    return std::move(*bytes);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
    const auto bad = [](std::string_view why) {
        return fail("invalid minisign public key: " + std::string(why));
    };
    // Blank text gets a message of its own instead of being reported as a damaged key.
    if (utils::trim_ascii_space(base64_text).empty())
        return bad("no key is configured");
    auto text = decode_file_text(base64_text);
    if (!text)
        return bad(text.error().text());
    const auto lines = split_lines(*text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return bad("expected a comment line and a key line");
    auto raw = decode_line(lines[1]);
    if (!raw)
        return bad(raw.error().text());
    // The total is 42 bytes. The size is tested first, so reading the two letters and copying from
    // offsets 2 and 10 below stay inside the vector.
    if (raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return bad("not an Ed25519 key");
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
    const auto bad = [](std::string_view why) {
        return fail("invalid minisign signature: " + std::string(why));
    };
    auto text = decode_file_text(base64_text);
    if (!text)
        return bad(text.error().text());
    const auto lines = split_lines(*text);
    // The count is exact, so a fifth line fails, while a line end after the fourth does no harm
    // because split_lines makes no line of it.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad("expected four lines: two comments, each followed by a signature");
    auto raw = decode_line(lines[1]);
    if (!raw)
        return bad(raw.error().text());
    // The total is 74 bytes. A public key must have 'd' as its second letter; here 'D' is valid
    // too and selects the prehashed form.
    if (raw->size() != 2 + 8 + 64 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
        return bad("not an Ed25519 signature");
    }
    auto global = decode_line(lines[3]);
    if (!global)
        return bad(global.error().text());
    if (global->size() != 64)
        return bad("the trusted comment's signature has the wrong length");

    MinisignSignature sig;
    sig.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    // Kept byte for byte, inner and trailing blanks included, because the global signature covers
    // exactly this text.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

namespace {

// Checks the key and both signatures; `verify_message` checks the package signature itself.
template <typename VerifyMessage>
Result<std::string> verify_with(std::string_view public_key_base64,
                                std::string_view signature_base64, VerifyMessage&& verify_message) {
    sodium_once();
    auto key = parse_minisign_public_key(public_key_base64);
    if (!key)
        return std::unexpected(key.error());
    auto sig = parse_minisign_signature(signature_base64);
    if (!sig)
        return std::unexpected(sig.error());
    // The ids only give a clearer error when the package was signed with a different key. The
    // proof comes from the signature checks below, which use the key itself.
    if (sig->key_id != key->key_id)
        return fail("the package was signed with another key");
    // The callback decides what counts as a match for the package. The one from
    // verify_minisign_trusted_comment accepts without looking, so there a success vouches for the
    // comment alone.
    if (auto ok = verify_message(*sig, *key); !ok)
        return std::unexpected(ok.error());

    // The trusted comment is signed together with the signature itself.
    std::string signed_comment(sig->signature.begin(), sig->signature.end());
    // A comment of 20 bytes makes 84 bytes to verify, the raw signature first. Because the
    // signature is covered as well, a comment copied from one signature file fails beside the
    // signature of another.
    signed_comment += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key->key.data()) != 0) {
        return fail("the signature's trusted comment does not verify");
    }
    return std::move(sig->trusted_comment);
}

Result<void> verify_digest(const MinisignSignature& sig, const MinisignPublicKey& key,
                           const std::array<std::uint8_t, 64>& digest) {
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0)
        return fail("the package signature does not match the package");
    return {};
}

}  // namespace

PackageDigest::PackageDigest() {
    // The class keeps libsodium's state as plain bytes, which spares its header the sodium.h
    // include. This stops the build if the real state ever outgrows the array.
    static_assert(sizeof(crypto_generichash_state) <= sizeof(state_));
    sodium_once();
    // No key, and the full 64-byte output. BLAKE2b mixes the output length into its start state,
    // so this length must equal the one used in final; a shorter digest is not a prefix of a
    // longer one.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void PackageDigest::update(std::string_view bytes) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash. The state cannot take further updates afterwards, so another package needs a new
// PackageDigest.
std::array<std::uint8_t, 64> PackageDigest::final() {
    std::array<std::uint8_t, 64> out{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(),
                             out.size());
    return out;
}

Result<std::string> verify_minisign(std::string_view public_key_base64,
                                    std::string_view signature_base64, std::string_view message) {
    return verify_with(
        public_key_base64, signature_base64,
        [&](const MinisignSignature& sig, const MinisignPublicKey& key) {
            // A prehashed message goes through the same digest code as a package read in pieces,
            // so both entry points agree on the same bytes.
            if (sig.prehashed) {
                PackageDigest digest;
                digest.update(message);
                return verify_digest(sig, key, digest.final());
            }
            if (crypto_sign_verify_detached(sig.signature.data(),
                                            reinterpret_cast<const unsigned char*>(message.data()),
                                            message.size(), key.key.data()) != 0)
                return Result<void>(fail("the package signature does not match the package"));
            return Result<void>();
        });
}

Result<std::string> verify_minisign_digest(std::string_view public_key_base64,
                                           std::string_view signature_base64,
                                           const std::array<std::uint8_t, 64>& digest) {
    return verify_with(public_key_base64, signature_base64,
                       [&](const MinisignSignature& sig, const MinisignPublicKey& key) {
                           if (!sig.prehashed)
                               return Result<void>(fail(
                                   "the package signature is not over the package's BLAKE2b-512 "
                                   "digest (prehashed)"));
                           return verify_digest(sig, key, digest);
                       });
}

Result<std::string> verify_minisign_trusted_comment(std::string_view public_key_base64,
                                                    std::string_view signature_base64) {
    return verify_with(
        public_key_base64, signature_base64,
        [](const MinisignSignature&, const MinisignPublicKey&) { return Result<void>(); });
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const auto tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        // The size test comes first so that field[name.size()] exists. For "version:0.9.0" and the
        // name "version", index 7 is the colon and the rest, "0.9.0", is returned; the name "vers"
        // finds 'i' there and does not match. The first match wins, and "file:" gives an empty
        // string, not nothing.
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (tab == std::string_view::npos)
            break;
        comment.remove_prefix(tab + 1);
    }
    return std::nullopt;
}

}  // namespace tarnwick::commands::updater
