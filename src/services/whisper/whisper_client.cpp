/*
 * Builds the multipart form of a transcription request and sends it, turning the streamed reply
 * into an Answer. The caller makes the form first and moves it into the post, which opens a
 * stream, takes its status and headers, then reads the body under a size cap. A reply with an
 * error status is still an Answer, so callers must check is_success; an Error means the transfer
 * failed or a success's body could not be read. No state is kept between calls.
 */
#include "services/whisper/whisper_client.h"

#include <utility>

#include "services/whisper/whisper_errors.h"

namespace tarnwick::services::whisper {

namespace {

// The whole body, or an error once it grows past the cap.
Result<std::string> read_capped_body(platform::HttpResponseStream& stream) {
    std::string body;
    for (;;) {
        auto piece = stream.next_chunk();
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            return body;
        // Checked before the append, so the body never grows past the cap; one of exactly 64 MiB
        // still passes.
        if (body.size() + (*piece)->size() > kMaxAnswerBytes)
            return fail("response body is larger than 64 MiB", ErrorKind::bad_answer);
        body.append(**piece);
    }
}

}  // namespace

platform::HttpMultipart transcription_form(std::string audio, std::string file_name,
                                        std::string_view model,
                                        const std::optional<std::string>& language,
                                        const std::optional<std::string>& prompt) {
    platform::HttpMultipart form;
    // The audio is moved, so a caller that moves its buffer in avoids a copy of the whole
    // recording.
    form.parts.push_back(platform::HttpFormPart{.name = "file",
                                             .data = std::move(audio),
                                             .file = std::nullopt,
                                             .filename = std::move(file_name),
                                             .content_type = "audio/m4a"});
    const auto text_part = [&](std::string name, std::string value) {
        form.parts.push_back(
            platform::HttpFormPart{.name = std::move(name), .data = std::move(value)});
    };
    text_part("model", std::string(model));
    text_part("response_format", "verbose_json");
    text_part("timestamp_granularities[]", "word");
    // The same name goes in twice to send a list of two values, so parts must stay a sequence: a
    // map keyed by name would lose one.
    text_part("timestamp_granularities[]", "segment");
    if (language && !language->empty())
        text_part("language", *language);
    if (prompt && !prompt->empty())
        text_part("prompt", *prompt);
    return form;
}

Result<Answer> post_transcription(const platform::HttpClient& client, Provider provider,
                                  std::string_view api_key, platform::HttpMultipart form,
                                  const platform::CancelCheck& cancelled) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = transcriptions_url(provider);
    request.headers.push_back({"Authorization", "Bearer " + std::string(api_key)});
    request.body = std::move(form);
    request.cancelled = cancelled;

    auto stream = client.open(request);
    if (!stream) {
        Error failed = stream.error();
        // The HTTP layer reports the abort of a transfer it was asked to stop as a cancel.
        if (cancelled && cancelled())
            failed.kind = ErrorKind::cancelled;
        return std::unexpected(
            transport_error(provider, "API request failed: " + failed.message, failed));
    }
    Answer answer;
    answer.status = stream->status();
    answer.headers = stream->headers();
    auto body = read_capped_body(*stream);
    // The status is tested before the body's error, so a refusal with an unreadable or oversized
    // body still reaches the caller with its status and headers.
    if (!answer.is_success()) {
        answer.body = body.value_or(std::string());
        return answer;
    }
    if (!body) {
        const std::string text = "Failed to parse API response: " + body.error().message;
        // An oversized body keeps its kind here, because transport_error would turn it into
        // unavailable, as if the service had been unreachable.
        if (body.error().is(ErrorKind::bad_answer))
            return fail(text, ErrorKind::bad_answer);
        return std::unexpected(transport_error(provider, text, body.error()));
    }
    answer.body = std::move(*body);
    return answer;
}

}  // namespace tarnwick::services::whisper
