/*
 * Keeps one process-wide set of service base addresses and answers questions about URLs. The set
 * is filled lazily under a mutex, from the environment with built-in defaults, unless one has been
 * put in place by then. The URL checks share no state with it: they build on one another, from
 * host extraction through the loopback test to the verdict on a whole origin.
 */
#include "platform/service_origins.h"
#include "utils/ascii_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tarnwick::platform {

namespace {

std::mutex g_origins_mu;
std::optional<ServiceOrigins> g_origins;

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0')
        return fallback;
    std::string s(v);
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace

ServiceOrigins default_service_origins() {
    return ServiceOrigins{
        .gemini = "https://generativelanguage.googleapis.com",
        .openai = "https://api.openai.com",
        .groq = "https://api.groq.com",
        .update = "https://updates.tarnwick.invalid",
    };
}

const ServiceOrigins& service_origins() {
    std::lock_guard lock(g_origins_mu);
    // Empty on first use and after a reset; a set made earlier by set_service_origins keeps the
    // environment from being read.
    if (!g_origins) {
        const ServiceOrigins d = default_service_origins();
        g_origins = ServiceOrigins{
            .gemini = env_or("TARNWICK_GEMINI_ORIGIN", d.gemini),
            .openai = env_or("TARNWICK_OPENAI_ORIGIN", d.openai),
            .groq = env_or("TARNWICK_GROQ_ORIGIN", d.groq),
            .update = env_or("TARNWICK_UPDATE_ORIGIN", d.update),
        };
    }
    return *g_origins;
}

void set_service_origins(ServiceOrigins origins) {
    std::lock_guard lock(g_origins_mu);
    g_origins = std::move(origins);
}

void reset_service_origins() {
    std::lock_guard lock(g_origins_mu);
    g_origins.reset();
}

std::string url_host(std::string_view url) {
    const std::string l = utils::ascii_lower(url);
    std::string_view rest(l);
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return {};
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // An IPv6 host holds colons itself, so it is cut at its bracket, which stays: "[::1]:80" gives
    // "[::1]".
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        return close == std::string_view::npos ? std::string()
                                               : std::string(rest.substr(0, close + 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    if (!host.starts_with("127."))
        return false;
    // Digits and exactly three dots are required, so a DNS name such as "127.example.com" does not
    // pass on its prefix.
    int dots = 0;
    for (char c : host) {
        if (c == '.') {
            ++dots;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return dots == 3;
}

bool is_allowed_origin(std::string_view origin) {
    const std::string l = utils::ascii_lower(origin);
    if (l.starts_with("https://"))
        return !url_host(l).empty();
    if (l.starts_with("http://"))
        return is_loopback_host(url_host(l));
    return false;
}

}  // namespace tarnwick::platform
