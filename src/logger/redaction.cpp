#include "logger/redaction.h"

#include <pcre2.h>

#include <array>
#include <cstdint>
#include <vector>

#include "utils/utf8.h"

namespace tarnwick::logger {

namespace {

struct Substitution {
    const char* pattern;
    const char* replacement;
};

// Order matters: a URL goes before the key pattern runs (so a key in its query goes with
// it), and quoted paths go before bare ones (so a quoted path with blanks is one match).
#define TARNWICK_UNIX_ROOTS                                                                    \
    "(?:Users|Volumes|private|var|tmp|opt|home|mnt|media|Applications|Library|System|usr|bin|" \
    "sbin|etc)"
constexpr std::array<Substitution, 9> kSubstitutions{{
    {R"re(https?://[^\s'"<>]+)re", "[URL]"},
    {R"re((?i)(api[_-]?key|token|authorization|x-goog-api-key)[=:][^\s'"<>]+)re", "[SECRET]"},
    {R"re("[A-Za-z]:\\[^"]+")re", "[PATH]"},
    {R"re('[A-Za-z]:\\[^']+')re", "[PATH]"},
    {R"re((?i)file:[A-Za-z]:\\[^\s'"<>]+)re", "[PATH]"},
    {R"re([A-Za-z]:\\[^\s'"<>]+)re", "[PATH]"},
    {R"re("/)re" TARNWICK_UNIX_ROOTS R"re(/[^"]+")re", "[PATH]"},
    {R"re('/)re" TARNWICK_UNIX_ROOTS R"re(/[^']+')re", "[PATH]"},
    {R"re((?:file:)?/)re" TARNWICK_UNIX_ROOTS R"re(/[^\s'"<>]+)re", "[PATH]"},
}};
#undef TARNWICK_UNIX_ROOTS

// The fixed patterns, compiled once for the whole process. Compiled code is read-only
// after compilation, so every thread may match against it at the same time.
class CompiledPatterns {
  public:
    CompiledPatterns() {
        for (const Substitution& s : kSubstitutions) {
            int error_code = 0;
            PCRE2_SIZE error_offset = 0;
            pcre2_code* code =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(s.pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code,
                              &error_offset, nullptr);
            if (code != nullptr) {
                // JIT is only a speed-up; the interpreter is used when it is unavailable.
                pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            }
            codes_.push_back(code);
        }
    }
    ~CompiledPatterns() {
        for (pcre2_code* code : codes_)
            pcre2_code_free(code);
    }
    CompiledPatterns(const CompiledPatterns&) = delete;
    CompiledPatterns& operator=(const CompiledPatterns&) = delete;

    const pcre2_code* at(std::size_t i) const { return codes_[i]; }

  private:
    std::vector<pcre2_code*> codes_;
};

const CompiledPatterns& patterns() {
    static const CompiledPatterns compiled;
    return compiled;
}

// Replaces every match of `code` in `subject` by the literal replacement.
std::string substitute_all(const pcre2_code* code, const std::string& subject,
                           std::string_view replacement) {
    if (code == nullptr)
        return subject;
    constexpr std::uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::string out(subject.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE out_len = out.size();
        const int rc = pcre2_substitute(
            code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, nullptr,
            nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc >= 0) {
            out.resize(out_len);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY)
            break;
        // With OVERFLOW_LENGTH, out_len now holds the size needed (with the terminator).
        out.assign(out_len, '\0');
    }
    return subject;
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Code point starting at byte `i` of valid UTF-8 text; `len` gets its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if (c < 0xE0) {
        len = 2;
        return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (c < 0xF0) {
        len = 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

// Trims Unicode whitespace from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!is_unicode_whitespace(decode_at(s, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 1;
        if (!is_unicode_whitespace(decode_at(s, start, len)))
            break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

void replace_tabs(std::string& s) {
    for (char& c : s) {
        if (c == '\t')
            c = ' ';
    }
}

}  // namespace

std::string redact_sensitive_log_line(std::string_view text) {
    std::string out(text);
    replace_tabs(out);
    const CompiledPatterns& compiled = patterns();
    for (std::size_t i = 0; i < kSubstitutions.size(); ++i) {
        out = substitute_all(compiled.at(i), out, kSubstitutions[i].replacement);
    }
    return out;
}

std::string safe_stderr_summary(std::string_view stderr_bytes) {
    constexpr std::size_t kMaxLines = 3;
    constexpr std::size_t kMaxChars = 160;
    const std::string text = utils::to_valid_utf8(stderr_bytes);

    // Walk the lines from the end, keeping the last few that hold anything.
    std::vector<std::string_view> kept;
    std::size_t end = text.size();
    while (kept.size() < kMaxLines) {
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line(text.data() + begin, end - begin);
        if (!line.empty() && line.back() == '\r' && end < text.size())
            line.remove_suffix(1);
        line = trim_unicode(line);
        if (!line.empty())
            kept.push_back(line);
        if (nl == std::string_view::npos)
            break;
        end = nl;
    }
    if (kept.empty())
        return "empty";

    std::string summary;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        std::string line(utils::utf8_prefix(redact_sensitive_log_line(*it), kMaxChars));
        replace_tabs(line);
        if (!summary.empty())
            summary += " | ";
        summary += line;
    }
    return summary;
}

std::optional<std::string> classify_process_failure(std::optional<int> /*exit_status*/,
                                                    std::string_view stderr_bytes) {
    std::string text = utils::to_valid_utf8(stderr_bytes);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // "0xc0000135" contains "c0000135", so one test covers both spellings.
    if (text.find("c0000135") != std::string::npos) {
        return std::string("FFMPEG_RUNTIME_DEPENDENCY_MISSING");
    }
    for (std::string_view fragment :
         {"unknown encoder 'libmp3lame'", "encoder not found", "unknown encoder: libmp3lame"}) {
        if (text.find(fragment) != std::string::npos) {
            return std::string("FFMPEG_AUDIO_ENCODER_UNAVAILABLE");
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::logger
