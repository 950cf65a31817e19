/*
 * Turns a provider name into a usable API key and holds the rules that key text has to meet. A
 * read goes from the normalized name to the preferences row, then through read_stored_api_key,
 * which decrypts the value or refuses it. get_api_key_value folds every failure into "no key",
 * while read_api_key_value retries failures and reports them, and require_api_key builds on the
 * latter. Typed keys take another path through clean_typed_api_key, which shares the header check
 * with outgoing requests. The retry settings are process-wide state, read here under a mutex.
 */
#include "commands/api_keys/api_key_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "database/database.h"
#include "logger/log.h"
#include "secure_storage/secure_storage.h"
#include "utils/encoding.h"
#include "utils/error_wrap.h"
#include "utils/utf8.h"

namespace tarnwick::commands::api_keys {

namespace {

// Unicode White_Space (a fixed list).
bool is_unicode_space(char32_t c) {
    // Zero-width characters such as U+200B are not in the list, so they stay in a key as ordinary
    // characters.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at the start of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length and its low bits the top of the code point; each following
    // byte adds six bits. A no-break space is C2 A0: 0xC2 is below 0xE0, so the length is 2, the
    // lead gives 2, and (2 << 6) | 0x20 is 0xA0. Invalid text could make the loop read past the
    // end, so callers check for valid UTF-8 first.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return {c, len};
}

// The byte ranges of the white-space characters of valid UTF-8 text, in order.
std::vector<std::pair<std::size_t, std::size_t>> white_space_runs(std::string_view text) {
    // Each entry covers one white-space character, not a whole stretch: two spaces at the start
    // give (0,1) and (1,2). Callers join neighbours by comparing the end of one with the start of
    // the next.
    std::vector<std::pair<std::size_t, std::size_t>> spaces;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, len] = code_point_at(text, i);
        if (is_unicode_space(c))
            spaces.emplace_back(i, i + len);
        i += len;
    }
    return spaces;
}

// True when the text is empty or holds only white space. Text that is not UTF-8 is not blank.
bool is_blank(std::string_view text) {
    if (!utils::is_valid_utf8(text))
        return false;
    std::size_t covered = 0;
    // The ranges have to join up from offset 0 to the end. For " a " they are (0,1) and (2,3); the
    // second starts at 2 while only 1 byte is covered, so the text is not blank. Empty text has no
    // ranges and 0 equals its size, so it is blank.
    for (const auto& [from, to] : white_space_runs(text)) {
        if (from != covered)
            return false;
        covered = to;
    }
    return covered == text.size();
}

// Byte offsets of the character starts of valid UTF-8 text.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are passed over; any other byte
        // starts one.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    }
    return starts;
}

// Only a failure of decrypt_data itself gets the unreadable reason. An error from the data
// directory or the encryption key keeps its own reason, so read_api_key_value does not mark it as
// a key to enter again.
Result<std::string> decrypt_api_key(std::string_view stored) {
    auto dir = database::get_app_data_dir();
    if (!dir)
        return std::unexpected(dir.error());
    auto key = secure_storage::get_or_create_encryption_key(*dir);
    if (!key)
        return std::unexpected(key.error());
    auto plain = secure_storage::decrypt_data(stored, *key);
    if (!plain)
        plain.error().service.reason = std::string(kApiKeyUnreadableReason);
    return plain;
}

}  // namespace

Result<std::string> normalize_provider(std::string_view provider) {
    // Full Unicode lower-casing would give the same verdict: no character outside ASCII
    // lower-cases to a letter of these three names.
    std::string lower(provider);
    // std::tolower depends on the locale for bytes from 0x80 up, so those pass through unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
    if (lower == "gemini" || lower == "openai" || lower == "groq")
        return lower;
    return fail(std::string(kUnsupportedProvider));
}

std::string pref_key_for_provider(std::string_view provider, std::string_view field) {
    return fmt::format("api_keys.{}.{}", provider, field);
}

std::array<std::string, 2> deletion_pref_keys_for_provider(std::string_view provider) {
    return {pref_key_for_provider(provider, "key"),
            pref_key_for_provider(provider, "last_checked")};
}

bool is_likely_encrypted(std::string_view stored) {
    // The length test runs first, so short values are not decoded at all. This looks only at the
    // form: plain text that happens to be Base64 of sufficient length passes too and goes on to
    // decryption.
    if (stored.size() < 38)
        return false;
    return utils::base64_decode(stored).has_value();
}

std::pair<std::optional<std::string>, std::optional<std::string>> api_key_display_parts(
    std::string_view key) {
    const std::vector<std::size_t> starts = char_starts(key);
    const std::size_t n = starts.size();
    // These limits also keep the indexes below in range. With 17 characters the suffix starts at
    // character 9, so one character stays hidden between the two parts; with 16 there would be
    // none, which is why that length shows only the first 4.
    if (n <= 4)
        return {std::nullopt, std::nullopt};
    if (n <= 16)
        return {std::string(key.substr(0, starts[4])), std::nullopt};
    return {std::string(key.substr(0, starts[8])), std::string(key.substr(starts[n - 8]))};
}

