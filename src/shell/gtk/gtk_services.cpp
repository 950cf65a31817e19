/*
 * Connects the shell to GLib and GTK: work posted to the main loop, native file dialogs, and
 * opening or revealing files and URLs. Posted work and dialog callbacks move to the heap and are
 * freed by GLib's destroy notify or the response handler, because both outlive the call that made
 * them. The opener's methods end in launch_uri or a D-Bus call, and an empty optional means
 * success.
 */
#include "shell/gtk/gtk_services.h"

#include <memory>

namespace tarnwick::shell::gtk {

namespace {

struct Posted {
    std::function<void()> work;
};

gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
    try {
        p->work();
    } catch (...) {
        // Main-loop work must never unwind into GLib.
    }
    // Removing the source makes the work run once; GLib then calls free_posted, which deletes it.
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

// Takes ownership of err, which may be null. It is freed last because the message and code are
// read from it first.
core::OpenerError from_gerror(GError* err) {
    core::OpenerError e{false, err != nullptr ? err->message : "unknown failure"};
    if (err != nullptr && err->domain == G_IO_ERROR && err->code == G_IO_ERROR_NOT_FOUND) {
        e.not_found = true;
    }
    if (err != nullptr)
        g_error_free(err);
    return e;
}

std::optional<core::OpenerError> launch_uri(const char* uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &err))
        return std::nullopt;
    return from_gerror(err);
}

}  // namespace

void GtkMainLoop::post(std::function<void()> work) {
    // The default priority puts the work level with ordinary events instead of behind them, where
    // idle sources normally wait. The Posted belongs to the source, so it is deleted when the
    // source goes, whether it ran or not.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(work)}, free_posted);
}

void GtkDialogs::open(const OpenDialogOptions& options,
                      std::function<void(Result<std::vector<std::filesystem::path>>)> done) {
    const auto action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : nullptr, parent_, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // "*" gets its own pattern because "*.*" would miss names without a dot.
            if (ext == "*") {
                gtk_file_filter_add_pattern(filter, "*");
                continue;
            }
            // Patterns are case-sensitive; "mp4" should also find "clip.MP4".
            std::string pattern = "*.";
            // Each ASCII letter becomes a two-case set and other characters stay as they are:
            // "mp4" gives "*.[mM][pP]4".
            for (char c : ext) {
                if (g_ascii_isalpha(c)) {
                    pattern += '[';
                    pattern += g_ascii_tolower(c);
                    pattern += g_ascii_toupper(c);
                    pattern += ']';
                } else {
                    pattern += c;
                }
            }
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (options.default_path) {
        const std::filesystem::path p = *options.default_path;
        // With an error code, is_directory returns false for a missing or unreadable path instead
        // of throwing, so the parent folder gets its turn.
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            if (!options.directory)
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    // The dialog is only shown here and answers later from the main loop, so the callback needs a
    // heap copy that lasts until the response.
    auto* pending =
        new std::function<void(Result<std::vector<std::filesystem::path>>)>(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            // Takes the callback back from the signal data, so it is deleted when this handler
            // returns.
            std::unique_ptr<std::function<void(Result<std::vector<std::filesystem::path>>)>> cb(
                static_cast<std::function<void(Result<std::vector<std::filesystem::path>>)>*>(
                    data));
            std::vector<std::filesystem::path> picked;
            // Any other response, such as cancel, leaves picked empty: the caller gets an empty
            // list, not an error.
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                for (GSList* it = files; it != nullptr; it = it->next) {
                    // g_file_get_path gives null for a file without a local path; such a file is
                    // left out.
                    if (char* path = g_file_get_path(G_FILE(it->data))) {
                        picked.emplace_back(path);
                        g_free(path);
                    }
                }
                g_slist_free_full(files, g_object_unref);
            }
            (*cb)(std::move(picked));
            // Drops the reference that gtk_file_chooser_native_new returned; until now it kept the
            // dialog alive.
            g_object_unref(d);
        }),
        pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<core::OpenerError> GioOpener::open_url(const std::string& url) {
    return launch_uri(url.c_str());
}

std::optional<core::OpenerError> GioOpener::open_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    auto result = launch_uri(uri);
    g_free(uri);
    g_object_unref(file);
    return result;
}

// Asks the desktop's file manager over D-Bus to show the item, and falls back to opening its
// folder: for "/a/b.txt" that is "/a". Both bus calls are synchronous, so the caller waits, up to
// 5000 ms for the reply alone.
std::optional<core::OpenerError> GioOpener::reveal_path(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);

    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    bool shown = false;
    if (bus != nullptr) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        // The builder copies the string, so uri stays ours to free below.
        g_variant_builder_add(&uris, "s", uri);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // A null reply covers a missing service, an error and a timeout alike. No error is
        // collected, since each of them leads to the same fallback.
        if (reply != nullptr) {
            shown = true;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    } else if (err != nullptr) {
        g_error_free(err);
    }
    g_free(uri);
    if (shown)
        return std::nullopt;
    // No file manager service: open the folder that holds the item.
    return open_path(path.parent_path());
}

}  // namespace tarnwick::shell::gtk
