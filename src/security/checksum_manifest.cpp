/*
 * Decides whether a program file matches the digest recorded for it in a signed JSON manifest.
 * Control runs from verify to outcome, which on first use picks the candidate locations, takes the
 * first manifest that exists, checks its signature and only then parses it into a map. The file's
 * bytes are then hashed and compared with the map's entry. The one shared state is the cached
 * outcome with its source, guarded by a mutex; the hashing itself runs outside that lock. Failures
 * travel back as Result texts, and the key file helpers stand apart from this path.
 */
#include "security/checksum_manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "checksum_public_key.h"
#include "logger/log.h"
#include "logger/redaction.h"
#include "utils/debug_text.h"
#include "utils/encoding.h"
#include "utils/process_paths.h"
#include "utils/utf8.h"

namespace tarnwick::security {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarnwick_lib::security";
constexpr std::string_view kManifestName = "checksums.json";
constexpr std::size_t kHashChunk = 8192;

std::string os_error_text(int err) {
    return std::system_category().message(err);
}

// The UTF-8 forms of the Unicode White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F"};

// Returns the byte length of the white space character at the front, or 0 when there is none, so
// the caller can remove a whole UTF-8 character at once. A tab gives 1, U+00A0 gives 2 and U+2003
// gives 3.
std::size_t leading_space(std::string_view s) {
    if (s.empty())
        return 0;
    const char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    // U+3000 is tested here because kWideSpaces does not list it; its UTF-8 form is three bytes
    // long.
    if (s.starts_with("\u3000"))
        return 3;
    for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w))
            return w.size();
    }
    return 0;
}

std::size_t trailing_space(std::string_view s) {
    if (s.empty())
        return 0;
    const char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    if (s.ends_with("\u3000"))
        return 3;
    // A suffix match cannot begin inside another character of valid UTF-8, because each of these
    // byte sequences starts with a lead byte, which never occurs as a continuation byte.
    for (std::string_view w : kWideSpaces) {
        if (s.ends_with(w))
            return w.size();
    }
    return 0;
}

// Takes off one character per round until the helper returns 0. Text that is nothing but white
// space ends up empty, and the helpers return 0 for empty text, so both loops end.
std::string_view trim_whitespace(std::string_view s) {
    while (std::size_t n = leading_space(s))
        s.remove_prefix(n);
    while (std::size_t n = trailing_space(s))
        s.remove_suffix(n);
    return s;
}

// The error_code form of status keeps a failed lookup from throwing. A link whose target is gone
// counts as absent, and so does a path whose status cannot be determined, so the search moves on
// to the next candidate.
bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// The whole file, or the operating system's error text.
Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    std::string bytes;
    std::array<char, 65536> buf;
    for (;;) {
        // A read may return fewer bytes than asked for, so only a return of 0 means the end of the
        // file. A call interrupted by a signal is repeated with nothing lost.
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            bytes.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
    }
    ::close(fd);
    return bytes;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Besides being a quick answer, equal lengths keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Streams an open file through SHA-256 from its start.
Result<std::string> sha256_fd_hex(int fd, const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return fail("Failed to read binary for checksum " + quoted_path(path) +
                    ": SHA-256 is unavailable");
    }
    std::array<unsigned char, kHashChunk> buf;
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands
        // and leaves its position unchanged for the caller. It needs a seekable file; a pipe ends
        // in the error below.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("Failed to read binary for checksum " + quoted_path(path) + ": " +
                        os_error_text(errno));
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    // The buffer has room for the largest digest OpenSSL offers, so only the first len bytes are
    // encoded: 32 for SHA-256, giving 64 characters.
    return utils::hex_encode(std::span<const std::uint8_t>(digest.data(), len));
}

