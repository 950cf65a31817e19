#pragma once

// The links the application may hand to the desktop: https addresses of the product's web site
// and of the three providers' API-key consoles, and mail to the product's contact address. The
// interface keeps the same list (ui/src/lib/links.ts) and checks it before it asks.

#include <array>
#include <string_view>

namespace tarnwick::opener {

inline constexpr std::array<std::string_view, 5> kAllowedWebHosts = {
    "tarnwick.invalid",      // the product's web site
    "www.tarnwick.invalid",  // the same under its web-server name
    "aistudio.google.com",   // Gemini API keys
    "platform.openai.com",   // OpenAI API keys
    "console.groq.com",      // Groq API keys
};
inline constexpr std::string_view kAllowedMailAddress = "hello@tarnwick.invalid";

// True when `url` may be opened. Surrounding white space is ignored; an https link counts by its
// whole host in lower case (no subdomains; port, user, path, query and fragment play no part);
// a mailto link by its address part, compared in lower case without decoding escapes, and only
// without a query or fragment. Every other scheme is refused.
bool is_allowed_external_url(std::string_view url);

// `text` without the Unicode white space around it.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace tarnwick::opener
