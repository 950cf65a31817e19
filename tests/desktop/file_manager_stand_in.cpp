/*
 * Speaks enough of the D-Bus wire format over a plain Unix socket to own one bus name and answer
 * method calls. The constructor finds the bus address and connects, then starts one thread running
 * serve(). That thread logs in, sends Hello and RequestName, then cuts the byte stream into whole
 * messages, which parse() and string_array() decode and message() answers. The owner and the
 * thread share stop_ and owned_ as atomics, and shown_ under mu_.
 */
#include "file_manager_stand_in.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "support/time_scale.h"

namespace tarnwick::testing::desktop {

namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.freedesktop.FileManager1";

// Little-endian message writer; alignment counts from the start of the message.
class Writer {
  public:
    // Padding is relative to this Writer's own first byte, so a body built in a separate Writer
    // stays correctly aligned only because message() places it at an 8-aligned offset.
    void pad(std::size_t n) {
        while (bytes_.size() % n != 0)
            bytes_.push_back('\0');
    }
    void byte(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        pad(4);
        for (int i = 0; i < 4; ++i)
            bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    // Overwrites four bytes that are already there, without padding or growing the buffer, so at +
    // 4 must not exceed size().
    void put_u32_at(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    // The length leaves out the closing zero byte: "Hello" is stored as 5, the five letters and a
    // zero, 10 bytes after any padding.
    void str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes_ += s;
        bytes_.push_back('\0');
    }
    // The length is a single byte, so a signature needs no alignment but must stay below 256
    // characters.
    void sig(const std::string& s) {
        byte(static_cast<std::uint8_t>(s.size()));
        bytes_ += s;
        bytes_.push_back('\0');
    }
    std::size_t size() const { return bytes_.size(); }
    std::string& bytes() { return bytes_; }

  private:
    std::string bytes_;
};

// One header field. Type 'u' takes its value from number; the other types take it from text.
struct Field {
    std::uint8_t code;
    char type;  // 's', 'o', 'g' or 'u'
    std::string text;
    std::uint32_t number = 0;
};

std::string message(std::uint8_t type, std::uint32_t serial, const std::vector<Field>& fields,
                    const std::string& body) {
    Writer w;
    w.byte('l');
    w.byte(type);
    w.byte(0);
    w.byte(1);
    w.u32(static_cast<std::uint32_t>(body.size()));
    w.u32(serial);
    // Four single bytes and two 32-bit numbers come before this, so the placeholder sits at offset
    // 12 and the fields start at 16.
    w.u32(0);  // length of the field array, set below
    const std::size_t start = w.size();
    for (const auto& f : fields) {
        w.pad(8);
        w.byte(f.code);
        w.sig(std::string(1, f.type));
        if (f.type == 'u')
            w.u32(f.number);
        else if (f.type == 'g')
            w.sig(f.text);
        else
            w.str(f.text);
    }
    // Must run before the final padding: the length includes the gaps between fields but not the
    // gap between the last field and the body.
    w.put_u32_at(12, static_cast<std::uint32_t>(w.size() - start));
    w.pad(8);
    w.bytes() += body;
    return w.bytes();
}

// The body must already be encoded to match the signature. An empty signature leaves its field
// out, as for Hello, which has no arguments.
std::string call(std::uint32_t serial, const std::string& member, const std::string& signature,
                 const std::string& body) {
    std::vector<Field> fields = {{1, 'o', "/org/freedesktop/DBus"},
                                 {2, 's', "org.freedesktop.DBus"},
                                 {3, 's', member},
                                 {6, 's', "org.freedesktop.DBus"}};
    if (!signature.empty())
        fields.push_back({8, 'g', signature});
    return message(1, serial, fields, body);
}

bool write_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test process.
        auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
// higher bits. The bytes 04 01 00 00 give 260.
std::uint32_t read_u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

struct Incoming {
    std::uint8_t type = 0;
    std::uint32_t serial = 0;
    std::string member;
    std::string sender;
    std::string body;
};

// Reads the header fields the stand-in needs; the rest is skipped by its variant type.
Incoming parse(const std::string& m, std::size_t fields_end) {
    Incoming in;
    in.type = static_cast<std::uint8_t>(m[1]);
    in.serial = read_u32(m, 8);
    std::size_t at = 16;
    while (at < fields_end) {
        // Each field starts on a multiple of 8, so one that ended at 45 is followed by one at 48.
        at = (at + 7) & ~std::size_t{7};
        if (at >= fields_end)
            break;
        const auto code = static_cast<std::uint8_t>(m[at]);
        const auto sig_len = static_cast<unsigned char>(m[at + 1]);
        const char type = m[at + 2];
        // Steps over the code, the signature's length, its text and its zero byte. For a
        // one-letter signature that is 4 bytes.
        at += 2 + sig_len + 1;
        if (type == 's' || type == 'o') {
            at = (at + 3) & ~std::size_t{3};
            const auto len = read_u32(m, at);
            const std::string text = m.substr(at + 4, len);
            at += 4 + len + 1;
            if (code == 3)
                in.member = text;
            else if (code == 7)
                in.sender = text;
        } else if (type == 'g') {
            const auto len = static_cast<unsigned char>(m[at]);
            at += 1 + len + 1;
        } else if (type == 'u') {
            at = ((at + 3) & ~std::size_t{3}) + 4;
        } else {
            // The size of a value of another type is not known here, so the next field cannot be
            // located; the fields read so far are kept.
            break;
        }
    }
    return in;
}

// The strings of an "as" at the start of a body that begins at an 8-aligned offset.
std::vector<std::string> string_array(const std::string& body) {
    std::vector<std::string> out;
    if (body.size() < 4)
        return out;
    // The array length counts bytes, not strings, so the loop stops before any argument that
    // follows the array.
    const auto len = read_u32(body, 0);
    std::size_t at = 4;
    while (at < 4 + len && at + 4 <= body.size()) {
        // A 9-character string at offset 4 ends at 18, so the next length is read at 20.
        at = (at + 3) & ~std::size_t{3};
        const auto n = read_u32(body, at);
        out.push_back(body.substr(at + 4, n));
        at += 4 + n + 1;
    }
    return out;
}

std::optional<sockaddr_un> bus_address(std::string& why) {
    const char* env = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env == nullptr) {
        why = "no session bus";
        return std::nullopt;
    }
    std::string address = env;
    // The variable may list several addresses separated by semicolons; only the first is tried.
    address = address.substr(0, address.find(';'));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    auto value = [&](const std::string& key) -> std::optional<std::string> {
        auto at = address.find(key + "=");
        if (at == std::string::npos)
            return std::nullopt;
        at += key.size() + 1;
        // With no further comma, find() gives npos and the count is still larger than the
        // remainder, so substr() runs to the end.
        return address.substr(at, address.find(',', at) - at);
    };
    if (auto path = value("path")) {
        std::strncpy(sa.sun_path, path->c_str(), sizeof(sa.sun_path) - 1);
    } else if (auto abstract = value("abstract")) {
        // An abstract name is marked by a leading zero byte. The zeroed struct provides it, and
        // the constructor uses it to tell the two kinds apart.
        std::strncpy(sa.sun_path + 1, abstract->c_str(), sizeof(sa.sun_path) - 2);
    } else {
        why = "unsupported bus address " + address;
        return std::nullopt;
    }
    return sa;
}

}  // namespace