Result<std::string> clean_typed_api_key(std::string_view typed) {
    // Text that is not UTF-8 cannot be searched for spaces; it goes on as typed.
    if (!utils::is_valid_utf8(typed))
        return std::string(typed);
    // Trims by dropping ranges from both ends of the list; what remains between first and last is
    // white space inside the key. For " ab c " the ranges are (0,1), (3,4) and (5,6): begin
    // becomes 1, end becomes 5, and (3,4) is left over, so "ab c" is refused.
    const auto spaces = white_space_runs(typed);
    std::size_t begin = 0;
    std::size_t end = typed.size();
    std::size_t first = 0;
    std::size_t last = spaces.size();
    while (first < last && spaces[first].first == begin)
        begin = spaces[first++].second;
    // For text of only white space the first loop has used up every range, so this one does
    // nothing and the result is an empty key.
    while (last > first && spaces[last - 1].second == end)
        end = spaces[--last].first;
    const std::string_view inner = typed.substr(begin, end - begin);
    // Runs after trimming, so a pasted trailing line break does no harm, and before the
    // white-space test, so a tab inside is reported as a control character.
    if (auto header_safe = check_api_key_for_header(inner); !header_safe)
        return std::unexpected(header_safe.error());
    if (first < last)
        return fail(std::string(kWhiteSpaceInKey));
    return std::string(inner);
}

StoredApiKey read_stored_api_key(std::string stored, std::string_view provider) {
    if (is_likely_encrypted(stored)) {
        auto plain = decrypt_api_key(stored);
        if (plain)
            return {std::move(*plain)};
        logger::warn(kLogTarget, fmt::format("[API:Get] Failed to decrypt API key for {}: {}",
                                             provider, plain.error().text()));
        // Carries over only the text and the reason; other details of the decryption error are not
        // passed on.
        Error unreadable(plain.error().text());
        unreadable.service.reason = plain.error().service.reason;
        return {std::nullopt, std::move(unreadable)};
    }
    if (!is_blank(stored)) {
        logger::warn(kLogTarget,
                     fmt::format("[API:Get] Refusing to use plaintext API key for {}", provider));
    }
    // A blank and a refused plaintext value look alike to callers: no key and no error.
    return {};
}

std::optional<std::string> resolve_stored_api_key_value(std::string stored,
                                                        std::string_view provider) {
    return read_stored_api_key(std::move(stored), provider).value;
}

std::optional<std::string> get_api_key_value(std::string_view provider) {
    auto normalized = normalize_provider(provider);
    if (!normalized)
        return std::nullopt;
    auto pool = database::get_db();
    if (!pool)
        return std::nullopt;
    auto row = pool->query_optional("SELECT value FROM preferences WHERE key = ?",
                                    pref_key_for_provider(*normalized, "key"));
    // The first test is a failed query, the second a missing row. Both end as "no key" here;
    // read_api_key_once tells them apart.
    if (!row || !*row)
        return std::nullopt;
    auto value = (*row)->get<std::string>(0);
    if (!value)
        return std::nullopt;
    return resolve_stored_api_key_value(std::move(*value), *normalized);
}

namespace {

// Guards the settings behind api_key_read_retry. Allocated once and never freed, so it stays
// usable while static objects are destroyed at exit.
std::mutex& read_retry_mutex() {
    static auto* mu = new std::mutex();
    return *mu;
}

// One read: the key, nothing, or why it could not be read.
Result<std::optional<std::string>> read_api_key_once(const std::string& provider) {
    {
        // The block releases the lock before the database is touched. Each try uses up one failing
        // read, so a count of 2 fails the first two tries and lets the third reach the database.
        std::lock_guard lock(read_retry_mutex());
        ApiKeyReadRetry& retry = api_key_read_retry();
        if (retry.failing_reads > 0) {
            --retry.failing_reads;
            return fail("database is locked");
        }
    }
    auto pool = database::get_db();
    if (!pool)
        return std::unexpected(pool.error());
    auto row = pool->query_optional("SELECT value FROM preferences WHERE key = ?",
                                    pref_key_for_provider(provider, "key"));
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::string>();
    // Read as optional so that a NULL column counts as no key instead of an error.
    auto value = (*row)->get<std::optional<std::string>>(0);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<std::string>();
    StoredApiKey stored = read_stored_api_key(std::move(**value), provider);
    if (stored.unreadable)
        return std::unexpected(std::move(*stored.unreadable));
    return std::move(stored.value);
}

}  // namespace

// The reference is handed out without the lock, and the mutex is private to this file, so set the
// fields before reads begin, not alongside them.
ApiKeyReadRetry& api_key_read_retry() {
    static auto* retry = new ApiKeyReadRetry();
    return *retry;
}

