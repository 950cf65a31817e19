#pragma once

// The GTK side of the shell's services: the main loop, the open dialog and the desktop opener.

#include <gtk/gtk.h>

#include "core/opener.h"
#include "shell/bridge.h"

namespace tarnwick::shell::gtk {

// Posts work to the default main context (always later, never inline).
class GtkMainLoop final : public MainLoop {
  public:
    void post(std::function<void()> work) override;
};

// The open dialog as a native file chooser (a portal where one runs).
class GtkDialogs final : public DialogOps {
  public:
    explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
    void open(const OpenDialogOptions& options,
              std::function<void(Result<std::vector<std::filesystem::path>>)> done) override;

  private:
    GtkWindow* parent_;
};

// Links and files through GIO's default handlers; revealing asks the file manager over D-Bus
// (org.freedesktop.FileManager1) and falls back to opening the containing folder.
class GioOpener final : public core::Opener {
  public:
    std::optional<core::OpenerError> open_url(const std::string& url) override;
    std::optional<core::OpenerError> open_path(const std::filesystem::path& path) override;
    std::optional<core::OpenerError> reveal_path(const std::filesystem::path& path) override;
};

}  // namespace tarnwick::shell::gtk
