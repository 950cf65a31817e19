#pragma once

// Where back-end events go: the main window in the app, standard output in the headless
// host, a recorder in tests. `payload_json` is the event's payload as JSON text.
// Implementations must be callable from any thread and must not throw.
//
// A port of the back end, below everything that emits: the shell and the hosts implement it.

#include <string>
#include <string_view>

namespace tarnwick::core {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace tarnwick::core
