/*
 * Builds the JSON bodies of streamed generation requests, sends them and turns the answers into
 * event streams. The stream_generate variants differ only in the body they pass on;
 * send_streaming_request does the rest for all of them. It passes the breaker's gate and the key
 * check, opens the request under a set of limits, then either wraps the open response in a stream
 * or turns an error answer into a StreamError. The same limits object serves the opening and the
 * reading, so it is made before the request.
 */
#include "commands/streaming_gemini/streaming_client.h"

#include <algorithm>
#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/streaming_gemini/sse_parser.h"
#include "commands/streaming_gemini/stream_limits.h"
#include "logger/log.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/gemini_urls.h"

namespace tarnwick::commands::streaming_gemini {

namespace breaker = gemini_circuit_breaker;
using utils::Json;

// The bound on a whole answer is not set here: it comes from StreamingClientOptions::total_limit,
// which send_streaming_request hands to StreamLimits.
platform::HttpTimeouts default_stream_timeouts() {
    platform::HttpTimeouts t;
    t.connect = std::chrono::seconds(30);
    t.total = std::chrono::milliseconds(0);
    t.idle = std::chrono::seconds(300);
    return t;
}

Json gemini_safety_settings() {
    Json list = Json::array();
    for (const char* category :
         {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH",
          "HARM_CATEGORY_SEXUALLY_EXPLICIT", "HARM_CATEGORY_DANGEROUS_CONTENT"}) {
        list.push_back(Json{{"category", category}, {"threshold", "BLOCK_NONE"}});
    }
    return list;
}

Json build_generation_body(std::vector<Json> contents,
                           const std::optional<std::string>& system_instruction,
                           const Json& generation_config) {
    Json body = Json::object();
    body["contents"] = Json(std::move(contents));
    body["generationConfig"] = generation_config;
    body["safetySettings"] = gemini_safety_settings();
    if (system_instruction) {
        // Json::array states the list outright, because bare braces leave the library to choose
        // between array and object. The result is {"parts": [{"text": "..."}]}.
        body["systemInstruction"] =
            Json{{"parts", Json::array({Json{{"text", *system_instruction}}})}};
    }
    return body;
}

Json build_cached_generation_body(std::string cached_content, std::vector<Json> contents,
                                  const Json& generation_config) {
    Json body = Json::object();
    body["cachedContent"] = std::move(cached_content);
    body["contents"] = Json(std::move(contents));
    body["generationConfig"] = generation_config;
    return body;
}

// Multiplies the allowed output tokens by kMaxTextBytesPerToken and never goes below 1 MiB.
// Without a usable setting, 65536 tokens give 2 MiB; a setting of 1000 gives 32000 bytes and is
// raised to 1 MiB.
std::size_t max_stream_text_bytes(const Json& body) {
    std::size_t tokens = kDefaultMaxOutputTokens;
    if (const auto config = body.find("generationConfig");
        config != body.end() && config->is_object()) {
        // Only a positive value held as an unsigned number counts; a string, a fraction or zero
        // leaves the default in place.
        if (const auto max = config->find("maxOutputTokens");
            max != config->end() && max->is_number_unsigned() && max->get<std::uint64_t>() > 0) {
            // The cap of 16777216 tokens keeps the later product at 512 MiB at most, so a huge
            // setting cannot overflow it, even with a 32-bit size_t.
            tokens = static_cast<std::size_t>(
                std::min<std::uint64_t>(max->get<std::uint64_t>(), std::uint64_t{1} << 24));
        }
    }
    return std::max<std::size_t>(tokens * kMaxTextBytesPerToken, std::size_t{1} << 20);
}

// ---------------------------------------------------------------------------------------

StreamingGeminiClient::StreamingGeminiClient(std::string api_key, std::string model,
                                             Json generation_config, StreamingClientOptions options)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      generation_config_(std::move(generation_config)),
      options_(std::move(options)),
      client_(platform::HttpClient::create()) {}

// This does not report a failure to make the HTTP client. The error stays in client_ and comes
// back from each request that gets as far as using it.
StreamingGeminiClient StreamingGeminiClient::with_generation_config(
    std::string api_key, std::string model, Json generation_config,
    StreamingClientOptions options) {
    return StreamingGeminiClient(std::move(api_key), std::move(model), std::move(generation_config),
                                 std::move(options));
}

std::string StreamingGeminiClient::get_streaming_url() const {
    return services::gemini::stream_url(model_);
}

StreamResult StreamingGeminiClient::stream_generate(
    std::vector<Json> contents, std::optional<std::string> system_instruction) const {
    return send_streaming_request(
        build_generation_body(std::move(contents), system_instruction, generation_config_));
}

StreamResult StreamingGeminiClient::stream_generate_with_cache(std::string cached_content,
                                                               std::vector<Json> contents) const {
    return send_streaming_request(build_cached_generation_body(
        std::move(cached_content), std::move(contents), generation_config_));
}

// The text bound is still read from this body's own "generationConfig" when the options set none.
StreamResult StreamingGeminiClient::stream_generate_raw(Json body) const {
    return send_streaming_request(body);
}

// The breaker is told of a missing HTTP client, a failed opening and a status outside 200..299.
// Its own refusal, a rejected key and a request that cannot be built return without a record.
StreamResult StreamingGeminiClient::send_streaming_request(const Json& body) const {
    if (auto available = breaker::ensure_gemini_available("Gemini request", model_); !available)
        return std::unexpected(StreamError::message(available.error()));

    const std::string url = get_streaming_url();
    // The log gets the address only up to the "?"; without one, find gives npos and substr keeps
    // the whole text.
    logger::debug(kLogTarget, "[Streaming] Sending request to " + url.substr(0, url.find('?')) +
                                  " (model: " + model_ + ")");

    // A key that could end its header early is the user's problem, not the service's: it is
    // refused before anything is sent and not counted against the service.
    if (auto key_ok = api_keys::check_api_key_for_header(api_key_); !key_ok)
        return std::unexpected(StreamError::connection_failed(key_ok.error().message));
    if (!client_) {
        breaker::record_gemini_failure(client_.error(), model_);
        return std::unexpected(StreamError::connection_failed(client_.error()));
    }

    // Needed by three later steps: the cancel check polled during the transfer, the reason looked
    // up when opening fails, and the watch over the events.
    const StreamLimits limits(
        {options_.no_progress_limit, options_.total_limit,
         options_.max_text_bytes > 0 ? options_.max_text_bytes : max_stream_text_bytes(body)});
    auto request = services::gemini::build_request(
        {.url = url,
         .api_key = api_key_,
         .body = utils::dump_json(body),
         .answer = services::gemini::AnswerShape::streamed,
         .limits = services::gemini::limits_from(options_.timeouts, options_.no_progress_limit,
                                                 limits.cancel_check(options_.cancelled))});
    if (!request)
        return std::unexpected(StreamError::connection_failed(request.error().message));

    auto response = client_->open(*request);
    if (!response) {
        // When a limit ended the transfer, its reason replaces the transport's error for the
        // caller.
        const auto stopped = limits.stopped();
        StreamError failed = StreamError::connection_failed(stopped ? *stopped : response.error());
        // The breaker gets the transport's own message but the kind of the error being returned,
        // so both sides classify the failure alike.
        breaker::record_gemini_failure(Error(response.error().message, failed.error_kind()),
                                       model_);
        return std::unexpected(std::move(failed));
    }

    const int status = response->status();
    if (status >= 200 && status <= 299) {
        // Success is reported by whoever drains the stream.
        EventStream events = limits.watch(parse_sse_stream(
            [stream = std::move(*response)]() mutable { return stream.next_chunk(); }));
        // Set on the stream that watch returns, since that is the one the caller holds and drains.
        events.set_model(model_);
        return events;
    }

    auto body_text = response->read_to_end();
    // A body that cannot be read does not hide the refusal: the status still decides the error,
    // with this text standing in for the body.
    const std::string error_body = body_text ? std::move(*body_text) : std::string("Unknown error");
    ServiceDetail detail = services::gemini::read_error_detail(status, error_body);
    // Logged before detail is moved into the error below; only its status word is written, not the
    // body.
    logger::warn(kLogTarget, "[Sub:Gemini] request failed provider=gemini model=" + model_ +
                                 " http_status=" + std::to_string(status) +
                                 " google_status=" + detail.status);
    StreamError refused = StreamError::api_error(std::move(detail));
    breaker::record_gemini_failure(refused.to_error(), model_);
    return std::unexpected(std::move(refused));
}

}  // namespace tarnwick::commands::streaming_gemini
