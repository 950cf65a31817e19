// The desktop app's entry. Until the window lands it runs the back end's start-up (logging,
// start-up task) and then waits for SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>

#include "main/app_context.h"

int main() {
    using namespace tarnwick;

    // Block the stop signals before any thread starts, so every thread inherits the mask and the
    // signal is taken by sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    main::NullEventSink events;
    main::RuntimeOptions options;
    options.events = &events;
    options.console = main::ConsoleStream::Stdout;
    main::AppRuntime runtime(options);
    if (auto started = runtime.start(); !started) {
        std::fprintf(stderr, "%s\n", started.error().text().c_str());
        return 1;
    }

    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
