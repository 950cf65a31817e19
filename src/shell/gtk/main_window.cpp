/*
 * Builds the GTK window around a WebKit view and carries traffic both ways between page and
 * bridge. Construction sets up everything but the page; attach() then stores the bridge and starts
 * the load. Page messages go through on_message() to the bridge, and the bridge's batches come
 * back through deliver(). Signal handlers turn resizes, theme changes and file drags into window
 * events, with the drag flags shared by four callbacks that depend on each other's order. Geometry
 * changes gather in one struct, which a short timer writes to the state file.
 */
#include "shell/gtk/main_window.h"

#include <algorithm>
#include <system_error>

#include "app_config.h"
#include "logger/log.h"
#include "shell/content_policy.h"
#include "shell/drag_drop.h"
#include "shell/start_timeline.h"
#include "shell/window_events.h"
#include "utils/json_text.h"

namespace tarnwick::shell::gtk {

namespace {

constexpr std::string_view kTarget = logger::targets::kApp;
// This name must match the messageHandlers entry read in the bridge script and the detail of the
// with-reply signal connected in the constructor; if one differs, the page's messages arrive
// nowhere.
constexpr const char* kHandlerName = "tarnwick";

// Defines the page's side of the channel before any page script runs: `post` sends one
// invocation, `deliver` receives a batch (a JSON text passed as an argument) and hands the
// parsed messages to the receiver that ui/src/lib/shell.ts installs. Its presence is how the
// page knows it runs in the desktop shell.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__TARNWICK_IPC__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnwick;
  if (!handler) return;
  var ipc = {
    label: "main",
    mediaBase: __MEDIA_BASE__,
    receiver: null,
    post: function (text) { handler.postMessage(String(text)).catch(function () {}); },
    deliver: function (batch) {
      var messages = JSON.parse(batch);
      if (typeof ipc.receiver === "function") ipc.receiver(messages);
    }
  };
  Object.defineProperty(window, "__TARNWICK_IPC__", { value: ipc, writable: false, configurable: false });
})();)JS";

// The script with the media server's base address in place: a JSON string, or null when
// media goes through the asset scheme.
std::string bridge_script_with_media_base(const std::string& base) {
    // With an empty base the script line becomes "mediaBase: null,"; otherwise the base goes in as
    // a quoted, escaped JSON string, which is also a valid script literal.
    std::string script = kBridgeScript;
    const std::string_view placeholder = "__MEDIA_BASE__";
    const auto at = script.find(placeholder);
    const std::string value = base.empty() ? "null" : utils::dump_json(utils::Json(base));
    if (at != std::string::npos)
        script.replace(at, placeholder.size(), value);
    return script;
}

// Zero height, padding and border let the bar exist for GTK without taking visible space above the
// page.
constexpr const char* kTitlebarCss =
    ".tarnwick-titlebar { min-height: 0; padding: 0; margin: 0; border: none; box-shadow: none; "
    "background: none; }";

// True for the app's origin itself or a path below it. A null address counts as foreign.
bool is_local_uri(const char* uri) {
    if (uri == nullptr)
        return false;
    std::string_view u = uri;
    const std::string origin(kAppOrigin);
    // The added slash matters: a bare prefix test would also accept a longer host name that merely
    // begins with the app's origin.
    return u == origin || u.starts_with(origin + "/");
}

// Files dragged in from another application; drags inside the page (a link, an image) stay
// the page's own.
bool has_uri_list(GdkDragContext* ctx) {
    // GTK knows the source widget only when the drag began in this same application, so a non-null
    // result marks an internal drag.
    if (gtk_drag_get_source_widget(ctx) != nullptr)
        return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // The list belongs to the drag context and is not freed here. Atoms are interned, so comparing
    // them as pointers is enough.
    for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list)
            return true;
    }
    return false;
}

