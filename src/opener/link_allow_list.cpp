/*
 * Decides whether a link may go to the desktop by reducing it to the part that matters and
 * comparing that with the allow-list. is_allowed_external_url trims the text, drops tabs and line
 * breaks, splits off the scheme, then compares either the host from special_host or the whole mail
 * address. Text that does not parse is refused, never repaired. The trimming is also exported, so
 * a caller can pass on the same trimmed text that was judged.
 */
#include "opener/link_allow_list.h"

#include <algorithm>
#include <optional>
#include <string>

#include "utils/ascii_text.h"
#include "utils/encoding.h"

namespace tarnwick::opener {

namespace {

// Length in bytes of a Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
    if (s.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d))
        return 1;
    auto starts = [&](std::string_view seq) { return s.starts_with(seq); };
    // U+0085, U+00A0
    if (starts("\xc2\x85") || starts("\xc2\xa0"))
        return 2;
    // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
        starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80")) {
        return 3;
    }
    // Covers the run U+2000 to U+200A by its third byte: U+2009 is e2 80 89, and 0x89 lies within
    // 0x80..0x8a. The size test must come first because s[2] is read directly.
    if (s.size() >= 3 && starts("\xe2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
        static_cast<unsigned char>(s[2]) <= 0x8a) {
        return 3;
    }
    return 0;
}

std::size_t white_space_before(std::string_view s) {
    // A suffix counts only if one white-space character fills it exactly. For text ending in
    // U+00A0 (c2 a0), n=1 sees a lone a0 and fails, then n=2 matches. Without the equality, the
    // ending " x" would match at n=2 on its leading space.
    for (std::size_t n : {1u, 2u, 3u}) {
        if (s.size() >= n && white_space_at(s.substr(s.size() - n)) == n)
            return n;
    }
    return 0;
}

// The host of a special-scheme URL after its scheme and colon, in the form a URL parser
// would give it (percent escapes decoded, ASCII lower case), or nothing when it does not parse.
std::optional<std::string> special_host(std::string_view rest) {
    std::size_t i = 0;
    // Any number of slashes or backslashes, even none, may precede the host.
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\'))
        ++i;
    rest.remove_prefix(i);
    // A backslash ends the authority just as a slash does, so in x\@y the host is x, not y.
    std::size_t end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, end);
    // The last @ ends the user part: a@b@c leaves c.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::size_t colon = std::string_view::npos;
    // Colons inside brackets belong to the address, so a port is looked for only after the closing
    // one. A bracketed host still ends in refusal, since [ is among the forbidden characters
    // below.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return std::nullopt;
            colon = close + 1;
        }
    } else {
        colon = authority.rfind(':');
    }
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        // The length cap also keeps std::stoi from overflowing. An empty port passes, as does
        // 65535; 65536 is refused.
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        if (!port.empty() && std::stoi(std::string(port)) > 65535)
            return std::nullopt;
        host = authority.substr(0, colon);
    }
    std::string decoded;
    // One decoding pass: %67roq becomes groq (6 * 16 + 7 = 103, g), while %2567 becomes %67 and is
    // then refused for its remaining percent sign.
    for (std::size_t k = 0; k < host.size(); ++k) {
        if (host[k] == '%' && k + 2 < host.size() && utils::hex_value(host[k + 1]) >= 0 &&
            utils::hex_value(host[k + 2]) >= 0) {
            decoded.push_back(static_cast<char>(utils::hex_value(host[k + 1]) * 16 +
                                                utils::hex_value(host[k + 2])));
            k += 2;
        } else {
            decoded.push_back(host[k]);
        }
    }
    if (decoded.empty())
        return std::nullopt;
    // Runs on the decoded bytes, so an escaped slash or @ is caught like a plain one.
    for (char c : decoded) {
        auto u = static_cast<unsigned char>(c);
        // Forbidden domain code points, controls and anything outside ASCII (which a parser
        // would turn into another, punycode, host anyway).
        if (u <= 0x20 || u >= 0x7f ||
            std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    return utils::ascii_lower(decoded);
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it. Text that is all white
    // space is used up here, and the second loop then stops at once on empty input.
    while (std::size_t n = white_space_at(text))
        text.remove_prefix(n);
    while (std::size_t n = white_space_before(text))
        text.remove_suffix(n);
    return text;
}

bool is_allowed_external_url(std::string_view url) {
    url = trim_unicode_white_space(url);

    // A URL parser drops tabs and line breaks anywhere.
    std::string text;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r')
            text.push_back(c);
    }
    // The first colon ends the scheme; with none, or nothing before it, the link is refused.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(text[0]))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    const std::string scheme = utils::ascii_lower(std::string_view(text).substr(0, colon));
    const std::string_view rest = std::string_view(text).substr(colon + 1);

    if (scheme == "https") {
        auto host = special_host(rest);
        if (!host)
            return false;
        // Whole-string equality, so an extra label before or after a listed host does not match.
        return std::find(kAllowedWebHosts.begin(), kAllowedWebHosts.end(), *host) !=
               kAllowedWebHosts.end();
    }
    if (scheme == "mailto") {
        // A mailto query can add recipients, a subject or a body, so its presence alone refuses
        // the link.
        if (rest.find_first_of("?#") != std::string_view::npos)
            return false;
        return utils::ascii_lower(rest) == kAllowedMailAddress;
    }
    return false;
}

}  // namespace tarnwick::opener
