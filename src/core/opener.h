#pragma once

// Handing links, files and folders to the desktop: the default browser or mail program, the
// default application for a file, and the file manager with an item selected. The GTK app
// installs its implementation at start; elsewhere (the headless host, tests) the default one
// refuses every request, and tests install a fake.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

// A failed request. `not_found` is set when the desktop reported that the target does not
// exist; every other failure is one kind.
struct OpenerError {
    bool not_found = false;
    std::string message;
};

class Opener {
  public:
    virtual ~Opener() = default;
    // Empty on success.
    virtual std::optional<OpenerError> open_url(const std::string& url) = 0;
    virtual std::optional<OpenerError> open_path(const std::filesystem::path& path) = 0;
    virtual std::optional<OpenerError> reveal_path(const std::filesystem::path& path) = 0;
};

// The process's opener. Callable from any thread; the returned object is kept alive for the
// caller even when another one is installed meanwhile.
std::shared_ptr<Opener> current_opener();
// Installs `opener`; nullptr puts the refusing default back.
void install_opener(std::shared_ptr<Opener> opener);

}  // namespace tarnwick::core
