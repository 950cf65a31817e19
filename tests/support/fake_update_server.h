#pragma once

// The update service on 127.0.0.4, and what tests need to publish on it: an ephemeral minisign
// key that signs packages, packages built as gzip-compressed tar archives, and manifests.
//
//   GET /release/latest.json   the manifest set by the test (404 until one is set)
//   GET /packages/<name>       a package published under that name

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_servers.h"

namespace tarnwick::testing {

// A minisign key pair made for one test.
class MinisignTestKey {
  public:
    MinisignTestKey();

    // Base64 text of the public-key file, as the build setting holds it.
    std::string public_key() const;
    // Base64 text of the signature file over `message`; `prehashed` signs its BLAKE2b-512
    // digest ("ED") instead of the message ("Ed").
    std::string sign(std::string_view message, bool prehashed = false,
                     std::string_view trusted_comment = "timestamp:1700000000") const;

  private:
    std::uint8_t key_id_[8]{};
    std::uint8_t public_[32]{};
    std::uint8_t secret_[64]{};
};

// The trusted comment that binds a package to `version` (and to its size, when given), as
// scripts/package writes it.
std::string signed_comment_for_version(std::string_view version,
                                       std::optional<std::size_t> size = std::nullopt);

// One entry of a tar archive.
struct TarEntry {
    std::string name;
    std::string data{};  // regular files
    unsigned mode = 0644;
    char type = '0';        // '0' file, '5' folder, '2' link, or anything else to test
    std::string link{};     // link target
    bool pax_path = false;  // carry the name in a pax header instead of the ustar fields
};

// A ustar archive with its two closing zero blocks.
std::string make_tar(const std::vector<TarEntry>& entries);
// Gzip framing around `bytes`.
std::string gzip(std::string_view bytes);
// gzip(make_tar(entries)).
std::string make_package(const std::vector<TarEntry>& entries);

struct ManifestFields {
    std::string version;
    std::optional<std::string> notes{};
    std::optional<std::string> pub_date{};
    std::string url{};
    std::string signature{};
    std::string platform = "linux-x86_64";
};
// {"version":…,"notes":…,"pub_date":…,"platforms":{platform:{"url","signature"}}}; absent
// optional fields are left out.
std::string manifest_json(const ManifestFields& fields);

class FakeUpdateServer : public FakeServer {
  public:
    FakeUpdateServer();

    // What GET /release/latest.json answers from now on.
    void set_manifest(std::string body, int status = 200);
    // Serves `bytes` at /packages/<name>; returns its address.
    std::string put_package(const std::string& name, std::string bytes);
    // Publishes a package signed as `version` and its size, and the manifest that offers it.
    void publish(const MinisignTestKey& key, const std::string& version, std::string package,
                 std::optional<std::string> notes = std::nullopt,
                 std::optional<std::string> pub_date = std::nullopt);

    std::string manifest_url() const { return origin() + "/release/latest.json"; }
    std::size_t package_requests() const;

  private:
    mutable std::mutex mu_;
    std::optional<std::pair<int, std::string>> manifest_;
    std::map<std::string, std::string> packages_;
};

// Points the update service origin of this process at `server` for the object's life.
class ScopedUpdateOrigin {
  public:
    explicit ScopedUpdateOrigin(const FakeServer& server);
    explicit ScopedUpdateOrigin(std::string origin);
    ~ScopedUpdateOrigin();
    ScopedUpdateOrigin(const ScopedUpdateOrigin&) = delete;
    ScopedUpdateOrigin& operator=(const ScopedUpdateOrigin&) = delete;
};

// Sets or unsets environment variables for the object's life, restoring them afterwards.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

  private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwick::testing
