#include "secure_storage/secure_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "logger/log.h"
#include "utils/encoding.h"
#include "utils/private_files.h"
#include "utils/random.h"
#include "utils/utf8.h"

namespace tarnwick::secure_storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarnwick_lib::secure_storage";

constexpr const char* kSymlinkRefused = "Refusing to use symlinked secret key file";
constexpr const char* kPayloadNotBase64 = "Encrypted payload is not valid Base64";
constexpr const char* kPayloadTooShort = "Encrypted payload is too short";
constexpr const char* kEncryptFailed = "Failed to encrypt the secret";
constexpr const char* kDecryptFailed = "Failed to decrypt the secret: wrong key or damaged data";
constexpr const char* kPlaintextNotText = "Decrypted secret is not valid UTF-8 text";

constexpr mode_t kOwnerOnly = 0600;

std::string os_error(int err) {
    return std::generic_category().message(err);
}

template <typename Bytes>
void wipe(Bytes& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

class ScopeExit {
  public:
    explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { fn_(); }

  private:
    std::function<void()> fn_;
};

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now so that a failing close can be reported.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

Result<std::string> read_whole_file(const fs::path& path) {
    // O_NOFOLLOW: the link check has just been made; a link swapped in since then fails.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    std::string content;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            wipe(content);
            OPENSSL_cleanse(buf, sizeof buf);
            return fail(os_error(err));
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return content;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The key in an existing file, or nothing when the file's content cannot be a key (not text,
// not Base64, not 32 bytes): damaged, as opposed to a file that cannot be opened.
Result<std::optional<Key>> read_existing_key(const fs::path& key_path) {
    if (auto restricted = restrict_key_permissions(key_path); !restricted) {
        return std::unexpected(restricted.error());
    }
    auto content = read_whole_file(key_path);
    if (!content) {
        return std::unexpected(content.error());
    }
    ScopeExit wipe_content([&] { wipe(*content); });
    if (!utils::is_valid_utf8(*content)) {
        return std::optional<Key>{};
    }
    auto decoded = utils::base64_decode(trim_ascii_space(*content));
    if (!decoded) {
        return std::optional<Key>{};
    }
    ScopeExit wipe_decoded([&] { wipe(*decoded); });
    if (decoded->size() != kKeySize) {
        return std::optional<Key>{};
    }
    Key key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return std::optional<Key>{key};
}

// ".secrets_key.damaged-20261216T073000Z", with "-2", "-3", … when that name is taken.
fs::path damaged_key_name(const fs::path& dir) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = fmt::format("{}.damaged-{}", kKeyFileName, stamp);
    fs::path candidate = dir / base;
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
        candidate = dir / fmt::format("{}-{}", base, n);
    }
    return candidate;
}

// One caller at a time reads, replaces or creates the key file: two callers finding the same
// damaged file must not both move a file aside (the second would move the first one's new
// key), and a caller must not find the path empty while another is replacing the file.
std::mutex g_key_file_mu;

void sync_directory(const fs::path& dir) {
    // Makes the new name durable; a failure here leaves a working key, so it is not fatal.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

// Writes a new key to a private temporary file and links it into place, so the key path
// never shows a partial file. Returns nullopt when something already occupies the path.
Result<std::optional<Key>> create_key_file(const fs::path& dir, const fs::path& key_path) {
    Key key;
    utils::secure_random_bytes(key.data(), key.size());
    std::string text = utils::base64_encode(key);
    ScopeExit wipe_text([&] {
        wipe(text);
        OPENSSL_cleanse(key.data(), key.size());
    });

    const fs::path temp_path = dir / fmt::format("{}.{}.tmp", kKeyFileName,
                                                 utils::hex_encode(utils::secure_random_bytes(8)));
    Fd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kOwnerOnly));
    if (!fd.valid()) {
        return fail(os_error(errno));
    }
    // Once linked, the key path holds the inode; the temporary name goes either way.
    bool temp_present = true;
    auto remove_temp = [&] {
        if (std::exchange(temp_present, false)) {
            ::unlink(temp_path.c_str());
        }
    };
    ScopeExit remove_temp_on_exit(remove_temp);

    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 ||
        ::fchmod(fd.get(), kOwnerOnly) != 0) {
        return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(os_error(errno));
    }
    if (const mode_t bits = st.st_mode & 0777; bits != kOwnerOnly) {
        return fail(fmt::format("Secret key file has unsafe permissions after restriction: {:o}",
                                static_cast<unsigned>(bits)));
    }
    if (fd.close() != 0) {
        return fail(os_error(errno));
    }
    // link() never replaces: it fails with EEXIST for anything at the path, a dangling
    // symbolic link included.
    if (::link(temp_path.c_str(), key_path.c_str()) != 0) {
        if (errno == EEXIST) {
            return std::optional<Key>{};
        }
        return fail(os_error(errno));
    }
    remove_temp();
    sync_directory(dir);
    return std::optional<Key>{key};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM context with a 12-byte nonce; encrypt = 1 to encrypt, 0 to decrypt.
CipherCtx start_gcm(const Key& key, const std::uint8_t* nonce, int encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt) != 1) {
        return CipherCtx(nullptr, &EVP_CIPHER_CTX_free);
    }
    return ctx;
}

// GCM is a stream mode: the output is exactly as long as the input. The EVP calls take
// int lengths, so large inputs go in steps.
bool cipher_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t len,
                   std::uint8_t* out) {
    constexpr std::size_t kStep = std::size_t{1} << 30;
    while (len > 0) {
        const std::size_t step = std::min(len, kStep);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(step)) != 1 ||
            static_cast<std::size_t>(written) != step) {
            return false;
        }
        in += step;
        out += step;
        len -= step;
    }
    return true;
}