// Reads the manifest's single object of string members; anything else stops the parse
// with a reader error naming what was wrong.
class ManifestReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit ManifestReader(UniqueChecksumManifest& out) : out_(out) {}

    const std::string& error() const { return error_; }

    bool null() override { return wrong_type("null"); }
    bool boolean(bool b) override { return wrong_type(fmt::format("boolean `{}`", b)); }
    bool number_integer(number_integer_t n) override {
        return wrong_type(fmt::format("integer `{}`", n));
    }
    bool number_unsigned(number_unsigned_t n) override {
        return wrong_type(fmt::format("integer `{}`", n));
    }
    bool number_float(number_float_t, const string_t& text) override {
        return wrong_type(fmt::format("floating point `{}`", text));
    }
    bool string(string_t& s) override {
        // A string is accepted only as the value of a key just read. A document that is a bare
        // string fails here, since no object is open.
        if (!in_object_ || !pending_key_)
            return wrong_type(fmt::format("string \"{}\"", s));
        // The key is moved out, then reset, because a moved-from optional still counts as holding
        // a value.
        out_.emplace(std::move(*pending_key_), std::move(s));
        pending_key_.reset();
        return true;
    }
    bool binary(binary_t&) override { return wrong_type("byte array"); }
    bool start_object(std::size_t) override {
        // Nested objects are refused, so a single flag is enough to track the depth and end_object
        // can simply clear it.
        if (in_object_)
            return wrong_type("map");
        in_object_ = true;
        return true;
    }
    bool key(string_t& k) override {
        // Names are compared after the parser has resolved JSON escapes, so two spellings of the
        // same key count as duplicates.
        if (out_.contains(k)) {
            error_ = "duplicate checksum manifest entry: " + k;
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        in_object_ = false;
        return true;
    }
    bool start_array(std::size_t) override { return wrong_type("sequence"); }
    // Cannot be reached in a parse, since start_array has already stopped it.
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // A message set by a handler is more specific, so a later syntax error does not replace
        // it.
        if (error_.empty())
            error_ = ex.what();
        return false;
    }

  private:
    // Picks the expectation by position. {"ffmpeg": 5} gives "invalid type: integer `5`, expected
    // a string", while a document that is [] reports a sequence where a manifest object was
    // expected.
    bool wrong_type(const std::string& what) {
        error_ = in_object_ ? "invalid type: " + what + ", expected a string"
                            : "invalid type: " + what +
                                  ", expected a checksum manifest object with unique string keys";
        return false;
    }

    UniqueChecksumManifest& out_;
    std::string error_;
    std::optional<std::string> pending_key_;
    bool in_object_ = false;
};

}  // namespace

std::string suffixed_binary_name(std::string_view name) {
    return std::string(name) + "-" + std::string(kTargetTriple);
}

std::string quoted_path(const fs::path& path) {
    return utils::debug_quoted(path.native());
}

Result<UniqueChecksumManifest> parse_unique_checksum_manifest(std::string_view bytes) {
    UniqueChecksumManifest manifest;
    ManifestReader reader(manifest);
    bool ok = false;
    try {
        // The final true makes the parser demand the end of input after the first value, so {}
        // followed by more text fails.
        ok = nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    if (!ok)
        return fail(reader.error().empty() ? "invalid checksum manifest" : reader.error());
    return manifest;
}

Result<void> verify_manifest_signature_with_key(std::string_view manifest_bytes,
                                                std::string_view signature_text,
                                                std::string_view public_key_hex) {
    Result<std::vector<std::uint8_t>> signature =
        utils::base64_decode(trim_whitespace(signature_text));
    if (!signature) {
        return fail("Failed to decode checksum signature: " + signature.error().message);
    }
    // libsodium reads a fixed number of bytes through the bare pointers passed below, 64 for the
    // signature and 32 for the key, so both lengths must be checked before the calls.
    if (signature->size() != crypto_sign_BYTES) {
        return fail(fmt::format("Invalid checksum signature format: expected {} bytes, got {}",
                                crypto_sign_BYTES, signature->size()));
    }
    Result<std::vector<std::uint8_t>> key = utils::hex_decode(trim_whitespace(public_key_hex));
    if (!key)
        return fail("Invalid checksum public key: " + key.error().message);
    if (key->size() != crypto_sign_PUBLICKEYBYTES)
        return fail("Invalid checksum public key length");
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure and repeated calls are harmless.
    if (sodium_init() < 0)
        return fail("Invalid checksum public key: libsodium is unavailable");
    // Thirty-two bytes need not form a usable key: this refuses encodings that are not on the
    // curve, lie outside the main subgroup or have small order.
    if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
        return fail("Invalid checksum public key: not a valid Ed25519 point");
    }
    if (crypto_sign_verify_detached(signature->data(),
                                    reinterpret_cast<const unsigned char*>(manifest_bytes.data()),
                                    manifest_bytes.size(), key->data()) != 0) {
        return fail(
            "Checksum manifest signature verification failed: the signature does not match the "
            "manifest");
    }
    return {};
}

namespace {
// The key as a record in the program file (program_checksum_key.h), kept there though nothing
// in the program reads it: it is for whoever reads the file.
[[gnu::used]] constexpr auto kEmbeddedChecksumKeyRecord = std::to_array(config::kChecksumKeyRecord);
}  // namespace

std::string_view builtin_checksum_public_key() {
    return config::kChecksumPublicKeyHex;
}

ChecksumKey builtin_checksum_key() {
    return ChecksumKey{std::string(config::kChecksumPublicKeyHex), config::kChecksumKeyIsRelease};
}

