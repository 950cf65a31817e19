#pragma once

// Saving and deleting a provider's stored key. Both change the key row and the last-checked
// row in one transaction with SQLite's secure delete on, then checkpoint the write-ahead log.
// A failure rejects the call with its bare text; success answers an envelope without data.

#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "database/pool.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace tarnwick::commands::api_keys {

// Encrypts the key as clean_typed_api_key leaves it (white space at both ends removed, empty
// allowed; white space inside refused) and stores it; any earlier last-checked time goes with
// the old key.
Result<api_response::ApiResponse> save_api_key(const std::string& provider, const std::string& key,
                                               const utils::Clock& clock = utils::system_clock());

// Removes the key and its last-checked time; succeeds when there was nothing to remove.
Result<api_response::ApiResponse> delete_api_key(const std::string& provider);

// The transactional steps of the two commands, on one connection of the pool.
Result<void> save_api_key_preferences(const database::Pool& pool, std::string_view provider,
                                      const std::string& encrypted, std::int64_t updated_at);
Result<void> delete_api_key_preferences(const database::Pool& pool, std::string_view provider);

}  // namespace tarnwick::commands::api_keys
