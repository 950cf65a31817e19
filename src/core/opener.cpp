/*
 * Holds the process's opener in one shared slot guarded by a mutex. Callers receive their own
 * shared pointer and use it after the lock is released, so a slow desktop request does not block
 * an installation.
 */
#include "core/opener.h"

#include <mutex>

namespace tarnwick::core {

namespace {

class NoDesktopOpener final : public Opener {
  public:
    std::optional<OpenerError> open_url(const std::string&) override { return refuse(); }
    std::optional<OpenerError> open_path(const std::filesystem::path&) override { return refuse(); }
    std::optional<OpenerError> reveal_path(const std::filesystem::path&) override {
        return refuse();
    }

  private:
    static OpenerError refuse() { return OpenerError{false, "no desktop to open it on"}; }
};

std::mutex g_mu;
std::shared_ptr<Opener> g_opener;

}  // namespace

std::shared_ptr<Opener> current_opener() {
    std::lock_guard lock(g_mu);
    // Also reached after install_opener(nullptr), which merely empties the slot.
    if (!g_opener)
        g_opener = std::make_shared<NoDesktopOpener>();
    return g_opener;
}

void install_opener(std::shared_ptr<Opener> opener) {
    std::lock_guard lock(g_mu);
    g_opener = std::move(opener);
}

}  // namespace tarnwick::core