// Dark wins if either setting says so: the preference flag, or a theme name containing "dark" in
// any letter case. "Adwaita-dark" with the flag off gives "dark"; "Adwaita" with the flag off
// gives "light".
std::string theme_from_settings() {
    GtkSettings* s = gtk_settings_get_default();
    if (s == nullptr)
        return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // g_object_get hands back a copy of the name, which is why it is freed below along with its
    // lowercase form.
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    bool dark = prefer_dark != FALSE;
    if (name != nullptr) {
        gchar* lower = g_ascii_strdown(name, -1);
        dark = dark || std::string_view(lower).find("dark") != std::string_view::npos;
        g_free(lower);
        g_free(name);
    }
    return dark ? "dark" : "light";
}

// The benchmark's view into the page: its paint entries and marks, reported to the timeline.
void add_start_timeline_observer(WebKitUserContentManager* content) {
    // Injected at document start so that the observer is in place before the page's own scripts
    // run.
    WebKitUserScript* script =
        webkit_user_script_new(TARNWICK_START_TIMELINE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content,
                                                                TARNWICK_START_TIMELINE_HANDLER);
    g_signal_connect(
        content, "script-message-received::" TARNWICK_START_TIMELINE_HANDLER,
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
            // The value is borrowed from the result and is not released; the text made from it is
            // a copy that must be freed.
            JSCValue* value = webkit_javascript_result_get_js_value(result);
            if (!jsc_value_is_string(value))
                return;
            char* text = jsc_value_to_string(value);
            mark_page_phase(text);
            g_free(text);
        }),
        nullptr);
}

}  // namespace

