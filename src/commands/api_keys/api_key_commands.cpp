/*
 * Stores and removes a provider's encrypted key in the preferences table. Each command first
 * settles what can fail without touching the table: the provider name, the pool and, for a save,
 * the key text and its encryption. It then hands over to a transactional step on one leased
 * connection, and runs the WAL checkpoint only once that step has committed. The provider name is
 * normalized at the top, and that lower-case form is what reaches the row names, the log and the
 * checkpoint.
 */
#include "commands/api_keys/api_key_commands.h"

#include <fmt/format.h>

#include "commands/api_keys/api_key_store.h"
#include "database/database.h"
#include "database/transaction.h"
#include "logger/log.h"
#include "secure_storage/secure_storage.h"

namespace tarnwick::commands::api_keys {

namespace {

// Begins a plain transaction on a connection of its own with secure delete on, so the old
// encrypted text is overwritten rather than left in free pages. The setting stays on for
// that pooled connection.
Result<database::Transaction> begin_secure(const database::Pool& pool) {
    auto lease = pool.acquire();
    if (!lease)
        return std::unexpected(lease.error());
    // Deferred means SQLite takes the write lock at the first writing statement. Neither caller
    // reads before it writes, so no decision rests on a snapshot that could be out of date by
    // then.
    auto tx = database::Transaction::begin(std::move(*lease), database::TransactionMode::Deferred);
    if (!tx)
        return std::unexpected(tx.error());
    // Has to run before the caller's statements and on the same connection: the setting belongs to
    // the connection and only affects content deleted after it.
    if (auto r = (*tx)->execute("PRAGMA secure_delete = ON"); !r)
        return std::unexpected(r.error());
    return tx;
}

}  // namespace

// Expects a normalized provider and an already encrypted value; neither is checked here.
Result<void> save_api_key_preferences(const database::Pool& pool, std::string_view provider,
                                      const std::string& encrypted, std::int64_t updated_at) {
    auto tx = begin_secure(pool);
    if (!tx)
        return std::unexpected(tx.error());
    if (auto r = (*tx)->execute(
            "INSERT OR REPLACE INTO preferences (key, value, updated_at) VALUES (?, ?, ?)",
            pref_key_for_provider(provider, "key"), encrypted, updated_at);
        !r) {
        return std::unexpected(r.error());
    }
    // Matches no row when the key was never tested, which still counts as success.
    if (auto r = (*tx)->execute("DELETE FROM preferences WHERE key = ?",
                                pref_key_for_provider(provider, "last_checked"));
        !r) {
        return std::unexpected(r.error());
    }
    return tx->commit();
}

Result<void> delete_api_key_preferences(const database::Pool& pool, std::string_view provider) {
    const auto keys = deletion_pref_keys_for_provider(provider);
    auto tx = begin_secure(pool);
    if (!tx)
        return std::unexpected(tx.error());
    // The two placeholders mirror the fixed array of two names, so a third per-provider row would
    // need a change in both places.
    if (auto r = (*tx)->execute("DELETE FROM preferences WHERE key IN (?, ?)", keys[0], keys[1]);
        !r) {
        return std::unexpected(r.error());
    }
    return tx->commit();
}

Result<api_response::ApiResponse> save_api_key(const std::string& provider, const std::string& key,
                                               const utils::Clock& clock) {
    auto normalized = normalize_provider(provider);
    if (!normalized)
        return std::unexpected(normalized.error());
    auto cleaned = clean_typed_api_key(key);
    if (!cleaned)
        return std::unexpected(cleaned.error());
    auto pool = database::get_db();
    if (!pool)
        return std::unexpected(pool.error());
    const std::int64_t now = utils::unix_seconds(clock.now());

    auto dir = database::get_app_data_dir();
    if (!dir)
        return std::unexpected(dir.error());
    auto secret = secure_storage::get_or_create_encryption_key(*dir);
    if (!secret)
        return std::unexpected(secret.error());
    // Encryption comes before any connection is leased, so a failure up to here leaves the old row
    // as it was.
    auto encrypted = secure_storage::encrypt_data(*cleaned, *secret);
    if (!encrypted)
        return std::unexpected(encrypted.error());

    logger::info(kLogTarget,
                 fmt::format("[API:Save] Saving encrypted API key for {}", *normalized));
    if (auto r = save_api_key_preferences(*pool, *normalized, *encrypted, now); !r) {
        return std::unexpected(r.error());
    }
    // Needs the commit above, since a checkpoint moves only committed frames into the database
    // file. Its outcome does not change the answer: the key is already saved.
    checkpoint_after_api_key_secret_change(*pool, *normalized);
    return api_response::ApiResponse::ok_empty();
}

Result<api_response::ApiResponse> delete_api_key(const std::string& provider) {
    auto normalized = normalize_provider(provider);
    if (!normalized)
        return std::unexpected(normalized.error());
    auto pool = database::get_db();
    if (!pool)
        return std::unexpected(pool.error());
    logger::info(kLogTarget, fmt::format("[API:Delete] Deleting API key for {}", *normalized));
    if (auto r = delete_api_key_preferences(*pool, *normalized); !r) {
        return std::unexpected(r.error());
    }
    checkpoint_after_api_key_secret_change(*pool, *normalized);
    return api_response::ApiResponse::ok_empty();
}

}  // namespace tarnwick::commands::api_keys
