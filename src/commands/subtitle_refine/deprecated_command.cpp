/*
 * Decodes the retired command's argument, then refuses the call: the decoded request is ignored,
 * and the answer is one logged warning and a fixed error.
 */
#include "commands/subtitle_refine/deprecated_command.h"

#include <string>
#include <utility>

#include "commands/subtitle_refine/refine_types.h"
#include "logger/log.h"

namespace tarnwick::commands::subtitle_refine {

Result<RefineSubtitlesRequest> RefineSubtitlesRequest::from_json(const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct RefineSubtitlesRequest",
                          {"input_path", "input_type", "language", "model"});
    RefineSubtitlesRequest out;
    r.required("input_path", out.input_path, text);
    r.optional("input_type", out.input_type, text);
    r.optional("language", out.language, text);
    r.optional("model", out.model, text);
    // The results of the reads above are not checked here, so a decoding failure becomes this
    // function's Result only through finish, which must come last.
    return r.finish(std::move(out));
}

Result<api_response::ApiResponse> refine_subtitles(const RefineSubtitlesRequest& /*req*/) {
    logger::warn(kLogTarget, kRefineDeprecatedWarning);
    // A string_view does not convert to std::string implicitly, hence the explicit copy.
    return fail(std::string(kRefineDeprecatedError));
}

}  // namespace tarnwick::commands::subtitle_refine