// Leaves the window hidden until show() and loads no page. The position, maximize and fullscreen
// requests made here are held by GTK and applied when the window is mapped.
MainWindow::MainWindow(const MainWindowOptions& options) : state_file_(options.state_file) {
    window_ = gtk_application_window_new(options.app);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    gtk_window_set_title(GTK_WINDOW(window_), config::kAppName);
    if (options.icon != nullptr)
        gtk_window_set_icon(GTK_WINDOW(window_), options.icon);

    // An empty title bar: no native bar, but the toolkit still draws the frame, so the window
    // keeps its resize edges and shadow.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kTitlebarCss, -1, nullptr);
    // The provider is attached to this bar's own style context, so the rules do not reach other
    // widgets. The context keeps its own reference, which allows the unref below.
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "tarnwick-titlebar");
    g_object_unref(css);
    // show() uses gtk_widget_show on the window alone, which does not show children, so the bar
    // and later the view must each be shown here.
    gtk_widget_show(bar);
    gtk_window_set_titlebar(GTK_WINDOW(window_), bar);

    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);

    // The starting point is 1200 by 800 with no position. A saved entry for this window replaces
    // it whole, after being clamped to the minimum of 1024 by 768.
    geometry_ = WindowGeometry{kWidth, kHeight, std::nullopt, std::nullopt, false, false};
    if (!state_file_.empty()) {
        auto states = load_window_states(state_file_);
        if (auto it = states.find(std::string(kMainWindowLabel)); it != states.end()) {
            geometry_ = clamp_to_minimum(it->second, kMinWidth, kMinHeight);
        }
    }
    // The normal size is set even when the window will open maximized or fullscreen, so there is a
    // size to return to on leaving that state.
    gtk_window_set_default_size(GTK_WINDOW(window_), geometry_.width, geometry_.height);
    // A position is used only when both coordinates are known; otherwise placement is left to the
    // window manager.
    if (geometry_.x && geometry_.y)
        gtk_window_move(GTK_WINDOW(window_), *geometry_.x, *geometry_.y);
    if (geometry_.maximized)
        gtk_window_maximize(GTK_WINDOW(window_));
    if (geometry_.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(window_));

    // Scripts and handlers are registered on the content manager before the view is created with
    // it, so the first page already finds the channel.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string bridge_script = bridge_script_with_media_base(options.media_base);
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The with-reply form gives the page a promise for each postMessage call, and the script's
    // post function attaches its catch to that promise.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                           nullptr);
    if (start_timeline_enabled())
        add_start_timeline_observer(content);
    g_signal_connect(content, "script-message-with-reply-received::tarnwick",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         if (jsc_value_is_string(value)) {
                             char* text = jsc_value_to_string(value);
                             static_cast<MainWindow*>(self)->on_message(text);
                             g_free(text);
                         } else {
                             // A value that is not a string is still passed on, as empty text, so
                             // the bridge sees that a message came.
                             static_cast<MainWindow*>(self)->on_message("");
                         }
                         JSCValue* undefined =
                             jsc_value_new_undefined(jsc_value_get_context(value));
                         // The reply carries no result; it just settles the page's promise.
                         // Answers travel separately through deliver(). Returning TRUE tells
                         // WebKit that the message was handled.
                         webkit_script_message_reply_return_value(reply, undefined);
                         g_object_unref(undefined);
                         return TRUE;
                     }),
                     this);

    // These properties can be set only at construction, hence g_object_new. The view takes its own
    // reference to the content manager, so the local one is dropped right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", options.context, "user-content-manager", content,
        "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (options.composite_on_cpu)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (options.automation)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    // Closing hides: the page and everything it holds live on until the app quits.
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         // Returning TRUE stops GTK's default handling, which would destroy the
                         // window and the page in it.
                         gtk_widget_hide(w);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(window_, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         mark_start_phase("window-mapped");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                         static_cast<MainWindow*>(self)->on_configure(e->width, e->height, e->x,
                                                                      e->y);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         static_cast<MainWindow*>(self)->on_window_state(e->new_window_state);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                         // The press is only noted for a later start_dragging(); returning FALSE
                         // lets the page receive the click as usual.
                         static_cast<MainWindow*>(self)->on_button_press(e);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                    WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                         return static_cast<MainWindow*>(self)->on_decide_policy(d, t);
                     }),
                     this);
    // New windows are denied.
    g_signal_connect(
        view_, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
            logger::warn(kTarget, "[App:Window] Denied a new window");
            return nullptr;
        }),
        nullptr);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                         // Commit is the moment the new document replaces the old one, so the
                         // bridge is reset then and not at the end of the load.
                         if (e == WEBKIT_LOAD_COMMITTED)
                             static_cast<MainWindow*>(self)->on_committed();
                         if (e == WEBKIT_LOAD_FINISHED)
                             mark_start_phase("page-loaded");
                     }),
                     this);

    // File drops reach the page as window events with their paths, never as a navigation.
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t,
                                    gpointer self) -> gboolean {
                         return static_cast<MainWindow*>(self)->on_drag_motion(c, x, y, t);
                     }),
                     this);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint x, gint y, guint t,
                                    gpointer self) -> gboolean {
                         return static_cast<MainWindow*>(self)->on_drag_drop(c, x, y, t);
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint,
                                    GtkSelectionData* d, guint, guint t, gpointer self) {
                         auto* me = static_cast<MainWindow*>(self);
                         // When no file drag is being tracked, the data belongs to a drag the page
                         // handles itself, and WebKit's own handler must still receive it.
                         if (!me->dragging_)
                             return;
                         // Stopping the emission keeps WebKit's default handler from also
                         // processing the dropped files.
                         g_signal_stop_emission_by_name(w, "drag-data-received");
                         me->on_drag_data(c, d, t);
                     }),
                     this);
    g_signal_connect(view_, "drag-leave",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, guint, gpointer self) {
                         auto* me = static_cast<MainWindow*>(self);
                         // The same split as for the data: leave signals of untracked drags pass
                         // through to WebKit.
                         if (!me->dragging_)
                             return;
                         g_signal_stop_emission_by_name(w, "drag-leave");
                         me->on_drag_leave();
                     }),
                     this);

    // Taken before the handlers are connected, so the first notification is compared with a real
    // value.
    last_theme_ = theme_from_settings();
    if (GtkSettings* s = gtk_settings_get_default()) {
        auto cb = G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
            static_cast<MainWindow*>(self)->on_theme_setting();
        });
        g_signal_connect(s, "notify::gtk-theme-name", cb, this);
        // Both settings feed one result, so they share a callback; on_theme_setting() drops
        // notifications that do not change it.
        g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", cb, this);
    }
}

