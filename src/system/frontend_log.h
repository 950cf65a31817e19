#pragma once

// Diagnostic events from the web interface, written into the back end's log. The vocabulary is
// fixed: unknown targets become "App:Frontend", unknown levels "info", unknown field keys are
// dropped, and texts from the page are cut to 80 characters with control characters blanked,
// so a page can neither flood a line nor start a new one.

#include <optional>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "logger/log.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::system {

struct FrontendLogEvent {
    std::string target;
    std::string event;
    std::optional<std::string> level;
    std::optional<utils::JsonNode> fields;  // any JSON value; only an object contributes
};

// The object form {"target", "event", "level"?, "fields"?} or the array form
// [target, event, level?, fields?]. Missing or null level and fields are absent.
Result<FrontendLogEvent> read_frontend_log_event(const utils::JsonNode& value);

// The allowed target, or "App:Frontend".
std::string_view frontend_log_target(std::string_view target);
// "error", "warn", "info" or "debug".
std::string_view frontend_log_level(const std::optional<std::string>& level);
// "key=value" for each allowed key in byte order of the keys, joined by blanks; may be empty.
// Of a key given twice, the first one counts.
std::string frontend_log_fields(const std::optional<utils::JsonNode>& fields);

struct FrontendLogRecord {
    logger::Level level;
    std::string message;  // "[Target] event=name key=value ..."
};
FrontendLogRecord frontend_log_record(const FrontendLogEvent& event);

// Logs the event under the system module's target; always succeeds with no data.
api_response::ApiResponse log_frontend_event(const FrontendLogEvent& event);

}  // namespace tarnwick::system
