#pragma once

// The chunked run's own Gemini requests around its chunk tasks: counting the tokens of the
// shared prompt, storing it in an explicit context cache, and deleting that cache. Each asks
// the circuit breaker first; none retries. Each keeps `limits` (the run's cancel among them):
// a peer that trickles or stays silent ends the request within the no-progress limit.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/gemini/gemini_request.h"
#include "utils/result.h"

namespace tarnwick::commands::subtitle_refine {

inline constexpr std::uint32_t kCacheTtlSecs = 3600;

Result<std::uint64_t> count_tokens_gemini(std::string_view api_key, std::string_view model,
                                          std::string_view system_instruction,
                                          std::string_view content,
                                          services::gemini::RequestLimits limits = {});

// The cache's name as the service gives it ("cachedContents/...").
Result<std::string> create_gemini_cache(std::string_view api_key, std::string_view model,
                                        std::string_view system_instruction,
                                        std::string_view content, std::uint32_t ttl_secs,
                                        services::gemini::RequestLimits limits = {});

// Succeeds also when the service refuses (logged) or the breaker is open (nothing sent).
// Cleanup is owed whatever became of the run, so it keeps a short bound and ends only a moment
// after `cancelled` turns true (services::gemini::cleanup_cancel).
inline constexpr std::chrono::milliseconds kCacheDeleteBound = std::chrono::seconds(20);
Result<void> delete_gemini_cache(std::string_view api_key, std::string_view cache_name,
                                 std::chrono::milliseconds bound = kCacheDeleteBound,
                                 platform::CancelCheck cancelled = {});

}  // namespace tarnwick::commands::subtitle_refine