MainWindow::~MainWindow() {
    // The timer holds a bare pointer to this object and must not fire after it is gone. Cancelling
    // does not write the geometry; save_state() has to be called beforehand for that.
    if (save_source_ != 0)
        g_source_remove(save_source_);
    // The settings object is shared by the whole process and outlives this window, so handlers
    // carrying this pointer have to be removed.
    if (GtkSettings* s = gtk_settings_get_default())
        g_signal_handlers_disconnect_by_data(s, this);
}

// Both pointers are kept without ownership. They are stored before the load starts, so that the
// page's first message and the first commit find the bridge.
void MainWindow::attach(Bridge* bridge, AssetScope* scope) {
    bridge_ = bridge;
    scope_ = scope;
    mark_start_phase("page-requested");
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/index.html").c_str());
}

// Messages that come before attach() are dropped. The flag given to the bridge says whether the
// view's current address is the app's own at the time of the message.
void MainWindow::on_message(const char* text) {
    if (bridge_ == nullptr)
        return;
    mark_start_phase("page-first-invoke");
    bridge_->handle_message(text, is_local_uri(webkit_web_view_get_uri(view_)));
}

// Runs on the first load as well as on reloads, since attach() sets the bridge before requesting
// the page.
void MainWindow::on_committed() {
    mark_start_phase("page-committed");
    if (bridge_ != nullptr)
        bridge_->page_reset();
}

// Returning true means the decision was made here; false hands it to WebKit's default handling.
// Decisions that are neither navigations nor new windows, such as responses, take the second way.
bool MainWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        logger::warn(kTarget, "[App:Window] Denied a new window");
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return false;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string_view u = uri != nullptr ? uri : "";
    // The two about: addresses are what blank and inline frames load. A missing address became an
    // empty string above, matches nothing here and is blocked.
    if (is_local_uri(uri) || u == "about:blank" || u == "about:srcdoc")
        return false;
    // Links leave the app only through open_external_url and its allow-list.
    logger::warn(kTarget, "[App:Window] Blocked navigation away from the app");
    webkit_policy_decision_ignore(decision);
    return true;
}

void MainWindow::on_configure(int width, int height, int x, int y) {
    // Configure events also come for plain moves, so the size is compared first and a move sends
    // no resize event.
    if (width != last_width_ || height != last_height_) {
        last_width_ = width;
        last_height_ = height;
        const int scale = gtk_widget_get_scale_factor(window_);
        if (bridge_ != nullptr) {
            // GTK sizes are in logical units; multiplying by the scale factor reports device
            // pixels. A width of 1200 at scale 2 is sent as 2400.
            bridge_->emit(window_events::kResized,
                          utils::dump_json(utils::OrderedJson{{"width", width * scale},
                                                              {"height", height * scale}}));
        }
    }
    // Size and position are recorded only in the normal state. Storing a maximized or tiled size
    // would lose the one the window should return to.
    const bool normal = (window_state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                          GDK_WINDOW_STATE_TILED)) == 0;
    if (normal && gtk_widget_get_visible(window_)) {
        int w = 0, h = 0;
        // The event's size can include the drawn shadow and frame. gtk_window_get_size gives the
        // value that matches gtk_window_set_default_size, so a saved window does not grow at each
        // start.
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        geometry_.width = w;
        geometry_.height = h;
        geometry_.x = x;
        geometry_.y = y;
        schedule_state_save();
    }
}

