// The media server's reading of raw HTTP from its socket: request heads, header fields,
// keep-alive with several requests in a row. Each input is sent over one loopback connection to
// a server started once; "TOKEN" and "PORT" in the input become this run's token and port, so
// that requests can get past the secret. The answer is read until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_input.h"
#include "shell/asset_scope.h"
#include "shell/media_server.h"

namespace fs = std::filesystem;
namespace shell = tarnwick::shell;

namespace {

struct Server {
    shell::AssetScope scope{{}, shell::PathVariables{}};
    shell::MediaServer server{scope};
    std::string token;
    std::string port;
    std::uint16_t port_number = 0;

    Server() {
        const fs::path dir = fs::temp_directory_path() / "tarnwick-fuzz-media";
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (fs::file_size(dir / "clip.mp4", ec) != 1000)
            std::ofstream(dir / "clip.mp4", std::ios::binary) << std::string(1000, 'x');
        scope.allow_directory(dir);
        auto base = server.base();  // http://127.0.0.1:<port>/<token>/
        if (!base)
            std::abort();
        const std::string_view b = *base;
        const auto colon = b.rfind(':');
        const auto slash = b.find('/', colon);
        port = std::string(b.substr(colon + 1, slash - colon - 1));
        token = std::string(b.substr(slash + 1, b.size() - slash - 2));
        port_number = static_cast<std::uint16_t>(std::stoi(port));
    }
};

std::string substitute(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server s;
    const std::string request =
        substitute(substitute(std::string(tarnwick::fuzz::as_text(data, size)), "TOKEN", s.token),
                   "PORT", s.port);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port_number);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0)
        std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Interrupted, the connection still completes; wait until it has.
        pollfd p{fd, POLLOUT, 0};
        if (errno != EINTR || ::poll(&p, 1, 5000) != 1)
            std::abort();
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the server may close early on a bad head
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // A server that neither answers nor closes is a hang. libFuzzer's timer interrupts the
        // wait now and then.
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1)
            std::abort();
        if (::recv(fd, sink, sizeof sink, 0) <= 0)
            break;
    }
    ::close(fd);
    return 0;
}
