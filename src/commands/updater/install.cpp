#include "commands/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/updater/package_archive.h"
#include "commands/updater/refusal.h"
#include "security/checksum_manifest.h"
#include "security/program_checksum_key.h"
#include "utils/process_paths.h"
#include "utils/uuid.h"

namespace tarnwick::commands::updater {

namespace fs = std::filesystem;

namespace {

std::mutex g_relaunch_mu;
std::optional<fs::path> g_relaunch;

// Effective-user access, so a check made under another effective user tells the truth.
bool writable(const fs::path& p) {
    return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;
}

// A folder beside `root` that nothing else uses: ".<name>.<purpose>-<uuid>".
fs::path sibling(const fs::path& root, std::string_view purpose) {
    return root.parent_path() /
           fmt::format(".{}.{}-{}", root.filename().string(), purpose, utils::new_uuid_v4());
}

// Removes a folder tree when it goes out of scope, unless released.
class FolderGuard {
  public:
    explicit FolderGuard(fs::path p) : path_(std::move(p)) {}
    ~FolderGuard() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    void release() { path_.clear(); }
    void reset(fs::path p) { path_ = std::move(p); }

  private:
    fs::path path_;
};

bool is_plain_file(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

// Exchanges the two folders in one step where the file system can; otherwise moves the old
// one aside and the new one in, and moves the old one back when the second step fails.
// Afterwards `staged` holds the old folder.
Result<void> swap_folders(const fs::path& staged, const fs::path& root) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail(std::string("could not swap in the new folder: ") + std::strerror(errno));

    const fs::path aside = sibling(root, "old");
    if (::rename(root.c_str(), aside.c_str()) != 0)
        return fail(std::string("could not move the installed folder aside: ") +
                    std::strerror(errno));
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        (void)::rename(aside.c_str(), root.c_str());
        return fail("could not move the new folder in: " + why);
    }
    if (::rename(aside.c_str(), staged.c_str()) != 0) {
        // The update is in place; only the old folder's name differs.
        std::error_code ec;
        fs::remove_all(aside, ec);
    }
    return {};
}

// The files of the media programs in an installation, relative to its root, where the
// program search looks from `program`: each program beside it (bare or suffixed), in the
// "binaries" folder or in the Resources folder beside its folder, and the first manifest
// with its signature.
struct MediaFiles {
    std::vector<fs::path> found;
    std::vector<std::string> missing;
    // The public checksum key file, in the first folder that has one.
    std::optional<fs::path> key_file;
};

bool runnable_file(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() == fs::file_type::regular &&
           (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

bool readable_file(const fs::path& p) {
    std::error_code ec;
    return fs::status(p, ec).type() == fs::file_type::regular;
}

MediaFiles media_files(const fs::path& root, const fs::path& program) {
    const fs::path bin = program.parent_path();
    const fs::path above = bin.has_parent_path() ? bin.parent_path() : fs::path();
    MediaFiles out;
    for (const std::string_view name : {"ffmpeg", "ffprobe"}) {
        const std::string suffixed = fmt::format("{}-{}", name, security::kTargetTriple);
        std::optional<fs::path> hit;
        for (const fs::path& rel : {bin / name, above / "Resources" / suffixed, bin / suffixed,
                                    bin / "binaries" / suffixed}) {
            if (runnable_file(root / rel)) {
                hit = rel;
                break;
            }
        }
        if (hit)
            out.found.push_back(*hit);
        else
            out.missing.emplace_back(name);
    }
    std::optional<fs::path> manifest;
    for (const fs::path& folder : {bin, bin / "resources", above / "Resources"}) {
        if (!manifest && readable_file(root / folder / "checksums.json"))
            manifest = folder / "checksums.json";
        if (!out.key_file && readable_file(root / folder / security::kChecksumKeyFileName))
            out.key_file = folder / security::kChecksumKeyFileName;
    }
    if (manifest && readable_file(root / fs::path(*manifest).replace_extension("sig"))) {
        out.found.push_back(*manifest);
        out.found.push_back(fs::path(*manifest).replace_extension("sig"));
    } else {
        out.missing.emplace_back("the signed checksum manifest");
    }
    return out;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

std::optional<std::string> read_small_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return bytes;
}

// The media programs the new folder will hold, checked as its program will check them before
// it runs them: the manifest's signature with that program's key, then each program's digest.
Result<void> verify_brought_media(const fs::path& staged, const MediaFiles& brought,
                                  std::string_view key_hex) {
    // found: ffmpeg, ffprobe, the manifest, its signature (media_files' order).
    const fs::path& manifest_path = brought.found[2];
    const auto manifest = read_small_file(staged / manifest_path);
    const auto signature = read_small_file(staged / brought.found[3]);
    if (!manifest || !signature)
        return fail("the update package's checksum list cannot be read");
    if (auto signed_ok =
            security::verify_manifest_signature_with_key(*manifest, *signature, key_hex);
        !signed_ok)
        return refuse(kChecksumKeyRefused,
                      fmt::format("the checksum list of ffmpeg and ffprobe is not signed with the "
                                  "new program's checksum key {}: {}",
                                  key_hex, signed_ok.error().message));
    auto entries = security::parse_unique_checksum_manifest(*manifest);
    if (!entries)
        return fail("the update package's checksum list cannot be read: " +
                    entries.error().message);
    if (entries->empty())
        return fail("the update package's checksum list names no programs");
    const char* names[] = {"ffmpeg", "ffprobe"};
    for (std::size_t i = 0; i < 2; ++i) {
        if (auto matches = security::verify_binary_against_manifest(*entries, names[i],
                                                                    staged / brought.found[i]);
            !matches)
            return fail(fmt::format("the update package's {} does not match its checksum list: {}",
                                    names[i], matches.error().message));
    }
    return {};
}

// The checksum key the package's program was built with, which must be the installed
// program's: one release key signs every release, and a development build's key is its own.
Result<security::ChecksumKey> package_checksum_key(const fs::path& staged,
                                                   const MediaFiles& brought,
                                                   const Installation& installation,
                                                   std::string_view installed_hex) {
    if (!brought.key_file)
        return refuse(kChecksumKeyRefused, "the update package carries no checksum key");
    const auto text = read_small_file(staged / *brought.key_file);
    if (!text)
        return refuse(kChecksumKeyRefused, "the update package's checksum key cannot be read");
    auto key = security::parse_checksum_key_file(*text);
    if (!key)
        return refuse(kChecksumKeyRefused,
                      "the update package's checksum key cannot be read: " + key.error().message);
    if (installation.trusted_key_is_release && !key->release)
        return refuse(kChecksumKeyRefused,
                      fmt::format("the update package is a development build with its own "
                                  "checksum key {}; a release is not replaced by one",
                                  key->public_key_hex));
    if (!security::same_checksum_key(key->public_key_hex, installed_hex))
        return refuse(kChecksumKeyRefused,
                      fmt::format("the update package's checksum key {} is not the installed "
                                  "program's checksum key {}",
                                  key->public_key_hex, installed_hex));
    return key;
}

// The key the package's program was built with, read from the program file: the key file and
// the checksum list say which key they were made for, but the program checks ffmpeg with the
// key compiled into it, so a program from another tree beside this tree's media would refuse
// them at every start.
Result<void> check_program_checksum_key(const fs::path& staged, const Installation& installation,
                                        const security::ChecksumKey& key_file,
                                        std::string_view installed_hex) {
    auto built = security::checksum_key_in_file(staged / installation.program);
    if (!built)
        return refuse(kChecksumKeyRefused,
                      fmt::format("the update package's program has no checksum key to read "
                                  "({}); the installed program's checksum key is {}",
                                  built.error().message, installed_hex));
    if (!security::same_checksum_key(built->public_key_hex, installed_hex))
        return refuse(kChecksumKeyRefused,
                      fmt::format("the update package's program was built with checksum key {}, "
                                  "not the installed program's checksum key {}",
                                  built->public_key_hex, installed_hex));
    if (built->release != key_file.release)
        return refuse(kChecksumKeyRefused,
                      fmt::format("the update package's program was built as a {} build, but its "
                                  "checksum key file says {}",
                                  built->release ? "release" : "development",
                                  key_file.release ? "release" : "development"));
    return {};
}

// An install swaps the whole folder: whatever runs transcription and burn-in must be in the
// new one, from the package or, when the package brings none of it, from the old folder; either
// way checked with the key the new program checks them with.
Result<std::optional<std::string>> settle_media_files(const fs::path& staged, const fs::path& root,
                                                      const Installation& installation,
                                                      std::string_view installed_hex) {
    const fs::path& program = installation.program;
    const MediaFiles brought = media_files(staged, program);
    auto key = package_checksum_key(staged, brought, installation, installed_hex);
    if (!key)
        return std::unexpected(std::move(key.error()));
    if (auto ok = check_program_checksum_key(staged, installation, *key, installed_hex); !ok)
        return std::unexpected(std::move(ok.error()));
    if (brought.missing.empty()) {
        if (auto verified = verify_brought_media(staged, brought, key->public_key_hex); !verified)
            return std::unexpected(std::move(verified.error()));
        return std::optional<std::string>();
    }
    if (!brought.found.empty())
        return fail("the update package lacks " + joined(brought.missing));
    const MediaFiles installed = media_files(root, program);
    if (!installed.missing.empty())
        return fail("the update package does not carry ffmpeg, ffprobe and their checksums");
    for (const fs::path& rel : installed.found) {
        std::error_code ec;
        fs::create_directories((staged / rel).parent_path(), ec);
        if (!ec)
            fs::copy_file(root / rel, staged / rel, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return fail("could not keep the installed " + rel.filename().string() + ": " +
                        ec.message());
    }
    const MediaFiles kept = media_files(staged, program);
    if (!kept.missing.empty())
        return fail("could not keep the installed " + joined(kept.missing));
    if (auto verified = verify_brought_media(staged, kept, key->public_key_hex); !verified)
        return std::unexpected(std::move(verified.error()));
    return std::optional<std::string>(
        "the update package carries no ffmpeg or ffprobe; the installed ones are kept");
}

template <typename Unpack>
Result<InstallOutcome> install_with(const Installation& installation, Unpack&& unpack) {
    std::error_code ec;
    // The real folder: a link to it is left as it is and the folder behind it replaced.
    const fs::path root = fs::canonical(installation.root, ec);
    if (ec || !fs::is_directory(root, ec))
        return fail("the installed program folder cannot be found");
    if (!is_plain_file(root / kInstallationMarker))
        return fail("the program does not run from a folder that can update itself");
    if (!root.has_parent_path() || root.parent_path() == root)
        return fail("the installed program folder cannot be replaced");
    if (!writable(root) || !writable(root.parent_path()))
        return fail("the installed program folder is not writable");

    const fs::path staged = sibling(root, "update");
    if (!fs::create_directory(staged, ec) || ec)
        return fail("could not create a folder for the new version: " + ec.message());
    FolderGuard cleanup(staged);

    if (auto ok = unpack(staged); !ok)
        return std::unexpected(ok.error());
    if (!is_plain_file(staged / kInstallationMarker) ||
        !is_plain_file(staged / installation.program)) {
        return fail("the update package does not hold a complete installation");
    }
    const fs::perms program_perms = fs::status(staged / installation.program, ec).permissions();
    if (ec || (program_perms & fs::perms::owner_exec) == fs::perms::none)
        return fail("the update package's program is not executable");
    const std::string key = installation.trusted_checksum_key.empty()
                                ? std::string(security::builtin_checksum_public_key())
                                : installation.trusted_checksum_key;
    auto note = settle_media_files(staged, root, installation, key);
    if (!note)
        return std::unexpected(note.error());

    // The new folder gets the old one's permissions.
    const fs::perms root_perms = fs::status(root, ec).permissions();
    if (!ec)
        fs::permissions(staged, root_perms, ec);

    if (auto ok = swap_folders(staged, root); !ok)
        return std::unexpected(ok.error());
    // `staged` now holds the old folder, which the guard removes.
    {
        std::lock_guard lock(g_relaunch_mu);
        g_relaunch = root / installation.program;
    }
    return InstallOutcome{std::move(*note)};
}

}  // namespace

std::optional<Installation> Installation::from_process() {
    const auto exe = utils::current_executable_path();
    if (!exe)
        return std::nullopt;
    fs::path folder = exe->parent_path();
    fs::path program = exe->filename();
    if (folder.filename() == "bin" && folder.has_parent_path()) {
        program = fs::path("bin") / program;
        folder = folder.parent_path();
    }
    return Installation{.root = folder, .program = program};
}

Result<InstallOutcome> install_package(const Installation& installation, std::string_view package) {
    return install_with(installation,
                        [&](const fs::path& staged) { return unpack_package(package, staged); });
}

Result<InstallOutcome> install_package_file(const Installation& installation,
                                            const fs::path& package) {
    return install_with(
        installation, [&](const fs::path& staged) { return unpack_package_file(package, staged); });
}

std::optional<fs::path> relaunch_program_after_update() {
    std::lock_guard lock(g_relaunch_mu);
    return g_relaunch;
}

void reset_relaunch_program_after_update() {
    std::lock_guard lock(g_relaunch_mu);
    g_relaunch.reset();
}

}  // namespace tarnwick::commands::updater