// Changes just the two flags and leaves the stored size and position alone. The raw state is kept
// for the normal-state test in on_configure().
void MainWindow::on_window_state(GdkWindowState state) {
    window_state_ = state;
    geometry_.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    geometry_.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    schedule_state_save();
}

// A nonzero source id means a write is already due, and further changes join it without restarting
// the timer. Changes at 0, 200 and 400 ms give one write at about 500 ms, holding the values from
// 400 ms, because geometry_ is read when the timer fires.
void MainWindow::schedule_state_save() {
    if (state_file_.empty() || save_source_ != 0)
        return;
    save_source_ = g_timeout_add(
        500,
        +[](gpointer self) -> gboolean {
            auto* me = static_cast<MainWindow*>(self);
            // Cleared because returning G_SOURCE_REMOVE ends this source. A stale id would block
            // later saves and make the destructor remove a source that no longer exists.
            me->save_source_ = 0;
            me->save_state();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MainWindow::save_state() {
    if (state_file_.empty())
        return;
    // The file is read again and just this window's entry replaced, so entries under other labels
    // survive the write.
    auto states = load_window_states(state_file_);
    states[std::string(kMainWindowLabel)] = geometry_;
    if (auto r = save_window_states(state_file_, states); !r) {
        logger::warn(kTarget, "[App:Window] Failed to save the window state",
                     {{"error", r.error().text()}});
    }
}

void MainWindow::on_button_press(GdkEventButton* e) {
    // GDK reports double and triple clicks as extra events of other types after the plain presses;
    // those are skipped.
    if (e->type == GDK_BUTTON_PRESS)
        press_ = Press{e->button, e->x_root, e->y_root, e->time};
}

void MainWindow::on_theme_setting() {
    auto now = theme_from_settings();
    if (now == last_theme_)
        return;
    last_theme_ = now;
    if (bridge_ != nullptr)
        bridge_->emit(window_events::kThemeChanged, utils::dump_json(utils::Json(now)));
}

// Returns true to claim a file drag. The first motion asks for the paths and sends nothing; later
// motions send "over", but only once "enter" has gone out, so the page never sees "over" first.
bool MainWindow::on_drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
    if (!has_uri_list(ctx))
        return false;  // text and the like: the page handles them itself
    drag_x_ = x;
    drag_y_ = y;
    // Motion after a leave means the pointer is back, so the waiting leave is called off.
    leave_pending_ = false;
    if (!dragging_) {
        dragging_ = true;
        entered_ = false;
        dropping_ = false;
        // The paths come with the data; "enter" goes out when they arrive.
        gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"),
                          time);
    } else if (entered_) {
        emit_drag(window_events::kDragOver, "over", {});
    }
    // Tells the source that a copy would be accepted here; without a status the drop could be
    // refused.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return true;
}

// Asks for the data a second time, now with dropping_ set so that on_drag_data() treats it as the
// drop. dragging_ must be true as well, or the data handler would ignore what arrives.
bool MainWindow::on_drag_drop(GdkDragContext* ctx, int x, int y, guint time) {
    if (!dragging_ && !has_uri_list(ctx))
        return false;
    dragging_ = true;
    dropping_ = true;
    leave_pending_ = false;
    drag_x_ = x;
    drag_y_ = y;
    gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return true;
}

void MainWindow::on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time) {
    std::vector<std::string> paths;
    // A failed transfer has a negative length, so this test also guards the cast to an unsigned
    // size. Paths then stay empty, and the event is still sent with an empty list.
    if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
        const auto* raw = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
        paths = paths_from_uri_list(
            std::string_view(raw, static_cast<std::size_t>(gtk_selection_data_get_length(data))));
    }
    if (dropping_) {
        // What the user dropped may be shown by the page through the asset scheme.
        if (scope_ != nullptr) {
            for (const auto& p : paths) {
                std::error_code ec;
                // The error_code overload does not throw; a path that cannot be examined counts as
                // no directory and is allowed as a single file.
                std::filesystem::is_directory(p, ec) ? scope_->allow_directory(p)
                                                     : scope_->allow_file(p);
            }
        }
        // Sent after the scope has been extended, so the page can request the files as soon as it
        // hears of them.
        emit_drag(window_events::kDragDrop, "drop", paths);
        // TRUE reports success to the source, and FALSE tells it not to delete the originals,
        // since this is a copy.
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        dragging_ = entered_ = dropping_ = false;
        return;
    }
    // Keeps "enter" to one per drag, should more than one data reply arrive.
    if (!entered_) {
        entered_ = true;
        emit_drag(window_events::kDragEnter, "enter", paths);
    }
}

