#include "shell/gtk/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_config.h"
#include "core/app_paths.h"
#include "logger/log.h"
#include "logger/logger.h"
#include "main/app_context.h"
#include "main/app_menu.h"
#include "main/app_start.h"
#include "main/data_folder_check.h"
#include "main/path_repair.h"
#include "main/task_system.h"
#include "platform/service_origins.h"
#include "shell/access_list.h"
#include "shell/bridge.h"
#include "shell/content_policy.h"
#include "shell/gtk/embedded_table.h"
#include "shell/gtk/gtk_services.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/schemes.h"
#include "shell/media_server.h"
#include "shell/paint_mode.h"
#include "shell/start_timeline.h"
#include "shell/webview_folders.h"
#include "shell/window_state.h"

namespace tarnwick::shell::gtk {

namespace {

constexpr std::string_view kTarget = logger::targets::kApp;

// Where back-end events and "log:message" records go. The log pipeline keeps this sink for
// the rest of the process, so it outlives the bridge and is detached from it at shutdown.
class WindowEventSink final : public core::EventSink {
  public:
    void attach(Bridge* bridge) {
        std::lock_guard lock(mu_);
        bridge_ = bridge;
    }
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mu_);
        if (bridge_ != nullptr)
            bridge_->emit(event, std::move(payload_json));
    }

  private:
    std::mutex mu_;
    Bridge* bridge_ = nullptr;
};

WindowEventSink& window_event_sink() {
    static auto* sink = new WindowEventSink();  // never destroyed: see above
    return *sink;
}

// Everything the running app holds, created in "startup" and torn down in "shutdown".
struct App {
    GtkApplication* gtk = nullptr;
    bool automation = false;
    bool set_up = false;
    bool restart = false;
    bool cpu_painting = false;
    int exit_status = 0;

    std::unique_ptr<AssetScope> scope;
    std::unique_ptr<MediaServer> media;
    SchemeConfig schemes;
    GtkMainLoop loop;
    WebKitWebContext* context = nullptr;
    GdkPixbuf* icon = nullptr;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<GtkDialogs> dialogs;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<main::AppRuntime> runtime;
};

App* g_app = nullptr;

GdkPixbuf* load_window_icon() {
    const auto* asset = find_embedded_asset(embedded_assets(), "/icon-32x32.png");
    if (asset == nullptr || asset->path != "/icon-32x32.png")
        return nullptr;
    std::string bytes = decompress_asset(*asset);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr)
            g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

void run_editing_command(const char* command) {
    if (g_app != nullptr && g_app->window)
        webkit_web_view_execute_editing_command(g_app->window->view(), command);
}

void show_about() {
    if (g_app == nullptr || !g_app->window)
        return;
    const auto about = main::build_macos_menu().about;
    GtkWidget* dialog = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), about.name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), about.version.c_str());
    if (g_app->icon != nullptr)
        gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(dialog), g_app->icon);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), g_app->window->window());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

void on_menu_action(GSimpleAction* action, GVariant*, gpointer) {
    if (g_app == nullptr)
        return;
    const std::string name = g_action_get_name(G_ACTION(action));
    MainWindow* w = g_app->window.get();
    if (name == "about") {
        show_about();
    } else if (name == "quit") {
        g_application_quit(G_APPLICATION(g_app->gtk));
    } else if (w == nullptr) {
        return;
    } else if (name == "close-window") {
        (void)w->request_close();
    } else if (name == "minimize") {
        (void)w->minimize();
    } else if (name == "maximize") {
        (void)w->toggle_maximize();
    } else if (name == "full-screen") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window()));
        const bool full =
            gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        full ? gtk_window_unfullscreen(w->window()) : gtk_window_fullscreen(w->window());
    } else if (name == "undo") {
        run_editing_command(WEBKIT_EDITING_COMMAND_UNDO);
    } else if (name == "redo") {
        run_editing_command(WEBKIT_EDITING_COMMAND_REDO);
    } else if (name == "cut") {
        run_editing_command(WEBKIT_EDITING_COMMAND_CUT);
    } else if (name == "copy") {
        run_editing_command(WEBKIT_EDITING_COMMAND_COPY);
    } else if (name == "paste") {
        run_editing_command(WEBKIT_EDITING_COMMAND_PASTE);
    } else if (name == "select-all") {
        run_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    }
}

