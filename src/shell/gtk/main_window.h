#pragma once

// The main window: a GtkApplicationWindow without a native title bar (the page draws its own,
// with window buttons) that keeps the toolkit's resize edges and shadow, holding the web view.
// It is the bridge's window, page and drop target: it turns the page's messages into bridge
// calls, hands the bridge's batches to the page, sends window events, and hides instead of
// closing.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/app_start.h"
#include "shell/bridge.h"
#include "shell/window_state.h"

namespace tarnwick::shell::gtk {

struct MainWindowOptions {
    GtkApplication* app = nullptr;
    WebKitWebContext* context = nullptr;
    bool automation = false;
    std::filesystem::path state_file;  // empty: geometry is not kept
    GdkPixbuf* icon = nullptr;
    // The loopback media server's base address for the page; empty: media uses "asset:".
    std::string media_base;
    // No accelerated compositing (shell/paint_mode.h).
    bool composite_on_cpu = false;
};

class MainWindow final : public WindowOps, public PageSink, public main::MainWindowControl {
  public:
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 800;
    static constexpr int kMinWidth = 1024;
    static constexpr int kMinHeight = 768;

    explicit MainWindow(const MainWindowOptions& options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Connects the bridge and loads the entry page. `scope` receives dropped files.
    void attach(Bridge* bridge, AssetScope* scope);

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    WebKitWebView* view() const { return view_; }

    // Writes the geometry now (at quit).
    void save_state();

    // WindowOps
    Result<void> minimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    bool is_maximized() override;
    Result<void> toggle_maximize() override;
    Result<void> request_close() override;
    std::string theme() override;
    Result<void> start_dragging() override;

    // PageSink
    void deliver(std::string batch_json) override;

    // MainWindowControl
    Result<void> show() override;
    Result<void> unminimize() override;
    Result<void> focus() override;

    // Toolkit callbacks (public so that plain C callbacks can reach them).
    void on_message(const char* text);
    void on_committed();
    bool on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void on_configure(int width, int height, int x, int y);
    void on_window_state(GdkWindowState state);
    void on_button_press(GdkEventButton* event);
    void on_theme_setting();
    bool on_drag_motion(GdkDragContext* ctx, int x, int y, guint time);
    bool on_drag_drop(GdkDragContext* ctx, int x, int y, guint time);
    void on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time);
    void on_drag_leave();
    void on_drag_leave_settled();

  private:
    void schedule_state_save();
    void emit_drag(std::string_view event, std::string_view type,
                   const std::vector<std::string>& paths);

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    Bridge* bridge_ = nullptr;
    AssetScope* scope_ = nullptr;
    std::filesystem::path state_file_;
    WindowGeometry geometry_;
    guint save_source_ = 0;
    int last_width_ = 0;
    int last_height_ = 0;
    std::string last_theme_;
    GdkWindowState window_state_ = GdkWindowState(0);

    // The last press on the page, for moving the window from a drag region.
    struct Press {
        guint button;
        double x_root;
        double y_root;
        guint32 time;
    };
    std::optional<Press> press_;

    // File drags: the paths arrive after the pointer enters, so "enter" is sent once they do.
    bool dragging_ = false;
    bool entered_ = false;
    bool dropping_ = false;
    bool leave_pending_ = false;
    double drag_x_ = 0;
    double drag_y_ = 0;
};

}  // namespace tarnwick::shell::gtk
