/*
 * Runs the transcript generation for one request and wraps its result as JSON in the success
 * envelope, passing a failure on unchanged.
 */
#include "commands/video_transcript/transcript_command.h"

#include <utility>

namespace tarnwick::commands::video_transcript {

Result<api_response::ApiResponse> generate_transcript(const GenerateTranscriptRequest& req) {
    auto result = generate_video_transcript_from_file(req);
    if (!result)
        return std::unexpected(std::move(result.error()));
    return api_response::ApiResponse::ok(result->to_json());
}

}  // namespace tarnwick::commands::video_transcript
