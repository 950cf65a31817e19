// The desktop app's entry: the main window with the embedded interface over the back end.

#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
    return tarnwick::shell::gtk::run(argc, argv);
}
