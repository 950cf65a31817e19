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
    auto it = by_id.find(id);
    if (it == by_id.end())
        return fail(fmt::format("Permission {} not found", id));
    if (!visiting.insert(std::string(id)).second) {
        return fail(fmt::format("Permission {} includes itself", id));
    }
    const Permission& p = *it->second;
    out.insert(out.end(), p.commands.begin(), p.commands.end());
    for (const auto& inc : p.includes) {
        if (auto r = expand(by_id, inc, visiting, out); !r)
            return r;
    }
    visiting.erase(std::string(id));
    return {};
}

}  // namespace

Result<AccessList> AccessList::resolve(const std::vector<Capability>& capabilities,
                                       const std::vector<Permission>& manifest,
                                       std::map<std::uint64_t, GrantScope> scopes) {
    std::map<std::string, const Permission*, std::less<>> by_id;
    for (const auto& p : manifest)
        by_id.emplace(p.id, &p);

    AccessList list;
    list.scopes_ = std::move(scopes);
    for (const auto& cap : capabilities) {
        for (const auto& ref : cap.permissions) {
            if (ref.scope && !list.scopes_.contains(*ref.scope)) {
                return fail(fmt::format("Scope {} of {} not found", *ref.scope, ref.id));
            }
            std::vector<std::string> commands;
            std::set<std::string> visiting;
            if (auto r = expand(by_id, ref.id, visiting, commands); !r)
                return std::unexpected(r.error());
            for (const auto& name : commands) {
                list.allowed_[name].push_back(CommandGrant{ref.scope, cap.windows, cap.local});
            }
        }
    }
    return list;
}

std::vector<const CommandGrant*> AccessList::matching_grants(const AccessRequest& request) const {
    std::vector<const CommandGrant*> out;
    auto it = allowed_.find(request.command);
    if (it == allowed_.end())
        return out;
    for (const auto& grant : it->second) {
        if (grant.local != request.local_origin)
            continue;
        for (const auto& pattern : grant.windows) {
            if (label_matches(pattern, request.window)) {
                out.push_back(&grant);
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

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point for the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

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
        "generate_transcript",
        "create_ai_task_group",
        "list_ai_task_groups",
        "get_ai_task_group",
        "delete_ai_task_group",
        "cancel_ai_task_group",
        "retry_ai_subtask",
        "start_ai_scheduler",
    };
    return names;
}

std::vector<Capability> application_capabilities() {
    // Both capabilities cover the main window's own pages only. "default" carries the shell's
    // sets, "main-capability" the application's commands and the operations named one by one.
    Capability def{"default", {std::string(kMainWindowLabel)}, true, {}};
    for (const char* id : {"core:default", "core:event:default", "core:window:default",
                           "dialog:default", "process:default"}) {
        def.permissions.push_back({id, std::nullopt});
    }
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

std::vector<Permission> application_manifest() {
    std::vector<Permission> m;
    // The shell's modules: only the operations that this shell implements are declared at all,
    // so every other "plugin:…" name is refused like an unknown one.
    m.push_back(
        {"core:default", {}, {"core:app:default", "core:event:default", "core:window:default"}});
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
    m.push_back({std::string(kAllowLogFrontendEvent), {"log_frontend_event"}, {}});
    return m;
}

std::map<std::uint64_t, GrantScope> application_event_scopes() {
    std::vector<std::string> app_events = {
        "ai-subtitles:group-created",   "ai-subtitles:group-deleted",
        "ai-subtitles:subtask-updated", "ai-subtitles:subtask-completed",
        "ai-subtitles:subtask-failed",  "ai-subtask:progress",
        "ai-subtask:check-next",
    };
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

const AccessList& application_access_list() {
    static const AccessList list = [] {
        auto r = AccessList::resolve(application_capabilities(), application_manifest(),
                                     application_event_scopes());
        if (!r)
            throw std::logic_error(r.error().text());
        return std::move(*r);
    }();
    return list;
}

}  // namespace tarnwick::shell
