#pragma once

// The integrity gate in front of ffmpeg and ffprobe: a program file is run only when its
// SHA-256 digest matches the checksum manifest "checksums.json" that ships beside it, and
// that manifest carries a valid Ed25519 signature ("checksums.sig") made with the key pair
// whose public half is built into the application. The manifest is located, verified and
// parsed once per process; the outcome, a failure included, then stays.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::security {

// The platform part of the suffixed program names.
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// "ffmpeg" -> "ffmpeg-x86_64-unknown-linux-gnu"; the bare name is used as it is.
std::string suffixed_binary_name(std::string_view name);

// Entry key (suffixed program name or plain file name) -> expected digest, both exactly as
// the file writes them.
using UniqueChecksumManifest = std::map<std::string, std::string>;

// Reads a manifest: one JSON object whose members are all strings, each key once, nothing
// but whitespace after it.
Result<UniqueChecksumManifest> parse_unique_checksum_manifest(std::string_view bytes);

// Checks the Base64 signature text (surrounding whitespace ignored) over the exact
// manifest bytes with an Ed25519 public key given as 64 hexadecimal characters.
Result<void> verify_manifest_signature_with_key(std::string_view manifest_bytes,
                                                std::string_view signature_text,
                                                std::string_view public_key_hex);

// The public key compiled in by the build.
std::string_view builtin_checksum_public_key();

// The checksum key a build signs its manifest with, as its key file "checksums.pub" beside the
// manifest states it, one line: "release <hex>" for the one release key, "development <hex>"
// for a development build's own key (64 hexadecimal characters, compared without case).
inline constexpr std::string_view kChecksumKeyFileName = "checksums.pub";
struct ChecksumKey {
    std::string public_key_hex;
    bool release = false;
};
// This build's own: its compiled-in key and whether the build was given the release key.
ChecksumKey builtin_checksum_key();
// Reads a key file; a final line end is allowed, nothing else around the line.
Result<ChecksumKey> parse_checksum_key_file(std::string_view text);
// Two keys are the same key when their hexadecimal texts agree without regard to case.
bool same_checksum_key(std::string_view a_hex, std::string_view b_hex);

// Where the manifest is looked for, and the key that must have signed it.
struct ManifestSource {
    std::optional<std::filesystem::path> executable;         // its folder is searched
    std::optional<std::filesystem::path> working_directory;  // searched after it
    std::string public_key_hex;

    // The running program, its working directory (in a development build only) and the
    // built-in key.
    static ManifestSource from_process();
};

// The manifest locations in search order.
std::vector<std::filesystem::path> checksum_manifest_candidates(const ManifestSource& source);

// Locates, reads, verifies and only then parses the manifest.
Result<UniqueChecksumManifest> load_checksums_from_file(const ManifestSource& source);

// Checks one program file against a loaded manifest. An empty manifest accepts any file
// without reading it.
Result<void> verify_binary_against_manifest(const UniqueChecksumManifest& manifest,
                                            std::string_view name,
                                            const std::filesystem::path& path);
// The same over a descriptor the caller opened on `path` (read from its start, left open),
// so that what was hashed can be what is run.
Result<void> verify_binary_against_manifest(const UniqueChecksumManifest& manifest,
                                            std::string_view name,
                                            const std::filesystem::path& path, int fd);

// The outcome of the one manifest load of a process. Loading happens on first use, under
// a lock, so concurrent first callers wait for the one load and share its outcome.
class ExpectedChecksums {
  public:
    using Outcome = Result<UniqueChecksumManifest>;

    // Loads from the running process's locations with the built-in key.
    ExpectedChecksums() = default;
    explicit ExpectedChecksums(ManifestSource source) : source_(std::move(source)) {}

    std::shared_ptr<const Outcome> outcome();

    // `name` is the bare program name, `path` the candidate file.
    Result<void> verify(std::string_view name, const std::filesystem::path& path);
    Result<void> verify(std::string_view name, const std::filesystem::path& path, int fd);

    // Forgets the outcome; the next check loads again, from `source` when given, else from
    // the running process. For tests and for a host that starts over.
    void reset(std::optional<ManifestSource> source = std::nullopt);

  private:
    std::mutex mu_;
    std::optional<ManifestSource> source_;
    std::shared_ptr<const Outcome> outcome_;
};

// The process-wide instance.
ExpectedChecksums& expected_checksums();

// Checks a program file with the process-wide manifest.
Result<void> verify_external_binary_integrity(std::string_view name,
                                              const std::filesystem::path& path);
Result<void> verify_external_binary_integrity(std::string_view name,
                                              const std::filesystem::path& path, int fd);

// A path as error texts quote it: in double quotes, with quotes, backslashes and control
// characters escaped, and bytes that are not UTF-8 written as \xNN.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tarnwick::security
