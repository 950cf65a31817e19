/*
 * Builds update packages byte by byte in memory and serves them, with a manifest, to the code
 * under test. Data runs from tar entries through gzip to a signature, and publish() then stores
 * the package and a manifest carrying its address and signature. The route handlers registered in
 * the server's constructor answer from that stored state, which they share with the setters under
 * one mutex. The scoped helpers at the end change process-wide settings, service origins and
 * environment variables, and undo that in their destructors.
 */
#include "support/fake_update_server.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/service_origins.h"
#include "utils/encoding.h"
#include "utils/json_text.h"

namespace tarnwick::testing {

namespace {

std::string bytes_text(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// width - 1 octal digits and a NUL; the value must fit.
void put_octal(char* at, std::size_t width, std::uint64_t value) {
    // Fills from the right, so leading positions become zeros: width 8 with mode 0644 gives
    // "0000644" and the NUL. Testing i before the decrement lets the unsigned index reach 0
    // without wrapping.
    for (std::size_t i = width - 1; i-- > 0;) {
        at[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    at[width - 1] = '\0';
}

// Builds one 512-byte header with numbers as octal text at fixed offsets. The array starts zeroed,
// so fields not written here stay empty.
std::string header_block(const std::string& name, std::uint64_t size, unsigned mode, char type,
                         const std::string& link) {
    std::array<char, 512> h{};
    // A name over 100 bytes is cut here; make_tar() carries longer ones in a pax record when
    // pax_path is set. A name of exactly 100 bytes fills the field with no NUL.
    std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
    put_octal(h.data() + 100, 8, mode);
    put_octal(h.data() + 108, 8, 0);
    put_octal(h.data() + 116, 8, 0);
    put_octal(h.data() + 124, 12, size);
    put_octal(h.data() + 136, 12, 1'700'000'000);
    h[156] = type;
    std::memcpy(h.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h.data() + 257, "ustar", 6);  // with its NUL: POSIX form
    std::memcpy(h.data() + 263, "00", 2);
    // The checksum is defined over the header with its own eight bytes read as spaces, so they are
    // blanked before summing, and every other field must already be in place.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h)
        sum += static_cast<unsigned char>(c);
    // Six digits, a NUL, then a space at 155. The largest possible sum, 512 * 255 = 130560, is
    // 377000 in octal, so six digits suffice.
    put_octal(h.data() + 148, 7, sum);
    h[155] = ' ';
    return std::string(h.data(), h.size());
}

// Rounds up to whole 512-byte blocks: 1 byte becomes 512, 513 become 1024, while 0 and 512 stay as
// they are.
std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

std::string pax_record(std::string_view key, std::string_view value) {
    const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
    // The record's length prefix counts its own digits, so it is found by repetition. For "path"
    // and "abc" body is 10: n starts at 11, two digits make it 12, and 12 holds, giving "12
    // path=abc\n". With body 98 the guess moves from 99 to 100 and then settles at 101.
    std::size_t n = body + 1;
    while (std::to_string(n).size() + body != n)
        n = std::to_string(n).size() + body;
    return std::to_string(n) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------

MinisignTestKey::MinisignTestKey() {
    // A repeated call returns 1 rather than 0, so only negative values are failures and many keys
    // can be made in one process.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    crypto_sign_keypair(public_, secret_);
    // The id is random, not derived from the key; public_key() and sign() both embed it so a
    // reader can match signature to key.
    randombytes_buf(key_id_, sizeof key_id_);
}

std::string MinisignTestKey::public_key() const {
    // Two tag bytes, eight of id and 32 of key: 42 bytes. They are encoded once as a line of the
    // key file, then the whole file text is encoded again.
    std::string raw = "Ed" + bytes_text(key_id_, 8) + bytes_text(public_, 32);
    std::array<std::uint8_t, 8> id{};
    std::copy(std::begin(key_id_), std::end(key_id_), id.begin());
    std::string id_hex = utils::hex_encode(id);
    std::transform(id_hex.begin(), id_hex.end(), id_hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string text = "untrusted comment: minisign public key " + id_hex + "\n" +
                             utils::base64_encode(raw) + "\n";
    return utils::base64_encode(text);
}

std::string MinisignTestKey::sign(std::string_view message, bool prehashed,
                                  std::string_view trusted_comment) const {
    std::uint8_t sig[64];
    if (prehashed) {
        std::uint8_t digest[64];
        crypto_generichash(digest, sizeof digest,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_);
    } else {
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_);
    }
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " label. Changing the comment, or moving it to another signature,
    // therefore fails verification.
    const std::string global_input = bytes_text(sig, 64) + std::string(trusted_comment);
    std::uint8_t global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_);
    // The tag must agree with the branch taken above, since it tells a verifier whether to hash
    // the message first. The public key keeps "Ed" in both cases.
    const std::string line =
        std::string(prehashed ? "ED" : "Ed") + bytes_text(key_id_, 8) + bytes_text(sig, 64);
    const std::string text = "untrusted comment: signature from minisign secret key\n" +
                             utils::base64_encode(line) +
                             "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
                             utils::base64_encode(bytes_text(global, 64)) + "\n";
    return utils::base64_encode(text);
}

// ---------------------------------------------------------------------------------------

std::string make_tar(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        std::string name = e.name;
        // The 'x' entry comes first because its path record applies to the next header. That
        // header gets a placeholder name, which shows up if a reader ignores pax records.
        if (e.pax_path) {
            const std::string records = pax_record("path", e.name);
            out += header_block("PaxHeader/entry", records.size(), 0644, 'x', "");
            out += padded(records);
            name = "long-name-placeholder";
        }
        // Only type '0' carries content; for other types the size is written as 0 and any data is
        // left out, keeping header and body in step.
        const std::uint64_t size = e.type == '0' ? e.data.size() : 0;
        out += header_block(name, size, e.mode, e.type, e.link);
        if (size > 0)
            out += padded(e.data);
    }
    out += std::string(1024, '\0');
    return out;
}

std::string gzip(std::string_view bytes) {
    z_stream zs{};
    // Adding 16 to the window bits selects a gzip header and trailer instead of zlib's.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib cannot start");
    }
    // deflateBound() gives the worst-case size, so a single deflate() call with Z_FINISH can
    // complete without an output loop.
    std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked after deflateEnd() so that the stream's memory is released before throwing.
    if (rc != Z_STREAM_END)
        throw std::runtime_error("zlib cannot compress");
    return out;
}

std::string make_package(const std::vector<TarEntry>& entries) {
    return gzip(make_tar(entries));
}

std::string manifest_json(const ManifestFields& f) {
    utils::OrderedJson m = utils::OrderedJson::object();
    m["version"] = f.version;
    if (f.notes)
        m["notes"] = *f.notes;
    if (f.pub_date)
        m["pub_date"] = *f.pub_date;
    utils::OrderedJson entry = utils::OrderedJson::object();
    entry["url"] = f.url;
    entry["signature"] = f.signature;
    m["platforms"] = utils::OrderedJson::object();
    m["platforms"][f.platform] = entry;
    return utils::dump_json(m);
}

// ---------------------------------------------------------------------------------------

FakeUpdateServer::FakeUpdateServer() : FakeServer("127.0.0.4") {
    route("GET", "/release/latest.json", [this](const RecordedRequest&) {
        std::lock_guard lock(mu_);
        // No manifest at all gives 404, whereas one set with an error status is answered with that
        // status and its own body.
        if (!manifest_)
            return FakeReply::text(404, "not found");
        return FakeReply::json(manifest_->first, manifest_->second);
    });
    route("GET", "/packages/*", [this](const RecordedRequest& r) {
        std::lock_guard lock(mu_);
        // The key is whatever follows the prefix: "/packages/a.tar.gz" looks up "a.tar.gz".
        const auto it = packages_.find(r.path.substr(std::string_view("/packages/").size()));
        if (it == packages_.end())
            return FakeReply::text(404, "not found");
        return FakeReply::text(200, it->second, "application/octet-stream");
    });
}

void FakeUpdateServer::set_manifest(std::string body, int status) {
    std::lock_guard lock(mu_);
    manifest_ = std::make_pair(status, std::move(body));
}

std::string FakeUpdateServer::put_package(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    // Publishing under a name already in use replaces the earlier bytes.
    packages_[name] = std::move(bytes);
    return origin() + "/packages/" + name;
}

std::string signed_comment_for_version(std::string_view version, std::optional<std::size_t> size) {
    // Fields are separated by tabs. Version 1.2.0 with size 2048 ends in "version:1.2.0", a tab
    // and "size:2048"; the file field is the same for every version.
    std::string comment =
        "timestamp:1700000000\tfile:tarnwick.tar.gz\tversion:" + std::string(version);
    if (size)
        comment += "\tsize:" + std::to_string(*size);
    return comment;
}

void FakeUpdateServer::publish(const MinisignTestKey& key, const std::string& version,
                               std::string package, std::optional<std::string> notes,
                               std::optional<std::string> pub_date) {
    // Signing and measuring come first, because the package is moved away on the next step. The
    // mutex is not held here: put_package() and set_manifest() each lock it, and it is not
    // recursive.
    const std::string signature =
        key.sign(package, true, signed_comment_for_version(version, package.size()));
    const std::string url = put_package("tarnwick-" + version + ".tar.gz", std::move(package));
    // Set last, so a client never reads a manifest whose package is not yet being served.
    set_manifest(manifest_json(
        ManifestFields{version, std::move(notes), std::move(pub_date), url, signature}));
}

std::size_t FakeUpdateServer::package_requests() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : requests()) {
        // Counts by path alone, so requests for unknown packages, answered with 404, are included.
        if (r.path.starts_with("/packages/"))
            ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------

ScopedUpdateOrigin::ScopedUpdateOrigin(const FakeServer& server)
    : ScopedUpdateOrigin(server.origin()) {}

ScopedUpdateOrigin::ScopedUpdateOrigin(std::string origin) {
    // Starts from the current origins so that changing the update one leaves the others as they
    // are.
    platform::ServiceOrigins o = platform::service_origins();
    o.update = std::move(origin);
    platform::set_service_origins(std::move(o));
}

// The object keeps no record of the origins found at construction, so this calls the process-wide
// reset instead of putting them back.
ScopedUpdateOrigin::~ScopedUpdateOrigin() {
    platform::reset_service_origins();
}

// ---------------------------------------------------------------------------------------

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first, so a variable changed twice ends at its first value: from "a" to "b" to "c",
    // the saved "b" is restored and then "a".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    // Must run before the change. The value is copied because a later setenv() may invalidate the
    // pointer, and a null result is stored as nullopt, keeping an unset variable distinct from an
    // empty one.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

}  // namespace tarnwick::testing
