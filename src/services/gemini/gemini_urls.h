#pragma once

// Every address of the Gemini service, built in one place from the origin in force
// (platform::service_origins().gemini). Names the service hands out (a cache's
// "cachedContents/<id>", a file's "files/<id>") are checked before they become part of a keyed
// address: any other text could steer the request somewhere else on the host.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::services::gemini {

// origin + "/v1beta/models/<model>:generateContent"
std::string generate_url(std::string_view model);
// origin + "/v1beta/models/<model>:streamGenerateContent?alt=sse"
std::string stream_url(std::string_view model);
// origin + "/v1beta/models/<model>:countTokens"
std::string count_tokens_url(std::string_view model);
// origin + "/v1beta/cachedContents"
std::string caches_url();
// origin + "/v1beta/<cachedContents/id>"; nothing when the name is not the service's form.
std::optional<std::string> cache_url(std::string_view cache_name);
// origin + "/v1beta/models": the model list the key test reads.
std::string models_url();

// origin + "/upload/v1beta/files": where a resumable upload starts.
std::string upload_start_url();
// origin + "/v1beta/files?pageSize=100": the files the key's project holds, a page at a time.
std::string files_list_url();
// origin + "/v1beta/<files/id>" (get and delete); nothing when the name is not the service's form.
std::optional<std::string> file_url(std::string_view file_name);

// Whether an address the service handed out (a resumable upload's) is on the origin in force:
// scheme, host and port alike (compared without regard to case), then a path, and nothing but
// visible ASCII. Bytes of the user's go only to the service the user configured.
bool is_service_address(std::string_view url);

// "cachedContents/" or "files/" followed by 1 to 128 of A-Z, a-z, 0-9, "_" and "-".
bool is_cache_name(std::string_view name);
bool is_file_name(std::string_view name);

}  // namespace tarnwick::services::gemini