void MainWindow::on_drag_leave() {
    // The toolkit sends "leave" right before "drop" too; wait a turn to tell the two apart.
    leave_pending_ = true;
    // An idle callback runs on a later turn of the main loop. If a drop follows the leave,
    // on_drag_drop() has by then cleared leave_pending_ and set dropping_.
    g_idle_add(
        +[](gpointer self) -> gboolean {
            static_cast<MainWindow*>(self)->on_drag_leave_settled();
            return G_SOURCE_REMOVE;
        },
        this);
}

void MainWindow::on_drag_leave_settled() {
    // While a drop waits for its data, the flags must stay as they are, or that data would be
    // passed to WebKit instead of the page's drop event.
    if (!leave_pending_ || dropping_)
        return;
    leave_pending_ = false;
    // A drag that left before its paths arrived never sent "enter", so it sends no "leave" either.
    if (entered_)
        emit_drag(window_events::kDragLeave, "leave", {});
    dragging_ = entered_ = false;
}

void MainWindow::emit_drag(std::string_view event, std::string_view type,
                           const std::vector<std::string>& paths) {
    if (bridge_ == nullptr)
        return;
    // Uses the last pointer position stored by motion or drop, since the data and leave callbacks
    // are not given one.
    bridge_->emit(event, utils::dump_json(drag_drop_payload(type, paths, drag_x_, drag_y_)));
}

void MainWindow::deliver(std::string batch_json) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // The batch travels as a named argument, not as part of the script text, so its quotes and
    // line breaks need no escaping.
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch_json.c_str()));
    const std::string body = "if (window.__TARNWICK_IPC__) window.__TARNWICK_IPC__.deliver(batch);";
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            GError* err = nullptr;
            // The finish call hands over ownership of the value or the error, so each is released
            // when present.
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &err);
            if (v != nullptr)
                g_object_unref(v);
            // A page that is gone or still loading simply misses the batch.
            if (err != nullptr)
                g_error_free(err);
        },
        nullptr);
}

Result<void> MainWindow::minimize() {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
}

Result<void> MainWindow::maximize() {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
}

Result<void> MainWindow::unmaximize() {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
}

// Asks GTK for the present state, so toggle_maximize() does not depend on the saved geometry
// flags.
bool MainWindow::is_maximized() {
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}

Result<void> MainWindow::toggle_maximize() {
    return is_maximized() ? unmaximize() : maximize();
}

// Goes through the same delete-event as a close from the desktop, so it ends in hiding the window.
Result<void> MainWindow::request_close() {
    gtk_window_close(GTK_WINDOW(window_));
    return {};
}

std::string MainWindow::theme() {
    return theme_from_settings();
}

// The move needs the button, root position and time of a real press. The stored press is used up,
// so a second call fails until the user presses again.
Result<void> MainWindow::start_dragging() {
    if (!press_)
        return fail("no pointer press to move the window from");
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                               static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root),
                               press_->time);
    press_.reset();
    return {};
}

Result<void> MainWindow::show() {
    gtk_widget_show(window_);
    return {};
}

Result<void> MainWindow::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
}

// Presenting raises the window and asks for focus; GTK also shows it first if it was hidden.
Result<void> MainWindow::focus() {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

}  // namespace tarnwick::shell::gtk
