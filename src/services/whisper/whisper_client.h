#pragma once

// The one client of the OpenAI and Groq audio transcription endpoint: the multipart form and
// the request that carries it. The key travels only in the Authorization header, which
// nothing here or in the HTTP layer ever logs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "services/whisper/whisper_endpoints.h"
#include "platform/http_client.h"
#include "utils/result.h"

namespace tarnwick::services::whisper {

// A transcription answer is a few megabytes at most; anything larger is not one.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// file, model, response_format=verbose_json, timestamp_granularities[] (word, then segment),
// and language and prompt when given and not empty. The file part is declared "audio/m4a".
platform::HttpMultipart transcription_form(std::string audio, std::string file_name,
                                        std::string_view model,
                                        const std::optional<std::string>& language,
                                        const std::optional<std::string>& prompt);

// What came back: any status, its headers and its whole body (an error answer's body is
// empty when it could not be read).
struct Answer {
    int status = 0;
    platform::HttpHeaders headers{};
    std::string body{};

    bool is_success() const { return status >= 200 && status <= 299; }
};

// POSTs the form. Errors (transport_error kinds): "API request failed: <the transfer's
// text>" before an answer, "Failed to parse API response: <text>" while a success's body was
// read (a body past kMaxAnswerBytes is a bad answer). A cancel check, when given, aborts the
// transfer.
Result<Answer> post_transcription(const platform::HttpClient& client, Provider provider,
                                  std::string_view api_key, platform::HttpMultipart form,
                                  const platform::CancelCheck& cancelled = {});

}  // namespace tarnwick::services::whisper