// The menu model and its actions. The bar itself is not shown (the page draws the window's
// chrome); its items work through their accelerators. The editing items leave their keys to
// the web view, which handles them in text fields itself, so the page still sees those keys.
void install_menu(GtkApplication* app) {
    const auto menu = main::build_macos_menu();
    GMenu* bar = g_menu_new();
    for (const auto& sub : menu.submenus) {
        GMenu* section = g_menu_new();
        GMenu* submenu = g_menu_new();
        for (const auto& item : sub.items) {
            if (item.separator) {
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            const std::string action = main::menu_action_name(item.action);
            if (g_action_map_lookup_action(G_ACTION_MAP(app), action.c_str()) == nullptr) {
                GSimpleAction* a = g_simple_action_new(action.c_str(), nullptr);
                g_simple_action_set_enabled(a, item.available);
                g_signal_connect(a, "activate", G_CALLBACK(on_menu_action), nullptr);
                g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
                g_object_unref(a);
            }
            const std::string detailed = "app." + action;
            GMenuItem* mi = g_menu_item_new(item.label.c_str(), detailed.c_str());
            const bool edit =
                item.action == main::MenuAction::Undo || item.action == main::MenuAction::Redo ||
                item.action == main::MenuAction::Cut || item.action == main::MenuAction::Copy ||
                item.action == main::MenuAction::Paste ||
                item.action == main::MenuAction::SelectAll;
            if (!item.accelerator.empty()) {
                g_menu_item_set_attribute(mi, "accel", "s", item.accelerator.c_str());
                if (!edit) {
                    const char* accels[] = {item.accelerator.c_str(), nullptr};
                    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
                }
            }
            g_menu_append_item(section, mi);
            g_object_unref(mi);
        }
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        g_menu_append_submenu(bar, sub.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    gtk_application_set_menubar(app, G_MENU_MODEL(bar));
    g_object_unref(bar);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config::kAppName);
    webkit_application_info_set_version(info, 0, 8, 10);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver's browsing context is the main window's view.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                         return g_app != nullptr && g_app->window ? g_app->window->view() : nullptr;
                     }),
                     nullptr);
}

void on_startup(GApplication* gapp, gpointer) {
    App& app = *g_app;
    mark_start_phase("toolkit-ready");
    // The shell's services, in the order the back end relies on: assets and local files, the
    // opener, window geometry, then the menu, the window and its close hook, the bridge.
    app.scope = AssetScope::for_this_machine();
    // The page's audio and video play from the loopback server (the web view's media player
    // cannot read our schemes); its address goes into the policy and the page's start script.
    app.media = std::make_unique<MediaServer>(*app.scope);
    auto media_base = app.media->base();
    if (!media_base) {
        logger::warn(kTarget, "[Media] Media will load through the asset scheme",
                     {{"error", media_base.error().text()}});
    }
    app.schemes.assets = &embedded_assets();
    std::vector<std::string> hashes(app.schemes.assets->script_hashes.begin(),
                                    app.schemes.assets->script_hashes.end());
    hashes.insert(hashes.end(), app.schemes.assets->index_inline_hashes.begin(),
                  app.schemes.assets->index_inline_hashes.end());
    app.schemes.policy = policy_with_script_hashes(
        production_policy(platform::service_origins().update, app.media->origin()), hashes);
    app.schemes.scope = app.scope.get();
    core::install_opener(std::make_shared<GioOpener>());

    // The page's storage and caches are the user's alone, like the data folder.
    const char* program_name = g_get_prgname();
    const WebviewFolders folders = webview_folders(
        g_get_user_data_dir(), g_get_user_cache_dir(),
        program_name != nullptr && *program_name != '\0' ? program_name : "tarnwick");
    if (auto narrowed = make_webview_folders_private(folders); !narrowed) {
        logger::warn(kTarget, "[App] Could not make the web view's folders private",
                     {{"error", narrowed.error().text()}});
    }
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                        "base-cache-directory", folders.cache.c_str(), nullptr);
    app.context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    register_schemes(app.context, &app.schemes);
    if (app.automation) {
        webkit_web_context_set_automation_allowed(app.context, TRUE);
        g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started),
                         nullptr);
    }

    install_menu(GTK_APPLICATION(gapp));

    MainWindowOptions options;
    options.app = GTK_APPLICATION(gapp);
    options.context = app.context;
    options.automation = app.automation;
    if (auto dir = core::resolve_app_data_dir())
        options.state_file = *dir / kWindowStateFile;
    app.icon = load_window_icon();
    options.icon = app.icon;
    options.media_base = media_base.value_or("");
    // Under the driver, compositing stays on GL: the driver's screenshots of a page composited
    // on the CPU never come.
    options.composite_on_cpu = !app.automation && composite_on_cpu(app.cpu_painting);
    app.window = std::make_unique<MainWindow>(options);
    mark_start_phase("window-built");
    app.dialogs = std::make_unique<GtkDialogs>(app.window->window());

    BridgeHooks hooks;
    hooks.loop = &app.loop;
    hooks.page = app.window.get();
    hooks.window = app.window.get();
    hooks.dialog = app.dialogs.get();
    hooks.scope = app.scope.get();
    hooks.app_version = config::kAppVersion;
    hooks.restart = [] {
        g_app->restart = true;
        g_application_quit(G_APPLICATION(g_app->gtk));
    };
    app.bridge =
        std::make_unique<Bridge>(application_access_list(), std::string(kMainWindowLabel), hooks);

    window_event_sink().attach(app.bridge.get());
    main::RuntimeOptions runtime;
    runtime.events = &window_event_sink();
    runtime.channels = app.bridge->channel_opener();
    runtime.console = main::ConsoleStream::Stdout;
    main::wire_task_system(runtime, [] { mark_start_phase("startup-task-done"); });
    app.runtime = std::make_unique<main::AppRuntime>(std::move(runtime));
    main::add_task_system_busy_check(*app.runtime);
    app.bridge->set_invoker(
        [](std::string_view name, utils::JsonNode args, main::Responder respond) {
            return g_app->runtime->invoke(name, std::move(args), std::move(respond));
        });
    app.window->attach(app.bridge.get(), app.scope.get());
    // Fontconfig's folders join the scope once the page is on its way: the page can ask for
    // nothing before this returns to the main loop, which serves its requests.
    app.scope->allow_fontconfig_dirs();
    mark_start_phase("font-folders-scoped");
}

