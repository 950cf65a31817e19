/*
 * Counts the tokens of a shared prompt, stores that prompt as a Gemini context cache, and deletes
 * such a cache. Counting and storing take the same path: ask the circuit breaker, check the key,
 * build the body from the same prompt members, send, check the status, then read and parse the
 * answer. Transport failures and refused statuses on that path are reported to the breaker, while
 * a bad key or an unreadable answer is not. Deletion goes round the breaker and reports only a key
 * or transport failure to its caller.
 */
#include "commands/subtitle_refine/gemini_cache_requests.h"

#include <fmt/format.h>

#include <utility>

#include "commands/api_keys/api_key_store.h"
#include "commands/api_keys/api_key_tests.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "commands/subtitle_refine/gemini_api_error.h"
#include "commands/subtitle_refine/refine_types.h"
#include "error_handling/classification.h"
#include "logger/log.h"
#include "platform/http_client.h"
#include "platform/service_origins.h"
#include "services/gemini/gemini_calls.h"
#include "services/gemini/gemini_errors.h"
#include "services/gemini/gemini_request.h"
#include "services/gemini/gemini_urls.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

namespace breaker = gemini_circuit_breaker;
using utils::Json;

constexpr std::string_view kCacheDisplayName = "subtitle-refine-cache";

Json text_parts(std::string_view text) {
    return Json::array({Json{{"text", std::string(text)}}});
}

Json user_contents(std::string_view text) {
    return Json::array({Json{{"parts", text_parts(text)}, {"role", "user"}}});
}

// The shared prompt as both requests carry it: model, instruction and the one user text.
Json prompt_members(std::string_view model, std::string_view system_instruction,
                    std::string_view content) {
    // Built in one place so that the tokens counted are those of the very prompt that is later
    // cached. The model goes in as a resource name: "abc" becomes "models/abc".
    return Json{{"contents", user_contents(content)},
                {"model", fmt::format("models/{}", model)},
                {"systemInstruction", Json{{"parts", text_parts(system_instruction)}}}};
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// The answer's head, or why none came (the key refused before anything was sent among them).
Result<platform::HttpResponseStream> open_request(services::gemini::GeminiRequest request) {
    // A failure at any of the three steps comes back as the same kind of result, so callers handle
    // a request that could not be built like one that got no answer.
    auto built = services::gemini::build_request(std::move(request));
    if (!built)
        return std::unexpected(std::move(built.error()));
    auto client = platform::HttpClient::create();
    if (!client)
        return std::unexpected(std::move(client.error()));
    return client->open(*built);
}

services::gemini::GeminiRequest json_post(std::string url, std::string_view api_key,
                                          const Json& body,
                                          services::gemini::RequestLimits limits) {
    // The body is serialized here, so the caller's Json need not outlive this call.
    return services::gemini::GeminiRequest{.method = "POST",
                                           .url = std::move(url),
                                           .api_key = api_key,
                                           .body = utils::dump_json(body),
                                           .limits = std::move(limits)};
}

// Consumes the rest of the response. If that read fails too, a fixed text stands in, so the caller
// can still report the status it already has.
std::string error_body_text(platform::HttpResponseStream& response) {
    auto body = response.read_to_end();
    return body ? std::move(*body) : std::string("Unknown error");
}

// No answer, or an answer whose body broke off: the transport's fault either way, which the
// breaker hears of. An answer that trickled past the no-progress limit says so.
std::unexpected<Error> transport_failure(std::string_view prefix, std::string_view model,
                                         const Error& error,
                                         std::chrono::steady_clock::time_point began,
                                         std::chrono::milliseconds no_progress) {
    // A limit of zero or less means none was set, so the error then keeps its own message. `began`
    // must be the time taken just before sending, since the elapsed time is judged from it.
    const bool past_limit = no_progress.count() > 0 &&
                            services::gemini::ran_past_no_progress(error, began, no_progress);
    // Only the wording changes when the limit was passed; the original `error` is still handed on
    // beside the text.
    Error failed = error_handling::gemini_transport_failure(
        fmt::format("{}{}", prefix,
                    past_limit ? services::gemini::no_progress_text(no_progress) : error.message),
        error);
    breaker::record_gemini_failure(failed, model);
    return std::unexpected(std::move(failed));
}

// Both requests name the model: a 404 says the service no longer serves it.
std::unexpected<Error> status_failure(std::string_view operation, std::string_view model,
                                      platform::HttpResponseStream& response) {
    // Reads the body, so it must be called before anything else has read it. The body serves only
    // to fill in the detail; the wording and the warning come from gemini_api_failure. Returning
    // std::unexpected rather than a Result lets callers with different value types return it
    // directly.
    Error refused = gemini_api_failure(
        operation, model,
        services::gemini::read_error_detail(response.status(), error_body_text(response)));
    breaker::record_gemini_failure(refused, model);
    return std::unexpected(std::move(refused));
}

}  // namespace

