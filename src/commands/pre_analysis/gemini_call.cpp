#include "commands/pre_analysis/gemini_call.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/error_handling/classification.h"
#include "commands/error_handling/gemini_error_reason.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/pre_analysis/pre_analysis_config.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "logger/log.h"
#include "platform/service_origins.h"
#include "services/gemini/files.h"

namespace tarnwick::commands::pre_analysis {

namespace breaker = gemini_circuit_breaker;
using utils::Json;

namespace {

std::unexpected<CallError> failure(CallFailure kind, std::string message,
                                   ErrorKind error_kind = ErrorKind::other) {
    return std::unexpected(CallError{kind, std::move(message), error_kind});
}

std::unexpected<CallError> cancelled() {
    return failure(CallFailure::Cancelled, std::string(kCancelled), ErrorKind::cancelled);
}

// candidates[0].content.parts[0].text; only the first part is read.
const Json* answer_text(const Json& reply) {
    if (!reply.is_object())
        return nullptr;
    const auto candidates = reply.find("candidates");
    if (candidates == reply.end() || !candidates->is_array() || candidates->empty())
        return nullptr;
    const Json& candidate = candidates->front();
    if (!candidate.is_object())
        return nullptr;
    const auto content = candidate.find("content");
    if (content == candidate.end() || !content->is_object())
        return nullptr;
    const auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array() || parts->empty())
        return nullptr;
    const Json& part = parts->front();
    if (!part.is_object())
        return nullptr;
    const auto text = part.find("text");
    if (text == part.end() || !text->is_string())
        return nullptr;
    return &*text;
}

}  // namespace

platform::HttpTimeouts pre_analysis_timeouts() {
    platform::HttpTimeouts t;
    t.connect = std::chrono::seconds(30);
    t.total = std::chrono::milliseconds(0);
    t.idle = std::chrono::seconds(300);
    return t;
}

Json file_part(std::string_view uri, std::string_view mime_type) {
    return services::gemini::file_data_part(uri, mime_type);
}

Json build_pre_analysis_body(const models::ModelPreset& preset, const Json& parts,
                             const Json& schema) {
    Json generation_config = preset.llm_config.to_gemini_json_with_mime("application/json");
    generation_config["responseSchema"] = schema;
    Json body = Json::object();
    body["contents"] = Json::array({Json{{"parts", parts}}});
    body["generationConfig"] = std::move(generation_config);
    body["safetySettings"] = streaming_gemini::gemini_safety_settings();
    return body;
}

std::string generate_content_url(std::string_view model) {
    return fmt::format("{}/v1beta/models/{}:generateContent", platform::service_origins().gemini,
                       model);
}

std::expected<std::string, CallError> call_gemini_with_parts(const models::ModelPreset& preset,
                                                             std::string_view api_key,
                                                             const Json& parts, const Json& schema,
                                                             const CallOptions& options) {
    if (auto available = breaker::ensure_gemini_available(kBreakerOperation); !available)
        return failure(CallFailure::CooldownRefused, std::move(available.error().message),
                       available.error().kind);

    auto no_reply = [](const Error& cause) {
        Error failed(fmt::format("{}{}", kNoReplyPrefix, cause.message),
                     error_handling::transport_error_kind(cause));
        breaker::record_gemini_failure(failed);
        return failure(CallFailure::Request, std::move(failed.message), failed.kind);
    };

    // A key that could end its header early is the user's problem: refused before anything
    // is sent, and not counted against the service.
    if (auto key_ok = api_keys::check_api_key_for_header(api_key); !key_ok)
        return failure(CallFailure::Request,
                       fmt::format("{}{}", kNoReplyPrefix, key_ok.error().message));

    platform::HttpRequest request;
    request.method = "POST";
    request.url = generate_content_url(preset.id);
    request.headers = {{"Content-Type", "application/json"},
                       {"x-goog-api-key", std::string(api_key)}};
    request.body = utils::dump_json(build_pre_analysis_body(preset, parts, schema));
    request.timeouts = options.timeouts;
    request.cancelled = options.cancelled;
    const auto was_cancelled = [&] { return options.cancelled && options.cancelled(); };

    auto client = platform::HttpClient::create();
    if (!client)
        return no_reply(client.error());
    auto response = client->open(request);
    if (!response) {
        if (was_cancelled())
            return cancelled();
        return no_reply(response.error());
    }

    const int status = response->status();
    auto body = response->read_to_end();
    if (!body && was_cancelled())
        return cancelled();

    // Answered outside 2xx, or 2xx with an error object in place of the answer.
    const auto api_error = [&](int status, const std::string& error_body) {
        const std::string google_status = error_handling::google_error_status(error_body);
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Analyze] Gemini API request failed provider=gemini model={} "
                                 "http_status={} google_status={}",
                                 preset.id, status, google_status));
        std::string message = error_handling::append_gemini_safe_error_reason(
            fmt::format("Gemini API error ({} {}): provider_status={} http_status={}", status,
                        api_keys::http_reason_phrase(status), google_status, status),
            error_body);
        const ErrorKind kind = error_handling::error_kind_for_status(status);
        breaker::record_gemini_failure(Error(message, kind));
        return failure(CallFailure::Request, std::move(message), kind);
    };
    if (status < 200 || status > 299)
        return api_error(status, body ? std::move(*body) : std::string("Unknown error"));

    if (!body)
        return failure(CallFailure::Request, std::string(kReplyNotJson), ErrorKind::unavailable);
    const Json reply = Json::parse(*body, nullptr, false);
    if (reply.is_discarded())
        return failure(CallFailure::Request, std::string(kReplyNotJson), ErrorKind::bad_answer);
    if (const auto error = reply.is_object() ? reply.find("error") : reply.end();
        error != reply.end() && error->is_object()) {
        int code = 500;
        if (const auto c = error->find("code"); c != error->end() && c->is_number_integer()) {
            const auto value = c->get<std::int64_t>();
            if (value >= 100 && value <= 599)
                code = static_cast<int>(value);
        }
        return api_error(code, *body);
    }
    const Json* text = answer_text(reply);
    if (text == nullptr)
        return failure(CallFailure::Request, std::string(kReplyWithoutText), ErrorKind::bad_answer);

    // The service answered; whether the answer's own JSON reads is not its fault.
    breaker::record_gemini_success();
    return text->get<std::string>();
}

}  // namespace tarnwick::commands::pre_analysis
