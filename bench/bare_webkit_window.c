// A bare WebKitGTK window of the program's default size showing a one-line page: what the
// cold-start benchmark holds the program's start against. Under the benchmark it reports the
// same phases as the program (shell/start_timeline.h): main, the window mapped, the page
// committed and loaded, and the page's script and paints.

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include "shell/start_timeline_script.h"

static const char* timeline_file = NULL;

static long long now_us(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// One line per phase: each callback below marks its phase once.
static void mark_at(const char* phase, long long monotonic_us) {
    if (timeline_file == NULL)
        return;
    FILE* out = fopen(timeline_file, "a");
    if (out == NULL)
        return;
    fprintf(out, "%s %lld\n", phase, monotonic_us);
    fclose(out);
}

static void mark(const char* phase) {
    mark_at(phase, now_us(CLOCK_MONOTONIC));
}

static gboolean on_map(GtkWidget* w, GdkEvent* e, gpointer data) {
    (void)w, (void)e, (void)data;
    static gboolean seen = FALSE;
    if (!seen)
        mark("window-mapped");
    seen = TRUE;
    return FALSE;
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view, (void)data;
    if (event == WEBKIT_LOAD_COMMITTED)
        mark("page-committed");
    if (event == WEBKIT_LOAD_FINISHED)
        mark("page-loaded");
}

// "<name> <epoch milliseconds>" from the observer script.
static void on_page_report(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                           gpointer data) {
    (void)content, (void)data;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    char* space = strrchr(text, ' ');
    if (space != NULL && space != text) {
        *space = '\0';
        const double epoch_ms = g_ascii_strtod(space + 1, NULL);
        const long long ago_us = now_us(CLOCK_REALTIME) - (long long)(epoch_ms * 1000.0);
        char phase[256];
        snprintf(phase, sizeof phase, "page:%s", text);
        mark_at(phase, now_us(CLOCK_MONOTONIC) - ago_us);
    }
    g_free(text);
}

int main(int argc, char** argv) {
    timeline_file = getenv(TARNWICK_START_TIMELINE_VARIABLE);
    mark("main");
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (timeline_file != NULL) {
        WebKitUserScript* script = webkit_user_script_new(
            TARNWICK_START_TIMELINE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler(content,
                                                                    TARNWICK_START_TIMELINE_HANDLER);
        g_signal_connect(content, "script-message-received::" TARNWICK_START_TIMELINE_HANDLER,
                         G_CALLBACK(on_page_report), NULL);
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Its one script is the mark a page's own start makes.
    mark("page-requested");
    webkit_web_view_load_html(
        WEBKIT_WEB_VIEW(view),
        "<p>A one-line page.</p><script>performance.mark('tarnwick:page-script')</script>", NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
