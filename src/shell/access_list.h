#pragma once

// Which IPC commands a page may invoke. Capabilities name windows, whether local pages are
// covered, and the permissions they grant; permissions name commands (or other permissions, for
// the default sets). Resolving them once at start gives the AccessList that every request of the
// page is checked against before any handler runs. Application commands are looked up exactly
// like the shell's own operations ("plugin:<module>|<operation>"), so an unknown or ungranted name
// of either kind gets the same refusal.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace tarnwick::shell {

// One permission entry of a capability; `scope` refers to AccessList::scopes.
struct PermissionRef {
    std::string id;
    std::optional<std::uint64_t> scope;
};

struct Capability {
    std::string id;
    std::vector<std::string> windows;  // glob patterns over window labels
    bool local = true;                 // covers the application's own pages
    std::vector<PermissionRef> permissions;
};

// A permission grants commands and may include other permissions (a default set).
struct Permission {
    std::string id;
    std::vector<std::string> commands;
    std::vector<std::string> includes;
};

struct CommandGrant {
    std::optional<std::uint64_t> scope;
    std::vector<std::string> windows;
    bool local = true;
};

// Declared event names of a scope. The event operations do not enforce them: they record what
// the window is meant to hear and send.
struct GrantScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct AccessRequest {
    std::string_view command;
    std::string_view window;   // label of the calling window
    bool local_origin = true;  // the page is one of the application's own
};

class AccessList {
  public:
    // Every grant of every permission that the capabilities name, duplicates kept. Fails on a
    // permission id that no manifest declares, or a set that includes itself.
    static Result<AccessList> resolve(const std::vector<Capability>& capabilities,
                                      const std::vector<Permission>& manifest,
                                      std::map<std::uint64_t, GrantScope> scopes = {});

    // The grants that match the request; empty when it is refused.
    std::vector<const CommandGrant*> matching_grants(const AccessRequest& request) const;
    bool allows(const AccessRequest& request) const { return !matching_grants(request).empty(); }

    const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const {
        return allowed_;
    }
    const std::map<std::uint64_t, GrantScope>& scopes() const { return scopes_; }

  private:
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
    std::map<std::uint64_t, GrantScope> scopes_;
};

// "Command <name> not allowed by ACL"
std::string command_not_allowed_text(std::string_view name);
// "Command <name> not found"
std::string command_not_found_text(std::string_view name);

// Glob over labels: "*" any run of characters, "?" one character, everything else literal.
bool label_matches(std::string_view pattern, std::string_view label);

// The application's own commands, granted to the main window by the two permissions below.
inline constexpr std::string_view kAllowLogFrontendEvent = "allow-log-frontend-event";
inline constexpr std::string_view kAllowMainWindowCommands = "allow-main-window-commands";
const std::vector<std::string>& main_window_commands();  // the 35 of allow-main-window-commands

// The shell operations this shell implements, under their wire names.
namespace ops {
inline constexpr std::string_view kWindowMinimize = "plugin:window|minimize";
inline constexpr std::string_view kWindowMaximize = "plugin:window|maximize";
inline constexpr std::string_view kWindowUnmaximize = "plugin:window|unmaximize";
inline constexpr std::string_view kWindowIsMaximized = "plugin:window|is_maximized";
inline constexpr std::string_view kWindowToggleMaximizeInternal =
    "plugin:window|internal_toggle_maximize";
inline constexpr std::string_view kWindowClose = "plugin:window|close";
inline constexpr std::string_view kWindowTheme = "plugin:window|theme";
inline constexpr std::string_view kWindowStartDragging = "plugin:window|start_dragging";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kAppVersion = "plugin:app|version";
inline constexpr std::string_view kProcessRestart = "plugin:process|restart";
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
}  // namespace ops

// The capabilities, manifests and event scopes of this application, and the list they resolve to
// (built once).
std::vector<Capability> application_capabilities();
std::vector<Permission> application_manifest();
std::map<std::uint64_t, GrantScope> application_event_scopes();
const AccessList& application_access_list();

// The application's window grants more shell operations than this shell implements. Only the
// implemented ones are in the access list (a narrower grant: nothing unimplemented is ever
// dispatched), but asking for one of the others from the main window's own pages is answered
// as a granted name without a handler ("not found"), not as a refusal. True for those.
bool granted_without_handler(const AccessRequest& request);

// The label of the application's one window.
inline constexpr std::string_view kMainWindowLabel = "main";

}  // namespace tarnwick::shell
