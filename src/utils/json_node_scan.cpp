/*
 * Reads a JSON text in one forward pass by recursive descent, building the JsonNode tree as it
 * goes. document() skips blanks and calls value(), which picks a reader by the first character;
 * object() and array() call value() again for what they hold. They all share the cursor p_, which
 * moves only forward. A false from one of these readers means giving up rather than reporting an
 * error: it passes straight up to document(), which returns nullopt and drops whatever was built,
 * so a caller gets the whole tree or nothing.
 */
#include "utils/json_node_scan.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "utils/decimal_text.h"
#include "utils/utf8.h"

namespace tarnwick::utils {

namespace {

// Well inside the full parser's nesting limit, so that limit never has to be checked here.
constexpr std::size_t kMaxScanDepth = 32;
// Integers of at most this many digits fit 64 bits whatever their value.
constexpr std::size_t kMaxExactDigits = 18;

// One Scanner serves one text. After a reader returns false, the cursor and the output node may be
// left half way, so neither may be used again.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<JsonNode> document() {
        JsonNode root;
        skip_space();
        if (!value(root, 0))
            return std::nullopt;
        skip_space();
        // Only blanks may follow the root value, so "1 2" yields nothing although the 1 was read.
        if (p_ != end_)
            return std::nullopt;
        return root;
    }

  private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // `depth` counts the containers already open around this value: the root gets 0, and a
    // container passes its own depth, one higher, down to its items.
    bool value(JsonNode& out, std::size_t depth) {
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s))
                    return false;
                out = JsonNode(std::move(s));
                return true;
            }
            case 't':
                // The node is set before the word is checked; on a mismatch such as "tru" the
                // false result discards it.
                out = JsonNode(true);
                return literal("true");
            case 'f':
                out = JsonNode(false);
                return literal("false");
            case 'n':
                out = JsonNode();
                return literal("null");
            default:
                return number(out);
        }
    }

    bool object(JsonNode& out, std::size_t depth) {
        // With a root container at depth 1, 32 nested levels are read and the 33rd is given up.
        // The check also bounds the recursion, and so the stack used.
        if (depth > kMaxScanDepth)
            return false;
        ++p_;  // '{'
        JsonNode::Object members;
        skip_space();
        // An empty object is settled here, before the loop, because the loop demands a key each
        // time round; that is also why a trailing comma, as in {"a":1,}, fails.
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = JsonNode(std::move(members));
            return true;
        }
        while (true) {
            skip_space();
            if (p_ == end_ || *p_ != '"')
                return false;
            std::string key;
            if (!string(key))
                return false;
            skip_space();
            if (p_ == end_ || *p_ != ':')
                return false;
            ++p_;
            skip_space();
            JsonNode member;
            if (!value(member, depth))
                return false;
            members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (p_ == end_)
                return false;
            if (*p_ == '}') {
                ++p_;
                out = JsonNode(std::move(members));
                return true;
            }
            if (*p_ != ',')
                return false;
            ++p_;
        }
    }

    bool array(JsonNode& out, std::size_t depth) {
        if (depth > kMaxScanDepth)
            return false;
        ++p_;  // '['
        JsonNode::Array items;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = JsonNode(std::move(items));
            return true;
        }
        while (true) {
            skip_space();
            JsonNode item;
            if (!value(item, depth))
                return false;
            items.push_back(std::move(item));
            skip_space();
            if (p_ == end_)
                return false;
            if (*p_ == ']') {
                ++p_;
                out = JsonNode(std::move(items));
                return true;
            }
            if (*p_ != ',')
                return false;
            ++p_;
        }
    }

    // A string without \u escapes; its bytes must be valid UTF-8 without control characters.
    bool string(std::string& out) {
        ++p_;  // '"'
        bool ascii = true;
        // `run` marks the start of the bytes not yet copied. For ab\ncd the backslash flushes ab,
        // the newline is pushed, and `run` restarts at cd, so unescaped stretches are copied in
        // one piece.
        const char* run = p_;
        while (true) {
            if (p_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c >= 0x80)
                ascii = false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            out.append(run, p_);
            if (++p_ == end_)
                return false;
            switch (*p_) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(*p_);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                default:
                    return false;  // \u and anything else: the full parser's
            }
            run = ++p_;
        }
        out.append(run, p_);
        ++p_;  // '"'
        // Escapes add only ASCII, which never completes or breaks a sequence.
        return ascii || is_valid_utf8(out);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(JsonNode& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (p_ == end_ || !is_ascii_digit(*p_))
            return false;
        // A leading 0 ends the integer part. In 05 the 5 stays unread, and the caller gives up
        // because it is neither a separator nor the end.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && is_ascii_digit(*p_))
                ++p_;
        }
        const std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !is_ascii_digit(*p_))
                return false;
            while (p_ != end_ && is_ascii_digit(*p_))
                ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !is_ascii_digit(*p_))
                return false;
            while (p_ != end_ && is_ascii_digit(*p_))
                ++p_;
        }
        if (integer) {
            // The minus sign is not counted in `digits`. The largest value let through,
            // 999999999999999999, is below the signed 64-bit limit of about 9.2e18; longer
            // integers are given up even if they would fit.
            if (digits > kMaxExactDigits)
                return false;
            if (negative) {
                std::int64_t v = 0;
                if (std::from_chars(start, p_, v).ec != std::errc())
                    return false;
                out = JsonNode(v);
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec != std::errc())
                    return false;
                out = JsonNode(v);
            }
            return true;
        }
        // A fraction or exponent makes the number a double even when its value is whole: 1.0 and
        // 1e2 both come here.
        double v = 0;
        const auto read = std::from_chars(start, p_, v);
        if (read.ec != std::errc() || read.ptr != p_)
            return false;  // out of range: the full parser's
        out = JsonNode(v);
        return true;
    }

    // The next unread byte and the end of the text. The text needs no terminator, because p_ is
    // compared with end_ before it is read.
    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<JsonNode> scan_plain_json(std::string_view text) {
    return Scanner(text).document();
}

}  // namespace tarnwick::utils
