#pragma once

// An event sink that keeps every event it is given, from any thread, for tests to inspect.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "utils/json_text.h"

namespace tarnwick::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;  // the JSON text as emitted, so key order can be checked

    utils::Json json() const { return utils::Json::parse(payload); }
};

class RecordingSink final : public core::EventSink {
  public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    // Only the events of one name, in order.
    std::vector<RecordedEvent> events(std::string_view name) const {
        std::lock_guard lock(mu_);
        std::vector<RecordedEvent> out;
        for (const RecordedEvent& e : events_)
            if (e.name == name)
                out.push_back(e);
        return out;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const RecordedEvent& e : events_)
            out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        events_.clear();
    }

  private:
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
};

}  // namespace tarnwick::testing
