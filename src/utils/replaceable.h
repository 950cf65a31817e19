#pragma once

// A process-wide function that another part (or a test) can replace, with a fallback that
// stands when nothing is installed. The current function is copied out under the lock and
// called outside it, so a call that runs for minutes never blocks a replacement.
//
//   Replaceable<Translator>& installed() { static Replaceable<Translator> r(unavailable); return r;
//   } return installed().get()(args...);

#include <mutex>
#include <utility>

namespace tarnwick::utils {

template <typename Fn>
class Replaceable {
  public:
    explicit Replaceable(Fn fallback) : fallback_(fallback), current_(std::move(fallback)) {}

    Fn get() const {
        std::lock_guard lock(mu_);
        return current_;
    }
    // An empty function puts the fallback back.
    void set(Fn fn) {
        std::lock_guard lock(mu_);
        current_ = fn ? std::move(fn) : fallback_;
    }

  private:
    mutable std::mutex mu_;
    const Fn fallback_;
    Fn current_;
};

}  // namespace tarnwick::utils