FileManagerStandIn::FileManagerStandIn() {
    auto sa = bus_address(problem_);
    if (!sa)
        return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // In an abstract address each counted byte is part of the name, so the length must stop at its
    // last character: "abc" counts 1 + 3 bytes after the family, while the path "/tmp/bus" counts
    // 8 + 1.
    socklen_t len =
        sizeof(sa_family_t) + (sa->sun_path[0] == '\0' ? 1 + std::strlen(sa->sun_path + 1)
                                                       : std::strlen(sa->sun_path) + 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&*sa), len) != 0) {
        problem_ = "cannot connect to the session bus";
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

FileManagerStandIn::~FileManagerStandIn() {
    // The order matters: the flag lets serve() leave its polling loop, and the descriptor is
    // closed only after the join, when the thread can no longer use it.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<std::string> FileManagerStandIn::shown() const {
    std::lock_guard lock(mu_);
    return shown_;
}

void FileManagerStandIn::serve() {
    const auto end = std::chrono::steady_clock::now() + scaled(400s);
    std::string in;
    // Returns true only after adding at least one byte to in. False means stop, deadline or a lost
    // connection, and callers then end the thread.
    auto more = [&]() -> bool {
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms timeout bounds how long a stop request goes unnoticed on a silent bus.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    };

    // EXTERNAL login expects the decimal user id with each character written as hex: 1000 becomes
    // 31303030.
    const std::string uid = std::to_string(getuid());
    std::string hex;
    for (char c : uid) {
        static const char* digits = "0123456789abcdef";
        hex += digits[(c >> 4) & 0xf];
        hex += digits[c & 0xf];
    }
    if (!write_all(fd_, std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n"))
        return;
    while (in.find("\r\n") == std::string::npos)
        if (!more())
            return;
    if (in.rfind("OK ", 0) != 0) {
        problem_ = "bus refused the login: " + in;
        return;
    }
    in.clear();

    std::uint32_t serial = 1;
    Writer name;
    name.str(kName);
    name.u32(4);  // do not queue
    const std::string hello = call(serial++, "Hello", "", "");
    const std::string request = call(serial++, "RequestName", "su", name.bytes());
    // Hello has to be the first message on a connection. RequestName can follow without waiting,
    // because the bus handles a connection's messages in order.
    if (!write_all(fd_, "BEGIN\r\n" + hello + request))
        return;

    while (true) {
        while (in.size() < 16)
            if (!more())
                return;
        // The fixed 16 bytes hold both lengths. With 109 bytes of fields, they end at 125, the
        // body starts at 128, and a 5-byte body makes a total of 133.
        const auto fields_len = read_u32(in, 12);
        const std::size_t fields_end = 16 + fields_len;
        const std::size_t body_at = (fields_end + 7) & ~std::size_t{7};
        const std::size_t total = body_at + read_u32(in, 4);
        while (in.size() < total)
            if (!more())
                return;
        const std::string m = in.substr(0, total);
        // Bytes beyond total belong to the next message and stay in the buffer.
        in.erase(0, total);
        Incoming msg = parse(m, fields_end);
        msg.body = m.substr(body_at);

        // The bus announces the unique name first, then the one asked for.
        if (msg.type == 4 && msg.member == "NameAcquired") {
            if (msg.body.size() >= 4 && msg.body.substr(4, read_u32(msg.body, 0)) == kName)
                owned_ = true;
            continue;
        }
        // Replies to Hello and RequestName are dropped here too, so a refused name shows only as
        // owned_ staying false.
        if (msg.type != 1)
            continue;
        if (msg.member == "ShowItems") {
            auto uris = string_array(msg.body);
            std::lock_guard lock(mu_);
            shown_.insert(shown_.end(), uris.begin(), uris.end());
        }
        // Every method call gets this empty reply, whatever its member. Field 5 names the serial
        // being answered and field 6 sends it back to the caller.
        std::vector<Field> reply = {{5, 'u', "", msg.serial}, {6, 's', msg.sender}};
        if (!write_all(fd_, message(2, serial++, reply, "")))
            return;
    }
}

}  // namespace tarnwick::testing::desktop
