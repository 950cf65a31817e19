#pragma once

// The generate_transcript command: a Markdown transcript beside a verbose JSON file. Success
// answers in the envelope; a failure rejects with its bare text.

#include "api_response/api_response.h"
#include "commands/video_transcript/transcript_document.h"
#include "utils/result.h"

namespace tarnwick::commands::video_transcript {

// The envelope with the GenerateTranscriptResult, or the bare error text.
Result<api_response::ApiResponse> generate_transcript(const GenerateTranscriptRequest& req);

}  // namespace tarnwick::commands::video_transcript