Result<std::optional<std::string>> read_api_key_value(std::string_view provider) {
    auto normalized = normalize_provider(provider);
    if (!normalized)
        return std::optional<std::string>();
    std::vector<std::chrono::milliseconds> waits;
    utils::Sleeper* sleeper = nullptr;
    {
        // Copied out so that the lock is not held while sleeping; read_api_key_once takes the same
        // non-recursive mutex.
        std::lock_guard lock(read_retry_mutex());
        waits = api_key_read_retry().waits;
        sleeper = api_key_read_retry().sleeper;
    }
    auto read = read_api_key_once(*normalized);
    // One read plus one more per wait: with the default 100, 400 and 1000 ms that is up to four
    // reads and 1.5 seconds of waiting. Every error is retried, a value that does not decrypt
    // included; a missing key is a success and ends the loop at once.
    for (const std::chrono::milliseconds wait : waits) {
        if (read)
            break;
        (sleeper != nullptr ? *sleeper : utils::real_sleeper()).sleep_for(wait);
        read = read_api_key_once(*normalized);
    }
    if (!read) {
        logger::warn(kLogTarget, fmt::format("[API:Get] Failed to read the API key for {}: {}",
                                             *normalized, read.error().text()));
        Error failure = prefixed(kStoredKeyCouldNotBeRead, std::move(read.error()));
        if (failure.service.reason == kApiKeyUnreadableReason)
            failure.service.provider = *normalized;
        return std::unexpected(std::move(failure));
    }
    return read;
}

Result<std::string> require_api_key(std::string_view provider, std::string_view not_configured) {
    auto read = read_api_key_value(provider);
    if (!read)
        return std::unexpected(std::move(read.error()));
    if (!*read) {
        // The provider goes in as the caller spelled it, not in the normalized form
        // read_api_key_value uses.
        ServiceDetail detail;
        detail.provider = std::string(provider);
        detail.reason = std::string(kApiKeyNotConfiguredReason);
        return std::unexpected(Error(std::string(not_configured), ErrorKind::other, detail));
    }
    return std::move(**read);
}

Result<void> check_api_key_for_header(std::string_view key) {
    // Compared as unsigned, so the bytes of non-ASCII characters pass; an empty key passes too.
    const bool control =
        std::any_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (control)
        return fail(std::string(kControlCharactersInKey));
    return {};
}

Result<WalCheckpoint> run_wal_checkpoint(const database::Pool& pool, std::string_view mode) {
    // The mode becomes part of the statement, so only SQLite's own words pass.
    if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE") {
        return fail(fmt::format("Unsupported checkpoint mode: {}", mode));
    }
    auto row = pool.query_one(fmt::format("PRAGMA wal_checkpoint({})", mode));
    if (!row)
        return std::unexpected(row.error());
    // The columns are read by position, in SQLite's order: busy flag, frames in the log, frames
    // checkpointed.
    auto busy = row->get<std::int64_t>(0);
    if (!busy)
        return std::unexpected(busy.error());
    auto log = row->get<std::int64_t>(1);
    if (!log)
        return std::unexpected(log.error());
    auto checkpointed = row->get<std::int64_t>(2);
    if (!checkpointed)
        return std::unexpected(checkpointed.error());
    return WalCheckpoint{*busy, *log, *checkpointed};
}

void checkpoint_after_api_key_secret_change(const database::Pool& pool, std::string_view provider) {
    // A checkpoint that was blocked still answers a row, with busy set, so a successful query
    // alone does not mean the log was emptied.
    const auto truncate = run_wal_checkpoint(pool, "TRUNCATE");
    if (truncate && truncate->busy == 0)
        return;
    if (truncate) {
        logger::warn(kLogTarget,
                     fmt::format("[API:Storage] WAL truncate checkpoint for {} API key was busy "
                                 "(busy={}, log={}, checkpointed={}), trying RESTART",
                                 provider, truncate->busy, truncate->log, truncate->checkpointed));
    } else {
        logger::warn(kLogTarget, fmt::format("[API:Storage] Failed to truncate WAL after changing "
                                             "{} API key, trying RESTART: {}",
                                             provider, truncate.error().text()));
    }
    // RESTART does not shorten the log file as TRUNCATE does; it makes the next writer start again
    // at the beginning of the log, over the old frames.
    const auto restart = run_wal_checkpoint(pool, "RESTART");
    if (!restart) {
        logger::warn(kLogTarget, fmt::format("[API:Storage] Failed to restart WAL checkpoint after "
                                             "changing {} API key: {}",
                                             provider, restart.error().text()));
    } else if (restart->busy != 0) {
        logger::warn(kLogTarget,
                     fmt::format("[API:Storage] WAL restart checkpoint for {} API key was busy "
                                 "(busy={}, log={}, checkpointed={})",
                                 provider, restart->busy, restart->log, restart->checkpointed));
    }
}

}  // namespace tarnwick::commands::api_keys
