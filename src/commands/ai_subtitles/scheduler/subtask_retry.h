#pragma once

// The interface's retry of one subtask: back to pending with phase, error and output cleared,
// the group's status refreshed, and a scheduler check so a pass can claim it again. Dependants
// skipped by the failure return to pending only when the new run completes. A translate
// subtask keeps an output that is its translation progress, so the new run resumes from it.

#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "core/event_sink.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

// Success: the envelope with the subtask as read back after the reset (started_at and
// completed_at of the earlier run kept). Failure: a bare text; a subtask that is processing is
// refused with "Subtask is still processing: " and its id, since resetting it would let a
// second run start beside the first. A subtask whose earlier run is still unwinding (after a
// cancel) is waited for a few seconds, then refused with kPreviousRunStillStopping.
inline constexpr std::string_view kPreviousRunStillStopping =
    "The subtask's previous run is still stopping; try again in a moment";
Result<api_response::ApiResponse> retry_ai_subtask(core::EventSink* window,
                                                   const std::string& subtask_id);

// The interface's "Refine again" of a transcription whose refinement fell back to its first
// pass: the subtask returns to pending with its output kept, and its new run takes every
// chunk's answer from those the first run kept (no speech request), refines them again and
// writes its files in place of the first run's (same names). A scheduler check follows.
inline constexpr std::string_view kNothingToRefineAgain =
    "Only a completed transcription whose refinement fell back can be refined again";
inline constexpr std::string_view kFirstPassNotKept =
    "The first pass of this transcription was not kept; add the file again to refine it";

// Success: the envelope with the subtask as read back after the move. Failure, a bare text:
// kNothingToRefineAgain for a subtask of another type, status or result (or one that moved
// meanwhile); kFirstPassNotKept when its kept answers are gone; kPreviousRunStillStopping.
Result<api_response::ApiResponse> refine_ai_subtask_again(core::EventSink* window,
                                                          const std::string& subtask_id);

// The interface's "Translate the rest" of a translation that left lines in the source
// language: the subtask returns to pending with its output kept, and its new run sends only
// those lines, keeping every other cue of its file, and writes the file in place. A scheduler
// check follows.
inline constexpr std::string_view kNothingToTranslate =
    "Only a completed translation with lines left untranslated can translate the rest";

// Success: the envelope with the subtask as read back after the move. Failure, a bare text:
// kNothingToTranslate for a subtask of another type, status or result (or one that moved
// meanwhile); kPreviousRunStillStopping.
Result<api_response::ApiResponse> translate_ai_subtask_rest(core::EventSink* window,
                                                            const std::string& subtask_id);

}  // namespace tarnwick::commands::ai_subtitles
