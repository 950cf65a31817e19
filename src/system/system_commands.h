#pragma once

// Settings, system information and task status: simple answers with fixed or computed values.
// The interface keeps its own preferences and tracks work through the AI task commands, so these
// hold no state.

#include <chrono>
#include <string>
#include <string_view>

#include "api_response/api_response.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/result.h"
#include "utils/strict_json.h"

namespace tarnwick::system {

// Log target of the system command module.
inline constexpr std::string_view kLogTarget = "tarnwick_lib::commands::system";

// In the order of their JSON names "light", "dark", "system".
enum class ThemeMode { Light, Dark, System };

struct ThemeSettings {
    ThemeMode mode = ThemeMode::System;
};
struct GeneralSettings {
    ThemeSettings theme;
};
struct AppSettings {
    GeneralSettings general;
};

AppSettings default_app_settings();

// Every key is required and the mode must be exactly "light", "dark" or "system"; keys not
// known are ignored.
Result<AppSettings> read_app_settings(const utils::JsonNode& value);
utils::OrderedJson app_settings_json(const AppSettings& settings);
// AppSettings { general: GeneralSettings { theme: ThemeSettings { mode: Dark } } }
std::string app_settings_debug_form(const AppSettings& settings);

// RFC 3339 in UTC with "+00:00" and as many fractional digits (none, 3, 6 or 9) as the
// sub-second part needs: 2025-03-14T01:05:07.120+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

api_response::ApiResponse get_settings();
api_response::ApiResponse update_settings(const AppSettings& settings);
// {"arch":"x86_64","platform":"linux","version":<build version>}
api_response::ApiResponse get_system_info();
// A fixed sample status for any id; no task is looked up.
api_response::ApiResponse get_task_status(const utils::Clock& clock, const std::string& task_id);
api_response::ApiResponse cancel_task(const std::string& task_id);

}  // namespace tarnwick::system