bool cipher_final(EVP_CIPHER_CTX* ctx) {
    std::uint8_t scratch[16];
    int written = 0;
    return EVP_CipherFinal_ex(ctx, scratch, &written) == 1 && written == 0;
}

std::unexpected<Error> cipher_failure(const char* text) {
    // Leave no stale OpenSSL errors on this thread for the next caller to trip over.
    ERR_clear_error();
    return fail(text);
}

}  // namespace

Result<void> restrict_key_permissions(const fs::path& key_path) {
    struct stat st {};
    if (::lstat(key_path.c_str(), &st) != 0) {
        return fail(os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return fail(kSymlinkRefused);
    }
    if (::chmod(key_path.c_str(), kOwnerOnly) != 0) {
        return fail(os_error(errno));
    }
    if (::stat(key_path.c_str(), &st) != 0) {
        return fail(os_error(errno));
    }
    if (const mode_t bits = st.st_mode & 0777; bits != kOwnerOnly) {
        return fail(fmt::format("Secret key file has unsafe permissions after restriction: {:o}",
                                static_cast<unsigned>(bits)));
    }
    return {};
}

namespace {

// A new key file at the free key path, or the one another program linked there first.
Result<Key> create_or_adopt_key(const fs::path& dir, const fs::path& key_path) {
    auto created = create_key_file(dir, key_path);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (created->has_value()) {
        return **created;
    }
    // Another program made one meanwhile: use it.
    auto other = read_existing_key(key_path);
    if (!other) {
        return std::unexpected(other.error());
    }
    if (!*other) {
        return fail(os_error(EEXIST));
    }
    return **other;
}

// The key of the file at key_path, or, when the file is damaged, a new key in a new file with
// the damaged one kept aside: what was stored with the old key is lost either way, and saving
// must work at once.
Result<Key> use_existing_key(const fs::path& dir, const fs::path& key_path) {
    auto existing = read_existing_key(key_path);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return **existing;
    }
    const fs::path aside = damaged_key_name(dir);
    if (::rename(key_path.c_str(), aside.c_str()) != 0) {
        if (errno != ENOENT) {
            return fail(os_error(errno));
        }
        // Another program found the same damaged file and moved it aside first: its new key
        // is at the path, or is about to be; whichever of us links first wins.
        return create_or_adopt_key(dir, key_path);
    }
    logger::warn(kLogTarget,
                 fmt::format("[Secrets] The secret key file could not be read; kept it as {} and "
                             "made a new key. Stored API keys must be entered again",
                             aside.filename().string()));
    return create_or_adopt_key(dir, key_path);
}

}  // namespace

Result<Key> get_or_create_encryption_key(const fs::path& app_data_dir) {
    if (auto made = utils::ensure_private_directory(app_data_dir); !made) {
        return std::unexpected(made.error());
    }
    const fs::path key_path = app_data_dir / kKeyFileName;
    std::lock_guard lock(g_key_file_mu);
    struct stat st {};
    if (::stat(key_path.c_str(), &st) == 0) {
        return use_existing_key(app_data_dir, key_path);
    }
    auto created = create_key_file(app_data_dir, key_path);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (created->has_value()) {
        return **created;
    }
    // Something appeared at the path meanwhile, most likely another program's new key:
    // use that one, with the usual checks. What stat cannot follow (a dangling link) is
    // reported as the existing file it is.
    if (::stat(key_path.c_str(), &st) != 0) {
        return fail(os_error(EEXIST));
    }
    return use_existing_key(app_data_dir, key_path);
}

Result<std::string> encrypt_data(std::string_view plaintext, const Key& key) {
    std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
    utils::secure_random_bytes(out.data(), kNonceSize);
    CipherCtx ctx = start_gcm(key, out.data(), 1);
    if (!ctx) {
        return cipher_failure(kEncryptFailed);
    }
    std::uint8_t* const ciphertext = out.data() + kNonceSize;
    std::uint8_t* const tag = ciphertext + plaintext.size();
    if (!cipher_update(ctx.get(), reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                       plaintext.size(), ciphertext) ||
        !cipher_final(ctx.get()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
        return cipher_failure(kEncryptFailed);
    }
    return utils::base64_encode(out);
}

Result<std::string> decrypt_data(std::string_view encrypted, const Key& key) {
    auto payload = utils::base64_decode(encrypted);
    if (!payload) {
        return fail(kPayloadNotBase64);  // the decoder's offset means nothing to anyone
    }
    if (payload->size() < kNonceSize) {
        return fail(kPayloadTooShort);
    }
    // A payload without room for the tag cannot authenticate.
    if (payload->size() < kNonceSize + kTagSize) {
        return fail(kDecryptFailed);
    }
    const std::uint8_t* const nonce = payload->data();
    const std::uint8_t* const ciphertext = nonce + kNonceSize;
    const std::size_t ciphertext_size = payload->size() - kNonceSize - kTagSize;
    std::uint8_t* const tag = payload->data() + kNonceSize + ciphertext_size;

    CipherCtx ctx = start_gcm(key, nonce, 0);
    if (!ctx) {
        return cipher_failure(kDecryptFailed);
    }
    std::string plaintext(ciphertext_size, '\0');
    if (!cipher_update(ctx.get(), ciphertext, ciphertext_size,
                       reinterpret_cast<std::uint8_t*>(plaintext.data())) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) !=
            1 ||
        !cipher_final(ctx.get())) {
        wipe(plaintext);
        return cipher_failure(kDecryptFailed);
    }
    if (!utils::is_valid_utf8(plaintext)) {
        wipe(plaintext);
        return fail(kPlaintextNotText);
    }
    return plaintext;
}

}  // namespace tarnwick::secure_storage