// Takes the text apart at its first blank: in "release <hex>" the blank is at 7 and the key starts
// at 8. Just one line feed is dropped, so a second one, or a carriage return, stays in the key
// part and fails the length check. The scan of program files uses this function too, and refuses
// the final line feed itself.
Result<ChecksumKey> parse_checksum_key_file(std::string_view text) {
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos)
        return fail("expected a kind and a key on one line");
    const std::string_view kind = text.substr(0, blank);
    const std::string_view hex = text.substr(blank + 1);
    if (kind != "release" && kind != "development")
        return fail("the key's kind is neither release nor development");
    // A second blank between kind and key lands in hex and is refused here. The key keeps the case
    // it was written in, so compare keys with same_checksum_key.
    const bool is_hex = std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (hex.size() != 2 * crypto_sign_PUBLICKEYBYTES || !is_hex)
        return fail("the key is not 64 hexadecimal characters");
    return ChecksumKey{std::string(hex), kind == "release"};
}

bool same_checksum_key(std::string_view a_hex, std::string_view b_hex) {
    // The size test must come first, because this form of std::equal takes no end for the second
    // range.
    return a_hex.size() == b_hex.size() &&
           std::equal(a_hex.begin(), a_hex.end(), b_hex.begin(), [](char a, char b) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(a) == lower(b);
           });
}

ManifestSource ManifestSource::from_process() {
    std::optional<fs::path> exe = utils::current_executable_path();
    // Whoever starts an installed program picks its working directory: only a development
    // build looks for its manifest there.
    std::optional<fs::path> cwd;
    // exe must be read here before it is moved into the result below. When the executable is
    // unknown, the working directory stays unset too, and the search has no candidates.
    if (exe && utils::runs_from_development_build(*exe))
        cwd = utils::current_working_directory();
    return ManifestSource{std::move(exe), std::move(cwd),
                          std::string(builtin_checksum_public_key())};
}

// The order is the priority, since the loader takes the first location that exists. For a program
// at /opt/app/bin/tool these are /opt/app/bin/checksums.json, then resources/checksums.json in the
// same folder, then /opt/app/Resources/checksums.json.
std::vector<fs::path> checksum_manifest_candidates(const ManifestSource& source) {
    std::vector<fs::path> out;
    if (source.executable) {
        if (std::optional<fs::path> x = utils::parent_folder(*source.executable)) {
            out.push_back(*x / kManifestName);
            out.push_back(*x / "resources" / kManifestName);
            if (std::optional<fs::path> c = utils::parent_folder(*x)) {
                out.push_back(*c / "Resources" / kManifestName);
            }
        }
    }
    if (source.working_directory) {
        out.push_back(*source.working_directory / kManifestName);
        out.push_back(*source.working_directory / utils::kShellProjectFolder / kManifestName);
    }
    return out;
}

Result<UniqueChecksumManifest> load_checksums_from_file(const ManifestSource& source) {
    std::optional<fs::path> manifest_path;
    for (const fs::path& candidate : checksum_manifest_candidates(source)) {
        // The first existing candidate is final. If it cannot be read, verified or parsed, the
        // load fails and later locations are not tried.
        if (exists_following_links(candidate)) {
            manifest_path = candidate;
            break;
        }
    }
    if (!manifest_path)
        return fail("checksums.json not found");

    logger::info(kTarget, "[System:Binary] Loading checksum manifest source=" +
                              logger::sanitize_path_for_log(*manifest_path));
    // The file is read once, and the same bytes are verified and then parsed, so a change on disk
    // in between cannot separate the two.
    Result<std::string> bytes = read_file(*manifest_path);
    if (!bytes) {
        return fail("Failed to read checksums " + quoted_path(*manifest_path) + ": " +
                    bytes.error().message);
    }

    fs::path signature_path = *manifest_path;
    // Turns checksums.json into checksums.sig in the same folder, so a manifest is never paired
    // with a signature from another location.
    signature_path.replace_extension("sig");
    Result<std::string> signature = read_file(signature_path);
    // Text that is not UTF-8 is turned into a failed result, so it shares the error path below
    // with a failed read.
    if (signature && !utils::is_valid_utf8(*signature)) {
        signature = fail("stream did not contain valid UTF-8");
    }
    if (!signature) {
        return fail("Failed to read checksum signature " + quoted_path(signature_path) + ": " +
                    signature.error().message);
    }

    // Verified before it is parsed: an unsigned manifest's content is never looked at.
    if (Result<void> verified =
            verify_manifest_signature_with_key(*bytes, *signature, source.public_key_hex);
        !verified) {
        return fail(verified.error().message);
    }

    Result<UniqueChecksumManifest> manifest = parse_unique_checksum_manifest(*bytes);
    if (!manifest) {
        return fail("Failed to parse checksums " + quoted_path(*manifest_path) + ": " +
                    manifest.error().message);
    }
    return manifest;
}

