#pragma once

// Encryption of small secrets (API keys) for storage in the database.
//
// One random 256-bit key per installation lives in "<app data dir>/.secrets_key" as the
// Base64 text of its 32 bytes, owner-only. A stored secret is the Base64 text of
// nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes), with a fresh nonce each
// time and no associated data.
//
// Every function is synchronous and keeps no state; the key is read from its file on every
// call. Error texts never carry the key, the plaintext or the file's content; the only log
// line is the warning that a damaged key file was replaced.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace tarnwick::secure_storage {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kKeyFileName = ".secrets_key";

using Key = std::array<std::uint8_t, kKeySize>;

// The installation's key, read from app_data_dir/.secrets_key. Creates the folder (with
// its parents) and, when nothing is there yet, a new key file. The new file appears
// whole or not at all, and concurrent first callers all end up with the one key on disk.
// A file whose content cannot be a key (not text, not Base64, not 32 bytes) is renamed to
// ".secrets_key.damaged-<UTC date and time>" with a warning, and a new key file is made.
Result<Key> get_or_create_encryption_key(const std::filesystem::path& app_data_dir);

// Base64 of nonce || ciphertext || tag.
Result<std::string> encrypt_data(std::string_view plaintext, const Key& key);

// The plaintext of a text made by encrypt_data with the same key. Fails on text that is
// not strict Base64, is too short, does not authenticate, or does not decrypt to UTF-8.
Result<std::string> decrypt_data(std::string_view encrypted, const Key& key);

// Refuses a symbolic link, sets mode 0600 and checks that it took.
Result<void> restrict_key_permissions(const std::filesystem::path& key_path);

}  // namespace tarnwick::secure_storage
