#pragma once

// The user's API keys for Gemini, OpenAI and Groq, stored encrypted in the preferences
// table: "api_keys.<provider>.key" holds the encrypted key, "api_keys.<provider>.last_checked"
// the time of its last successful test. This is the read side every provider call uses
// (get_api_key_value) plus the vocabulary and the checkpoint that follows every change of a
// stored key. Saving and deleting: api_key_commands.h; status and tests: api_key_tests.h.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "error_handling/user_facing.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::api_keys {

inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::api_keys";
inline constexpr std::string_view kUnsupportedProvider = "Unsupported provider";
inline constexpr std::string_view kControlCharactersInKey = "API key contains control characters";
inline constexpr std::string_view kWhiteSpaceInKey =
    "API key contains spaces inside; paste the key again without them";
// The status of a stored key that can no longer be decrypted (its key file was lost or
// damaged): the user has to enter it again.
inline constexpr std::string_view kStoredKeyUnreadable =
    "stored key cannot be read; enter it again";

// "gemini", "openai" or "groq" from any mix of case; blanks around the name are not removed,
// so they make it unsupported ("Unsupported provider").
Result<std::string> normalize_provider(std::string_view provider);

// "api_keys." + provider + "." + field ("key" or "last_checked").
std::string pref_key_for_provider(std::string_view provider, std::string_view field);

// The key row's name, then the last-checked row's.
std::array<std::string, 2> deletion_pref_keys_for_provider(std::string_view provider);

// A stored value that is strict, padded Base64 of at least 38 characters (so in practice 40
// or more) counts as encrypted; anything else is plaintext or blank.
bool is_likely_encrypted(std::string_view stored);

// The masking parts shown for a key, counted in characters: up to 4 characters, none;
// 5 to 16, the first 4; more, the first 8 and the last 8.
std::pair<std::optional<std::string>, std::optional<std::string>> api_key_display_parts(
    std::string_view key);

// A key as typed or pasted, ready to save or test: white space at both ends removed. A key with
// a control character inside is refused as check_api_key_for_header does, one with other white
// space inside with kWhiteSpaceInKey: no provider issues such keys.
Result<std::string> clean_typed_api_key(std::string_view typed);

// What a stored value gives: the usable key, or nothing, and, for an encrypted value that could
// not be decrypted, why (its reason kApiKeyUnreadableReason when the value itself does not
// decrypt).
struct StoredApiKey {
    std::optional<std::string> value;
    std::optional<Error> unreadable{};
};

// An encrypted value is decrypted (a failure logs "[API:Get] Failed to decrypt API key for
// {provider}: {error}" and is unreadable); a blank value is no key; any other plaintext is
// refused with "[API:Get] Refusing to use plaintext API key for {provider}" and left where it is.
StoredApiKey read_stored_api_key(std::string stored, std::string_view provider);

// The usable key of a stored value, or nothing (read_stored_api_key's value).
std::optional<std::string> resolve_stored_api_key_value(std::string stored,
                                                        std::string_view provider);

// The provider's usable key, exactly as decrypted, or nothing when there is none (no row,
// refused or undecryptable value, unsupported name, database not open). Read anew each call.
std::optional<std::string> get_api_key_value(std::string_view provider);

inline constexpr std::string_view kStoredKeyCouldNotBeRead =
    "The stored API key could not be read: ";
// The reasons (ServiceDetail::reason) of a key that cannot be had are the error policy's
// (error_handling/user_facing.h).
using error_handling::kApiKeyNotConfiguredReason;
using error_handling::kApiKeyUnreadableReason;

// The same read, telling a key that is not there (nothing: no row, a blank or refused value, an
// unsupported name) from one that could not be read (the database not open or its query
// failing, a value that does not decrypt): those are tried again a few times first (a busy
// machine, a locked database), then fail with "The stored API key could not be read: <why>";
// a value that does not decrypt carries kApiKeyUnreadableReason and the provider.
Result<std::optional<std::string>> read_api_key_value(std::string_view provider);

// The provider's key for a request: `not_configured` when there is none (reason
// kApiKeyNotConfiguredReason, service.provider the provider asked for), the text above when it
// could not be read.
Result<std::string> require_api_key(std::string_view provider, std::string_view not_configured);

// Waits between the tries of a failed read, and a seam that fails the next reads (tests).
struct ApiKeyReadRetry {
    std::vector<std::chrono::milliseconds> waits{std::chrono::milliseconds(100),
                                                 std::chrono::milliseconds(400),
                                                 std::chrono::milliseconds(1000)};
    utils::Sleeper* sleeper = nullptr;
    std::size_t failing_reads = 0;  // the next reads fail as a failed query would
};
ApiKeyReadRetry& api_key_read_retry();

// A key is only ever sent in a header; one holding a control character (CR, LF, any other
// C0, DEL) could end the header and inject another, so every request refuses it first.
Result<void> check_api_key_for_header(std::string_view key);

// The row "PRAGMA wal_checkpoint(<mode>)" answers.
struct WalCheckpoint {
    std::int64_t busy = 0;
    std::int64_t log = 0;
    std::int64_t checkpointed = 0;
};

// Mode is one of "PASSIVE", "FULL", "RESTART", "TRUNCATE".
Result<WalCheckpoint> run_wal_checkpoint(const database::Pool& pool, std::string_view mode);

// Run after every committed change of a stored key, so the old encrypted text does not linger
// in the write-ahead log: TRUNCATE, and when that is busy or fails, one RESTART. Only warns.
void checkpoint_after_api_key_secret_change(const database::Pool& pool, std::string_view provider);

}  // namespace tarnwick::commands::api_keys