Result<void> verify_binary_against_manifest(const UniqueChecksumManifest& manifest,
                                            std::string_view name, const fs::path& path) {
    if (manifest.empty())
        return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail("Failed to open binary for checksum " + quoted_path(path) + ": " +
                    os_error_text(errno));
    }
    // The result is kept in a variable so that the descriptor is closed on success and failure
    // alike.
    Result<void> verified = verify_binary_against_manifest(manifest, name, path, fd);
    ::close(fd);
    return verified;
}

Result<void> verify_binary_against_manifest(const UniqueChecksumManifest& manifest,
                                            std::string_view name, const fs::path& path, int fd) {
    if (manifest.empty())
        return {};

    // The entry is looked up before hashing, so a program without one fails without its file being
    // read. For ffmpeg at /usr/bin/ffmpeg the key ffmpeg-x86_64-unknown-linux-gnu is tried first,
    // then the plain file name ffmpeg.
    const std::string suffixed = suffixed_binary_name(name);
    auto entry = manifest.find(suffixed);
    if (entry == manifest.end()) {
        const std::string file_name = path.filename().string();
        // Keys parsed from JSON are valid UTF-8, so a file name that is not could never match one.
        // The name is empty for a path that ends in a slash.
        if (!file_name.empty() && utils::is_valid_utf8(file_name))
            entry = manifest.find(file_name);
    }
    if (entry == manifest.end())
        return fail("Missing checksum entry for " + suffixed);

    Result<std::string> digest = sha256_fd_hex(fd, path);
    if (!digest)
        return fail(digest.error().message);

    // The manifest may write its digest in either case, but the text is not trimmed, so an entry
    // with a stray blank is a mismatch.
    if (equals_ignoring_ascii_case(entry->second, *digest)) {
        logger::info(kTarget, "[System:Binary] Integrity ok binary=" + std::string(name));
        return {};
    }
    logger::error(kTarget, "[System:Binary] Integrity mismatch binary=" + std::string(name) +
                               " error_code=CHECKSUM_MISMATCH");
    return fail("Checksum mismatch for " + suffixed + ": expected " + entry->second + ", got " +
                *digest);
}

std::shared_ptr<const ExpectedChecksums::Outcome> ExpectedChecksums::outcome() {
    // The lock is held through the whole load, which makes concurrent first callers wait instead
    // of loading again.
    std::lock_guard lock(mu_);
    // Tests the pointer, not the result inside it, so a failed load is kept as well and is
    // repeated only after reset. Should the load throw, the pointer stays null and the next call
    // tries again.
    if (!outcome_) {
        const ManifestSource source = source_ ? *source_ : ManifestSource::from_process();
        outcome_ = std::make_shared<const Outcome>(load_checksums_from_file(source));
    }
    return outcome_;
}

Result<void> ExpectedChecksums::verify(std::string_view name, const fs::path& path) {
    // This local pointer keeps the manifest alive while the file is hashed, even if another thread
    // calls reset meanwhile. The first dereference below reaches the Result, the second the map in
    // it.
    const std::shared_ptr<const Outcome> loaded = outcome();
    if (!*loaded)
        return fail(loaded->error().message);
    return verify_binary_against_manifest(**loaded, name, path);
}

Result<void> ExpectedChecksums::verify(std::string_view name, const fs::path& path, int fd) {
    const std::shared_ptr<const Outcome> loaded = outcome();
    if (!*loaded)
        return fail(loaded->error().message);
    return verify_binary_against_manifest(**loaded, name, path, fd);
}

void ExpectedChecksums::reset(std::optional<ManifestSource> source) {
    std::lock_guard lock(mu_);
    // Source and outcome change under one lock, so no caller sees an old outcome with a new
    // source. Without an argument an earlier source is dropped too, and the next load uses the
    // running process.
    source_ = std::move(source);
    outcome_.reset();
}

ExpectedChecksums& expected_checksums() {
    // Created on the first call; the language guarantees that concurrent first callers get one
    // fully built instance.
    static ExpectedChecksums instance;
    return instance;
}

Result<void> verify_external_binary_integrity(std::string_view name, const fs::path& path) {
    return expected_checksums().verify(name, path);
}

Result<void> verify_external_binary_integrity(std::string_view name, const fs::path& path, int fd) {
    return expected_checksums().verify(name, path, fd);
}

}  // namespace tarnwick::security
