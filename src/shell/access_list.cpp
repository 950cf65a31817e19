/*
 * Decides which command names a window may invoke. AccessList::resolve flattens capabilities and
 * permission sets into a map from command name to grants, and matching_grants filters those by
 * page origin and window label. The application's own capabilities, manifest and event scopes are
 * plain tables that application_access_list resolves once, on first use, and then shares. The
 * tables refer to each other by permission id and scope number, so they have to be changed
 * together. granted_without_handler consults a wider table of names and then the shared list, to
 * pick out names that are granted but absent from it.
 */
#include "shell/access_list.h"

#include <fmt/format.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "shell/window_events.h"

namespace tarnwick::shell {

namespace {

// Adds the commands of `id` (and of the sets it includes) to `out`.
Result<void> expand(const std::map<std::string, const Permission*, std::less<>>& by_id,
                    std::string_view id, std::set<std::string>& visiting,
                    std::vector<std::string>& out) {
    // Walks the includes depth first. `visiting` holds the ids on the path from the starting
    // permission down to this one, not everything seen so far, and `out` gathers commands in the
    // order they are met, repeats included.
    auto it = by_id.find(id);
    if (it == by_id.end())
        return fail(fmt::format("Permission {} not found", id));
    // An id already on the path means a cycle, direct or through other sets: with a including b
    // and b including a, the second visit to a fails here. Without this check the recursion would
    // not end.
    if (!visiting.insert(std::string(id)).second) {
        return fail(fmt::format("Permission {} includes itself", id));
    }
    const Permission& p = *it->second;
    out.insert(out.end(), p.commands.begin(), p.commands.end());
    for (const auto& inc : p.includes) {
        if (auto r = expand(by_id, inc, visiting, out); !r)
            return r;
    }
    // Leaving the path lets two sets include the same third one without being taken for a cycle;
    // its commands are then added twice. The early returns skip this step, which does no harm
    // because resolve gives up on the first failure and drops the set.
    visiting.erase(std::string(id));
    return {};
}

}  // namespace

// Works in two steps: index the manifest by id, then expand each permission reference of each
// capability into one grant per command. The first failure ends the call, so no partly filled list
// is handed out.
Result<AccessList> AccessList::resolve(const std::vector<Capability>& capabilities,
                                       const std::vector<Permission>& manifest,
                                       std::map<std::uint64_t, GrantScope> scopes) {
    // The pointers lead into `manifest` and are used during this call only. If an id is declared
    // twice, emplace keeps the first declaration.
    std::map<std::string, const Permission*, std::less<>> by_id;
    for (const auto& p : manifest)
        by_id.emplace(p.id, &p);

    AccessList list;
    list.scopes_ = std::move(scopes);
    for (const auto& cap : capabilities) {
        for (const auto& ref : cap.permissions) {
            // A scope number must exist in `scopes`, otherwise a grant would point at nothing. A
            // reference without a scope is accepted as it is.
            if (ref.scope && !list.scopes_.contains(*ref.scope)) {
                return fail(fmt::format("Scope {} of {} not found", *ref.scope, ref.id));
            }
            std::vector<std::string> commands;
            // The path set starts empty for each reference, so naming a set directly and also
            // through another set is no cycle.
            std::set<std::string> visiting;
            if (auto r = expand(by_id, ref.id, visiting, commands); !r)
                return std::unexpected(r.error());
            for (const auto& name : commands) {
                // The grant copies the scope, windows and origin flag, so the finished list does
                // not depend on the capabilities or the manifest. The same command can collect
                // several grants: "plugin:event|listen" gets three from the application's tables,
                // through core:default, core:event:default and core:event:allow-listen, and only
                // the last carries scope 1.
                list.allowed_[name].push_back(CommandGrant{ref.scope, cap.windows, cap.local});
            }
        }
    }
    return list;
}

// The returned pointers lead into allowed_, so they must not outlive this list. A command without
// an entry gives an empty result, the same as one whose grants all fail to match.
std::vector<const CommandGrant*> AccessList::matching_grants(const AccessRequest& request) const {
    std::vector<const CommandGrant*> out;
    auto it = allowed_.find(request.command);
    if (it == allowed_.end())
        return out;
    for (const auto& grant : it->second) {
        // The flag has to be equal, not merely permitted: a grant with local set to false covers
        // pages of other origins and does not match the application's own.
        if (grant.local != request.local_origin)
            continue;
        for (const auto& pattern : grant.windows) {
            if (label_matches(pattern, request.window)) {
                out.push_back(&grant);
                // One matching pattern is enough. Going on would list the same grant again when
                // two of its patterns fit the label.
                break;
            }
        }
    }
    return out;
}

std::string command_not_allowed_text(std::string_view name) {
    return fmt::format("Command {} not allowed by ACL", name);
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// Walks pattern and label side by side. On a mismatch it returns to the last "*" and lets that one
// take one more character. Pattern "a*b" on "axbb": "*" first takes nothing, then "x", then "xb",
// after which the final "b" matches the end.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point for the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers where the "*" stands and where its run begins, and first tries an empty
            // run. An earlier "*" is forgotten, since a later one can absorb whatever the earlier
            // could have taken.
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            // `mark` moves one character further on each retry, so the loop comes to an end.
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    // The label is used up; what is left of the pattern may only be "*", each standing for an
    // empty run. "main*" therefore matches "main", while "main?" does not.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// These names become the commands of the kAllowMainWindowCommands permission in
// application_manifest. A name added here is granted to the main window without touching the other
// tables.
const std::vector<std::string>& main_window_commands() {
    static const std::vector<std::string> names = {
        "greet",
        "save_api_key",
        "delete_api_key",
        "get_api_key_status",
        "test_groq_api_key",
        "test_openai_api_key",
        "test_gemini_api_key",
        "open_external_url",
        "open_file",
        "reveal_item_in_dir",
        "probe_media",
        "get_task_status",
        "cancel_task",
        "get_settings",
        "update_settings",
        "get_system_info",
        "get_updater_network_config",
        "probe_updater_connectivity",
        "check_latest_update",
        "download_latest_update",
        "install_downloaded_update",
        "clear_downloaded_update",
        "check_environment",
        "get_app_version_info",
        "refine_subtitles",
        "list_subtitle_burn_fonts",
        "load_subtitle_burn_cues",
        "build_subtitle_burn_preview",
        "generate_transcript",
        "create_ai_task_group",
        "list_ai_task_groups",
        "get_ai_task_group",
        "delete_ai_task_group",
        "cancel_ai_task_group",
        "retry_ai_subtask",
        "refine_ai_subtask_again",
        "translate_ai_subtask_rest",
        "get_gemini_cooldown",
        "start_ai_scheduler",
    };
    return names;
}

// Each id named here must be declared in application_manifest. An unknown one makes resolve fail,
// and application_access_list then throws.
std::vector<Capability> application_capabilities() {
    // Both capabilities cover the main window's own pages only. "default" carries the shell's
    // sets, "main-capability" the application's commands and the operations named one by one.
    Capability def{"default", {std::string(kMainWindowLabel)}, true, {}};
    for (const char* id : {"core:default", "core:event:default", "core:window:default",
                           "dialog:default", "process:default"}) {
        def.permissions.push_back({id, std::nullopt});
    }
    // Number 1 is the listening scope from application_event_scopes. The command is already
    // granted through core:event:default; this reference adds a grant that carries the scope.
    def.permissions.push_back({"core:event:allow-listen", 1});

    Capability main{"main-capability", {std::string(kMainWindowLabel)}, true, {}};
    for (const char* id : {"core:window:allow-close", "core:window:allow-maximize",
                           "core:window:allow-minimize", "core:window:allow-start-dragging",
                           "core:window:allow-unmaximize", "core:window:allow-is-maximized",
                           "allow-main-window-commands", "allow-log-frontend-event"}) {
        main.permissions.push_back({id, std::nullopt});
    }
    return {def, main};
}

// An operation becomes reachable when its name stands in a permission here and
// application_capabilities names that permission, directly or through a set that includes it.
std::vector<Permission> application_manifest() {
    std::vector<Permission> m;
    // The shell's modules: only the operations that this shell implements are declared at all,
    // so every other "plugin:…" name is refused like an unknown one.
    m.push_back(
        {"core:default", {}, {"core:app:default", "core:event:default", "core:window:default"}});
    // No capability names this id itself; it is reached through the includes of core:default.
    m.push_back({"core:app:default", {std::string(ops::kAppVersion)}, {}});
    m.push_back({"core:event:default",
                 {std::string(ops::kEventListen), std::string(ops::kEventUnlisten)},
                 {}});
    m.push_back({"core:event:allow-listen", {std::string(ops::kEventListen)}, {}});
    m.push_back({"core:window:default",
                 {std::string(ops::kWindowIsMaximized), std::string(ops::kWindowTheme),
                  std::string(ops::kWindowToggleMaximizeInternal)},
                 {}});
    m.push_back({"core:window:allow-close", {std::string(ops::kWindowClose)}, {}});
    m.push_back({"core:window:allow-maximize", {std::string(ops::kWindowMaximize)}, {}});
    m.push_back({"core:window:allow-minimize", {std::string(ops::kWindowMinimize)}, {}});
    m.push_back({"core:window:allow-start-dragging", {std::string(ops::kWindowStartDragging)}, {}});
    m.push_back({"core:window:allow-unmaximize", {std::string(ops::kWindowUnmaximize)}, {}});
    m.push_back({"core:window:allow-is-maximized", {std::string(ops::kWindowIsMaximized)}, {}});
    m.push_back({"dialog:default", {std::string(ops::kDialogOpen)}, {}});
    m.push_back({"process:default", {std::string(ops::kProcessRestart)}, {}});
    // The application's own commands.
    m.push_back({std::string(kAllowMainWindowCommands), main_window_commands(), {}});
    // This command is not in main_window_commands, so it needs its own permission here and its own
    // entry in application_capabilities.
    m.push_back({std::string(kAllowLogFrontendEvent), {"log_frontend_event"}, {}});
    return m;
}

// The keys are the numbers that permission references use. Removing 1 would make resolve fail,
// because core:event:allow-listen refers to it.
std::map<std::uint64_t, GrantScope> application_event_scopes() {
    std::vector<std::string> app_events = {
        "ai-subtitles:group-created",   "ai-subtitles:group-deleted",
        "ai-subtitles:subtask-updated", "ai-subtitles:subtask-completed",
        "ai-subtitles:subtask-failed",  "ai-subtask:progress",
        "ai-subtask:check-next",
    };
    // The scope takes a copy of app_events, so the window's drag events added below do not reach
    // the emit scope.
    GrantScope listen{app_events, {}};
    for (auto e : {window_events::kDragEnter, window_events::kDragOver, window_events::kDragDrop,
                   window_events::kDragLeave}) {
        listen.allow.emplace_back(e);
    }
    // Scope 2 declared the events the page may emit; this shell has no emit operation, and the
    // page emits nothing, so it is kept only as the declaration it is.
    GrantScope emit{app_events, {}};
    return {{1, listen}, {2, emit}};
}

// "plugin:window|hide" from the main window gives true, as it is in this table but not in the
// access list. "plugin:window|close" gives false because the list allows it, and "greet" gives
// false because it is not in this table.
bool granted_without_handler(const AccessRequest& request) {
    // The operations the main window is granted, by module; the access list holds the few
    // this shell implements.
    static const std::set<std::string, std::less<>> granted = [] {
        const std::pair<const char*, std::vector<const char*>> modules[] = {
            {"app",
             {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
              "version"}},
            {"dialog", {"ask", "confirm", "message", "open", "save"}},
            {"event", {"emit", "emit_to", "listen", "unlisten"}},
            {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
            {"menu",
             {"append",
              "create_default",
              "get",
              "insert",
              "is_checked",
              "is_enabled",
              "items",
              "new",
              "popup",
              "prepend",
              "remove",
              "remove_at",
              "set_accelerator",
              "set_as_app_menu",
              "set_as_help_menu_for_nsapp",
              "set_as_window_menu",
              "set_as_windows_menu_for_nsapp",
              "set_checked",
              "set_enabled",
              "set_icon",
              "set_text",
              "text"}},
            {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
            {"path",
             {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
            {"process", {"exit", "restart"}},
            {"resources", {"close"}},
            {"tray",
             {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
            {"webview",
             {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
            {"window",
             {// the default set
              "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
              "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
              "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
              "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
              "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
              "scale_factor", "theme", "title",
              // granted one by one
              "center", "close", "hide", "maximize", "minimize", "set_focus", "set_position",
              "set_size", "set_title", "show", "start_dragging", "unmaximize", "unminimize"}},
        };
        std::set<std::string, std::less<>> names;
        for (const auto& [module, commands] : modules) {
            // Joins module and command into the wire form that requests use, so "menu" and
            // "append" become "plugin:menu|append".
            for (const char* command : commands)
                names.insert(fmt::format("plugin:{}|{}", module, command));
        }
        return names;
    }();
    // kMainWindowLabel has no wildcard, so used as a pattern it matches that exact label. Once an
    // operation is added to the manifest and granted, the last test turns its answer to false and
    // the table above can stay as it is.
    return request.local_origin && label_matches(kMainWindowLabel, request.window) &&
           granted.contains(request.command) && !application_access_list().allows(request);
}

const AccessList& application_access_list() {
    // Built on the first call; C++ makes other threads wait until the initialisation is done. If
    // it throws, nothing is stored and the next call tries again.
    static const AccessList list = [] {
        auto r = AccessList::resolve(application_capabilities(), application_manifest(),
                                     application_event_scopes());
        // The input is fixed in this program, so a failure means that its tables disagree, not
        // that a request was bad. It is therefore thrown and not returned as a Result.
        if (!r)
            throw std::logic_error(r.error().text());
        return std::move(*r);
    }();
    return list;
}

}  // namespace tarnwick::shell