// A window of its own, before the main one is shown: the folder and the system's cause, under
// a heading in the system's language.
void show_start_failure(const std::string& cause) {
    const std::string heading = main::start_failure_heading(main::system_message_locale());
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", cause.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), config::kAppName);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

void on_activate(GApplication* gapp, gpointer) {
    App& app = *g_app;
    if (!app.window)
        return;
    if (!app.set_up) {
        app.set_up = true;
        mark_start_phase("setup-hook");
        if (auto r = main::setup_hook(*app.runtime); !r) {
            std::fprintf(stderr, "Tarnwick could not start: %s\n", r.error().text().c_str());
            // Started from a menu, nobody reads standard error: the cause is shown too.
            show_start_failure(r.error().text());
            app.exit_status = 1;
            g_application_quit(gapp);
            return;
        }
        if (app.cpu_painting)
            logger::info(kTarget, "[App:Window] The page is painted on the CPU (no GPU device)");
    }
    // A second launch comes here too: it raises the running window.
    main::raise_main_window(*app.window);
    mark_start_phase("window-raised");
}

void on_shutdown(GApplication*, gpointer) {
    App& app = *g_app;
    if (app.window)
        app.window->save_state();
    // Running subtasks stop (programs killed, temporary files removed) within a bounded wait;
    // their rows stay for the next start's recovery.
    main::stop_task_system_for_quit();
    // Invocations still running answer into a bridge that no longer delivers; the runtime waits
    // for them before the bridge goes.
    app.runtime.reset();
    window_event_sink().attach(nullptr);
    app.bridge.reset();
    if (app.media)
        app.media->stop();
    core::install_opener(nullptr);
    if (app.window)
        gtk_widget_destroy(GTK_WIDGET(app.window->window()));
    app.window.reset();
    app.dialogs.reset();
    if (app.icon != nullptr)
        g_object_unref(app.icon);
    app.icon = nullptr;
    if (app.context != nullptr)
        g_object_unref(app.context);
    app.context = nullptr;
}

}  // namespace

int run(int argc, char** argv) {
    mark_start_phase("main");
    main::initialize_macos_path();

    App app;
    g_app = &app;
    // Before the toolkit starts: the web view's processes read it when they are spawned.
    app.cpu_painting = choose_paint_mode();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) {
            app.automation = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    app.gtk = gtk_application_new(config::kBundleIdentifier, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app.gtk, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(app.gtk, "shutdown", G_CALLBACK(on_shutdown), nullptr);
    // SIGINT and SIGTERM quit in order: the geometry is saved and running invocations answer.
    for (int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            sig,
            +[](gpointer gapp) -> gboolean {
                g_application_quit(G_APPLICATION(gapp));
                return G_SOURCE_CONTINUE;
            },
            app.gtk);
    }
    // Only the program name goes to the toolkit; a second launch passes nothing on.
    rest.resize(1);
    rest.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(app.gtk), 1, rest.data());
    g_object_unref(app.gtk);
    g_app = nullptr;
    if (status == 0)
        status = app.exit_status;

    if (app.restart) {
        logger::flush_log(std::chrono::milliseconds(500));
        // After an update the running image is the old program; start the installed one.
        const std::string program = main::program_for_restart().string();
        execv(program.c_str(), argv);
        std::perror("Tarnwick could not restart");
        return 1;
    }
    return status;
}

}  // namespace tarnwick::shell::gtk