Result<std::uint64_t> count_tokens_gemini(std::string_view api_key, std::string_view model,
                                          std::string_view system_instruction,
                                          std::string_view content,
                                          services::gemini::RequestLimits limits) {
    constexpr std::string_view kNoAnswer = "Failed to count tokens: ";
    // Asked before any other work, so a refusal by the breaker costs no request and comes back
    // unchanged, without the prefix.
    if (auto available = breaker::ensure_gemini_available("count tokens", model); !available)
        return std::unexpected(std::move(available.error()));
    // A key that could end its header is the user's problem, not the service's.
    if (auto key_ok = api_keys::check_api_key_for_header(api_key); !key_ok)
        return fail(fmt::format("{}{}", kNoAnswer, key_ok.error().message));

    // Here the prompt is nested under generateContentRequest, so the system instruction is counted
    // along with the text; the cache request puts the same members at the top level.
    const Json body{{"generateContentRequest", prompt_members(model, system_instruction, content)}};
    // One start time serves both the wait for the head and the reading of the body, so a failure
    // in either is measured from the moment of sending.
    const auto began = std::chrono::steady_clock::now();
    const auto no_progress = limits.no_progress;
    auto response =
        open_request(json_post(services::gemini::count_tokens_url(model), api_key, body, limits));
    if (!response)
        return transport_failure(kNoAnswer, model, response.error(), began, no_progress);
    // Checked before the body is read, because status_failure reads it itself.
    if (!is_success(response->status()))
        return status_failure("count_tokens", model, *response);
    // A good status does not mean a whole body: the connection can still break here, and that
    // counts as a transport failure.
    auto text = response->read_to_end();
    if (!text)
        return transport_failure(kNoAnswer, model, text.error(), began, no_progress);
    auto answer = read_gemini_answer_json(*text);
    // The service did answer, so the breaker is told of neither failure nor success.
    if (!answer)
        return fail(fmt::format("Failed to parse countTokens response: {}", answer.error().message),
                    ErrorKind::bad_answer);

    // Stays 0 when the answer is not an object or totalTokens is absent, negative, fractional or a
    // string: 2048 gives 2048, but "2048" in quotes gives 0. A caller therefore cannot tell a
    // count of zero from a missing one.
    std::uint64_t total = 0;
    if (answer->is_object()) {
        const auto it = answer->find("totalTokens");
        if (it != answer->end() && it->is_number_unsigned())
            total = it->get<std::uint64_t>();
    }
    breaker::record_gemini_success(model);
    return total;
}

Result<std::string> create_gemini_cache(std::string_view api_key, std::string_view model,
                                        std::string_view system_instruction,
                                        std::string_view content, std::uint32_t ttl_secs,
                                        services::gemini::RequestLimits limits) {
    constexpr std::string_view kNoAnswer = "Failed to create Gemini cache: ";
    if (auto available = breaker::ensure_gemini_available("create Gemini cache", model); !available)
        return std::unexpected(std::move(available.error()));
    // Checked before the body is built and sent; a key refused here is not held against the
    // service, so the breaker hears nothing.
    if (auto key_ok = api_keys::check_api_key_for_header(api_key); !key_ok)
        return fail(fmt::format("{}{}", kNoAnswer, key_ok.error().message));

    Json body = prompt_members(model, system_instruction, content);
    body["displayName"] = kCacheDisplayName;
    // The lifetime is sent as text with a unit: 3600 becomes "3600s".
    body["ttl"] = fmt::format("{}s", ttl_secs);
    const auto began = std::chrono::steady_clock::now();
    const auto no_progress = limits.no_progress;
    auto response = open_request(json_post(services::gemini::caches_url(), api_key, body, limits));
    if (!response)
        return transport_failure(kNoAnswer, model, response.error(), began, no_progress);
    if (!is_success(response->status()))
        return status_failure("create_cache", model, *response);
    auto text = response->read_to_end();
    if (!text)
        return transport_failure(kNoAnswer, model, text.error(), began, no_progress);
    auto answer = read_gemini_answer_json(*text);
    if (!answer)
        return fail(fmt::format("Failed to parse cache response: {}", answer.error().message),
                    ErrorKind::bad_answer);

    // Success is recorded only once a string name is found, since without the name the cache can
    // be neither used nor deleted. Any other JSON value falls through to the error below.
    if (answer->is_object()) {
        const auto it = answer->find("name");
        if (it != answer->end() && it->is_string()) {
            breaker::record_gemini_success(model);
            return it->get<std::string>();
        }
    }
    return fail("Cache response missing 'name' field", ErrorKind::bad_answer);
}

Result<void> delete_gemini_cache(std::string_view api_key, std::string_view cache_name,
                                 std::chrono::milliseconds bound, platform::CancelCheck cancelled) {
    constexpr std::string_view kNoAnswer = "Failed to delete cache: ";
    // Without a value the name does not fit a cache URL; nothing is sent and the caller sees
    // success, as cleanup has nothing to act on.
    const std::optional<std::string> url = services::gemini::cache_url(cache_name);
    if (!url) {
        logger::warn(kLogTarget, "[Sub:Refine] Not deleting a cache with an unexpected name");
        return {};
    }
    // Deletion is cleanup: it is sent even while the breaker is open (a cache left behind is
    // billed until its lifetime ends), and tells the breaker nothing either way.
    if (auto key_ok = api_keys::check_api_key_for_header(api_key); !key_ok)
        return fail(fmt::format("{}{}", kNoAnswer, key_ok.error().message));

    // `bound` caps the request as a whole, and the caller's cancel check is wrapped instead of
    // passed straight through, so that a cancelled run can still get its deletion out.
    auto response = open_request(services::gemini::GeminiRequest{
        .method = "DELETE",
        .url = *url,
        .api_key = api_key,
        .limits = {.total = bound,
                   .cancelled = services::gemini::cleanup_cancel(std::move(cancelled))}});
    // Built by hand rather than through transport_failure, which would report to the breaker.
    if (!response)
        return fail(fmt::format("{}{}", kNoAnswer, response.error().message));
    const int status = response->status();
    // A refusal is logged and still ends in success: a 404 for a cache that is already gone, for
    // instance, leaves the caller nothing to do.
    if (!is_success(status)) {
        logger::warn(kLogTarget,
                     fmt::format("Cache deletion failed ({} {}): {}", status,
                                 api_keys::http_reason_phrase(status), error_body_text(*response)));
    }
    return {};
}

}  // namespace tarnwick::commands::subtitle_refine
