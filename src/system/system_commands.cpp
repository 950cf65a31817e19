/*
 * Answers the commands for settings, system information and tasks. Settings come in through nested
 * readers, one for each record level, and go out through app_settings_json; update_settings only
 * writes their debug form to the log. get_settings builds its answer from the defaults on each
 * call, so an update does not change it.
 */
#include "system/system_commands.h"

#include <fmt/format.h>

#include <ctime>

#include "app_config.h"
#include "logger/log.h"
#include "utils/build_target.h"

namespace tarnwick::system {

namespace {

// mode_text indexes this by the enum's value, so the order must follow ThemeMode: Dark is 1 and
// gives "dark".
constexpr std::string_view kModeNames[] = {"light", "dark", "system"};
constexpr utils::EnumNames kThemeModes{"enum ThemeMode", kModeNames};

Result<ThemeSettings> read_theme_settings(const utils::JsonNode& v) {
    utils::RecordReader r(v, "struct ThemeSettings", {"mode"});
    ThemeSettings out;
    r.required_enum("mode", out.mode, kThemeModes);
    return r.finish(out);
}

Result<GeneralSettings> read_general_settings(const utils::JsonNode& v) {
    utils::RecordReader r(v, "struct GeneralSettings", {"theme"});
    GeneralSettings out;
    r.required_record("theme", out.theme, "struct ThemeSettings", read_theme_settings);
    return r.finish(out);
}

std::string_view mode_text(ThemeMode m) {
    return kModeNames[static_cast<std::size_t>(m)];
}

// The debug form shows the enumerator's name, not the JSON word, hence a second mapping. System is
// returned after the switch, so every path gives a value.
std::string_view mode_debug(ThemeMode m) {
    switch (m) {
        case ThemeMode::Light:
            return "Light";
        case ThemeMode::Dark:
            return "Dark";
        case ThemeMode::System:
            break;
    }
    return "System";
}

}  // namespace

AppSettings default_app_settings() {
    return AppSettings{};
}

// Each reader takes one key and hands the nested object down: general, then theme, then mode.
Result<AppSettings> read_app_settings(const utils::JsonNode& value) {
    utils::RecordReader r(value, "struct AppSettings", {"general"});
    AppSettings out;
    r.required_record("general", out.general, "struct GeneralSettings", read_general_settings);
    return r.finish(out);
}

utils::OrderedJson app_settings_json(const AppSettings& settings) {
    // Built from the inside out, as each finished object is moved into the one around it. The
    // defaults give {"general":{"theme":{"mode":"system"}}}.
    utils::OrderedJson theme = utils::OrderedJson::object();
    theme["mode"] = std::string(mode_text(settings.general.theme.mode));
    utils::OrderedJson general = utils::OrderedJson::object();
    general["theme"] = std::move(theme);
    utils::OrderedJson out = utils::OrderedJson::object();
    out["general"] = std::move(general);
    return out;
}

std::string app_settings_debug_form(const AppSettings& settings) {
    // A doubled brace prints as a single one; the lone pair after "mode:" takes the value.
    return fmt::format(
        "AppSettings {{ general: GeneralSettings {{ theme: ThemeSettings {{ mode: {} }} }} }}",
        mode_debug(settings.general.theme.mode));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    // Rounds down, where duration_cast would round towards zero. A time 0.25 s before the epoch
    // gives second -1 and 750,000,000 ns, so the fraction is not negative.
    const auto secs = floor<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // Takes the shortest form that loses nothing: 120,000,000 ns gives ".120", 120,500,000
        // gives ".120500" and 1 gives ".000000001".
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

api_response::ApiResponse get_settings() {
    return api_response::ApiResponse::ok(app_settings_json(default_app_settings()));
}

api_response::ApiResponse update_settings(const AppSettings& settings) {
    logger::debug(kLogTarget, "[Settings] Updating: " + app_settings_debug_form(settings));
    return api_response::ApiResponse::ok_empty();
}

api_response::ApiResponse get_system_info() {
    utils::OrderedJson info = utils::OrderedJson::object();
    info["arch"] = utils::kBuildArch;
    info["platform"] = "linux";
    info["version"] = config::kAppVersion;
    return api_response::ApiResponse::ok(std::move(info));
}

api_response::ApiResponse get_task_status(const utils::Clock& clock, const std::string& task_id) {
    // The clock is read twice, creation first, so the two times can differ slightly with a running
    // clock and are equal with a fixed one.
    const std::string created_at = rfc3339_utc(clock.now());
    const std::string updated_at = rfc3339_utc(clock.now());
    utils::OrderedJson status = utils::OrderedJson::object();
    status["task_id"] = task_id;
    status["task_type"] = "media";
    status["status"] = "running";
    status["progress"] = 50.0;
    status["message"] = "Processing...";
    status["created_at"] = created_at;
    status["updated_at"] = updated_at;
    return api_response::ApiResponse::ok(std::move(status));
}

// The id is not looked at, so an unknown one succeeds too.
api_response::ApiResponse cancel_task(const std::string&) {
    return api_response::ApiResponse::ok_empty();
}

}  // namespace tarnwick::system
