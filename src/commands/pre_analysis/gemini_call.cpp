/*
 * Sends one generateContent request and turns the outcome into either the answer's text or a
 * CallError. The checks run in a fixed order: the breaker's cooldown, the key, building the
 * request, sending it, then status, body, JSON and answer. The breaker is told of a failure when
 * no reply came or the service reported an error, and of a success when text or withheld content
 * came back. A cancellation, a request refused locally and an unreadable or textless reply leave
 * it untold.
 */
#include "commands/pre_analysis/gemini_call.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/gemini_files/gemini_files.h"
#include "commands/pre_analysis/pre_analysis_config.h"
#include "commands/streaming_gemini/streaming_client.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_answers.h"
#include "services/gemini/gemini_calls.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/gemini_urls.h"

namespace tarnwick::commands::pre_analysis {

namespace breaker = gemini_circuit_breaker;
using utils::Json;

namespace {

// Leaves the error's `service` detail empty; paths that have such detail build their CallError
// directly.
std::unexpected<CallError> failure(CallFailure kind, std::string message,
                                   ErrorKind error_kind = ErrorKind::other) {
    return std::unexpected(CallError{kind, std::move(message), error_kind});
}

std::unexpected<CallError> cancelled() {
    return failure(CallFailure::Cancelled, std::string(kCancelled), ErrorKind::cancelled);
}

}  // namespace

platform::HttpTimeouts pre_analysis_timeouts() {
    platform::HttpTimeouts t;
    t.connect = std::chrono::seconds(30);
    // Zero sets no limit on the whole transfer, so a long answer is bounded by the idle limit here
    // and by CallOptions::no_progress_limit.
    t.total = std::chrono::milliseconds(0);
    t.idle = std::chrono::seconds(300);
    return t;
}

Json file_part(std::string_view uri, std::string_view mime_type) {
    return commands::gemini_files::file_data_part(uri, mime_type);
}

Json build_pre_analysis_body(const models::ModelPreset& preset, const Json& parts,
                             const Json& schema) {
    Json generation_config = preset.llm_config.to_gemini_json_with_mime("application/json");
    generation_config["responseSchema"] = schema;
    Json body = Json::object();
    // One content entry holds all the parts. Json::array is spelled out so that the single entry
    // is sure to stay inside a list.
    body["contents"] = Json::array({Json{{"parts", parts}}});
    body["generationConfig"] = std::move(generation_config);
    body["safetySettings"] = streaming_gemini::gemini_safety_settings();
    return body;
}

std::string generate_content_url(std::string_view model) {
    return services::gemini::generate_url(model);
}

std::expected<std::string, CallError> call_gemini_with_parts(const models::ModelPreset& preset,
                                                             std::string_view api_key,
                                                             const Json& parts, const Json& schema,
                                                             const CallOptions& options) {
    // Asked before anything else, so a running cooldown costs no request. The separate failure
    // kind keeps a refusal from being retried as a Request failure would be.
    if (auto available = breaker::ensure_gemini_available(kBreakerOperation, preset.id); !available)
        return failure(CallFailure::CooldownRefused, std::move(available.error().message),
                       available.error().kind);

    // Taken before the client is created, so the time spent connecting counts towards the
    // no-progress limit as well.
    const auto began = std::chrono::steady_clock::now();
    // Shared ending for a client that can't be created, a failed open and a broken body. The error
    // kind is read from the original cause, not from the prefixed text, and the breaker is told
    // before the message is moved out.
    auto no_reply = [&](const Error& cause) {
        // An answer that trickled past the limit says so, not just that the transfer timed out.
        const bool past_limit =
            services::gemini::ran_past_no_progress(cause, began, options.no_progress_limit);
        Error failed(fmt::format("{}{}", kNoReplyPrefix,
                                 past_limit ? services::gemini::no_progress_text(
                                                  options.no_progress_limit)
                                            : cause.message),
                     error_handling::transport_error_kind(cause));
        breaker::record_gemini_failure(failed, preset.id);
        return failure(CallFailure::Request, std::move(failed.message), failed.kind);
    };

    // A key that could end its header early is the user's problem: refused before anything
    // is sent, and not counted against the service.
    if (auto key_ok = api_keys::check_api_key_for_header(api_key); !key_ok)
        return failure(CallFailure::Request,
                       fmt::format("{}{}", kNoReplyPrefix, key_ok.error().message));

    // The timeouts, the no-progress limit and the cancel check all travel inside the request. A
    // failure to build it happens before any sending, so it is returned without telling the
    // breaker.
    auto request = services::gemini::build_request(
        {.url = generate_content_url(preset.id),
         .api_key = api_key,
         .body = utils::dump_json(build_pre_analysis_body(preset, parts, schema)),
         .limits = services::gemini::limits_from(options.timeouts, options.no_progress_limit,
                                                 options.cancelled)});
    if (!request)
        return failure(CallFailure::Request,
                       fmt::format("{}{}", kNoReplyPrefix, request.error().message));
    // An unset cancel check counts as not cancelled.
    const auto was_cancelled = [&] { return options.cancelled && options.cancelled(); };

    auto client = platform::HttpClient::create();
    if (!client)
        return no_reply(client.error());
    auto response = client->open(*request);
    if (!response) {
        // An aborted request also surfaces as an error here. Without this check first, the user's
        // cancellation would be recorded against the service and returned as a failure that may be
        // retried.
        if (was_cancelled())
            return cancelled();
        return no_reply(response.error());
    }

    const int status = response->status();
    // Read before the status is judged, because an error answer carries its details in the body.
    auto body = response->read_to_end();
    // Asked only when reading failed: a body that arrived whole is still used even if cancellation
    // came meanwhile.
    if (!body && was_cancelled())
        return cancelled();

    // Answered outside 2xx, or 2xx with an error object in place of the answer.
    const auto api_error = [&](ServiceDetail detail) {
        logger::warn(kLogTarget,
                     fmt::format("[Sub:Analyze] Gemini API request failed provider=gemini model={} "
                                 "http_status={} google_status={}",
                                 preset.id, detail.http_status, detail.status));
        // The code and the text are taken first because `detail` is moved into the error below.
        const int code = detail.http_status;
        std::string text = fmt::format("Gemini API error ({} {}): {}", code,
                                       api_keys::http_reason_phrase(code),
                                       services::gemini::detail_text(detail));
        Error refused = services::gemini::service_error(std::move(text), std::move(detail));
        breaker::record_gemini_failure(refused, preset.id);
        return std::unexpected(
            CallError{CallFailure::Request, refused.message, refused.kind, refused.service});
    };
    // A bad status outranks a broken body: a 500 whose body was cut off is still reported as a
    // 500, with "Unknown error" standing in for its text, rather than as no reply.
    if (status < 200 || status > 299)
        return api_error(services::gemini::read_error_detail(
            status, body ? std::string_view(*body) : std::string_view("Unknown error")));

    // A body that broke off (or ran past its limit) is no reply.
    if (!body)
        return no_reply(body.error());
    // The last argument turns parse exceptions off; malformed text yields a discarded value
    // instead, tested next.
    const Json reply = Json::parse(*body, nullptr, false);
    if (reply.is_discarded())
        return failure(CallFailure::Request, std::string(kReplyNotJson), ErrorKind::bad_answer);
    services::gemini::AnswerPiece answer = services::gemini::read_answer(reply);
    if (answer.error)
        return api_error(std::move(*answer.error));
    // Comes before the test for text, since a blocked answer may hold none and would then be
    // reported as merely lacking it. Withholding is still an answer, hence the success told to the
    // breaker.
    if (const auto withheld =
            services::gemini::withheld_error(answer.block_reason, answer.finish_reason)) {
        breaker::record_gemini_success(preset.id);
        const Error& blocked = *withheld;
        return std::unexpected(
            CallError{CallFailure::Request, blocked.message, blocked.kind, blocked.service});
    }
    // Tests for the presence of a text part, not its length, so an empty text with the flag set is
    // returned as a result.
    if (!answer.has_text_part)
        return failure(CallFailure::Request, std::string(kReplyWithoutText), ErrorKind::bad_answer);

    // The service answered; whether the answer's own JSON reads is not its fault.
    breaker::record_gemini_success(preset.id);
    // The move is explicit because returning a member of a local object would otherwise copy it.
    return std::move(answer.text);
}

}  // namespace tarnwick::commands::pre_analysis
