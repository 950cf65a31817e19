/*
 * Picks the proxy for update requests from the environment and checks whether an address has the
 * shape of a proxy URL. resolve_updater_network_config takes the first usable variable and trims
 * it; the command turns that result into JSON that leaves the address out. Resolving does not
 * validate the address: that takes parse_proxy_url, and then is_supported_proxy_scheme, since a
 * well-formed URL may still carry a scheme such as ftp.
 */
#include "commands/updater/network_config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "utils/utf8.h"

namespace tarnwick::commands::updater {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead` (valid text assumed).
std::size_t sequence_length(unsigned char lead) {
    // 0xC2 >> 5 is 6, so two bytes; 0xE3 >> 4 is 0xE, so three. Everything else from 0x80 up
    // counts as four, which is why resolve_updater_network_config checks for valid UTF-8 before it
    // trims.
    if (lead < 0x80)
        return 1;
    if ((lead >> 5) == 0x6)
        return 2;
    if ((lead >> 4) == 0xE)
        return 3;
    return 4;
}

std::uint32_t decode_at(std::string_view text, std::size_t at, std::size_t len) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    // The lead byte gives its low bits and each later byte six more. C2 A0 becomes (2 << 6) | 0x20
    // = 0xA0, a no-break space; E3 80 80 becomes 3 << 12 = 0x3000.
    switch (len) {
        case 1:
            return byte(0);
        case 2:
            return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
        case 3:
            return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
        default:
            return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) |
                   ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
    }
}

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::string lower_scheme(std::string_view address) {
    std::string scheme(address.substr(0, address.find(':')));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    // Leading.
    while (!text.empty()) {
        // The cap keeps a sequence cut off by the end of the text from being read or removed past
        // that end.
        const std::size_t len =
            std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
        if (!is_white_space(decode_at(text, 0, len)))
            break;
        text.remove_prefix(len);
    }
    // Trailing: step back to the start of the last code point.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Continuation bytes look like 10xxxxxx. With E3 80 80 at the end this steps back two
        // bytes to E3, so the whole character is judged and removed at once.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(decode_at(text, start, text.size() - start)))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

ResolvedUpdaterNetworkConfig resolve_updater_network_config() {
    for (std::string_view name : kProxyVariables) {
        // getenv needs a NUL-terminated name, which a string_view does not promise, hence the
        // temporary string.
        const char* raw = std::getenv(std::string(name).c_str());
        if (raw == nullptr)
            continue;
        const std::string_view value(raw);
        if (!utils::is_valid_utf8(value))
            continue;
        // Still a view into the environment's own storage. The return below copies it, so a later
        // change of the environment does not reach the result.
        const std::string_view trimmed = trim_unicode_white_space(value);
        if (trimmed.empty())
            continue;
        return ResolvedUpdaterNetworkConfig{"env:" + std::string(name), std::string(trimmed)};
    }
    return ResolvedUpdaterNetworkConfig{};
}

utils::OrderedJson updater_network_config_json(const ResolvedUpdaterNetworkConfig& config) {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["proxySet"] = config.proxy.has_value();
    out["source"] = config.source;
    return out;
}

api_response::ApiResponse get_updater_network_config() {
    return api_response::ApiResponse::ok(
        updater_network_config_json(resolve_updater_network_config()));
}

Result<std::string> parse_proxy_url(std::string_view address) {
    const auto bad = [](std::string_view why) {
        return fail("invalid proxy address: " + std::string(why));
    };
    // Covers the whole address, user name and password included. Bytes from 0x80 up pass.
    if (std::any_of(address.begin(), address.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
        return bad("it holds blanks or control characters");
    }
    const std::size_t colon = address.find(':');
    // The order matters: address[0] is read only once a colon is known to stand at index 1 or
    // later, so empty text never gets that far.
    if (colon == std::string_view::npos || colon == 0 ||
        std::isalpha(static_cast<unsigned char>(address[0])) == 0 ||
        !std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon),
                     is_scheme_char)) {
        return bad("relative URL without a base");
    }
    if (address.substr(colon + 1, 2) != "//")
        return bad("the URL names no host");

    std::string_view authority = address.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return bad("invalid IPv6 address");
        // "[::1]:1080" splits into the host "[::1]" and the port "1080". The brackets must be
        // handled first, because the colons inside them would mislead the search for the port.
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':'))
                return bad("invalid port number");
            port = rest.substr(1);
        }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty() || host == "[]")
        return bad("empty host");
    // An empty port passes, so "host:" is accepted. The limit of five digits is tested before atoi
    // runs, which keeps the conversion from overflowing: 65535 passes, 65536 fails.
    if (!std::all_of(port.begin(), port.end(),
                     [](unsigned char ch) { return std::isdigit(ch) != 0; }) ||
        port.size() > 5 || (!port.empty() && std::atoi(std::string(port).c_str()) > 65535)) {
        return bad("invalid port number");
    }
    return std::string(address);
}

bool is_supported_proxy_scheme(std::string_view address) {
    const std::string scheme = lower_scheme(address);
    return scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
           scheme == "socks5" || scheme == "socks5h";
}

}  // namespace tarnwick::commands::updater
