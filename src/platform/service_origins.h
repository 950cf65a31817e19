#pragma once

// Where the outside services live. Each origin defaults to the real service and can be
// overridden by an environment variable, read once on first use. Tests point them at
// loopback fakes.

#include <string>
#include <string_view>

namespace tarnwick::platform {

struct ServiceOrigins {
    std::string gemini;  // TARNWICK_GEMINI_ORIGIN
    std::string openai;  // TARNWICK_OPENAI_ORIGIN
    std::string groq;    // TARNWICK_GROQ_ORIGIN
    std::string update;  // TARNWICK_UPDATE_ORIGIN
};

ServiceOrigins default_service_origins();

// The origins in force (read from the environment on first use).
const ServiceOrigins& service_origins();

// Replaces the origins in force; for tests and the headless host's set-up only.
void set_service_origins(ServiceOrigins origins);
// Forgets the override so the next use reads the environment again.
void reset_service_origins();

// Host part of an origin or URL ("https://a.b:8443/x" -> "a.b"), lower-cased; empty when
// the text is not an http(s) URL.
std::string url_host(std::string_view url);

// Plain http is allowed only for loopback hosts (127.0.0.0/8, localhost, [::1]).
bool is_loopback_host(std::string_view host);
// True for https origins, and for http origins whose host is loopback.
bool is_allowed_origin(std::string_view origin);

}  // namespace tarnwick::platform
