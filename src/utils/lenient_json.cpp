#include "utils/lenient_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/decimal_text.h"
#include "utils/encoding.h"
#include "utils/strict_json.h"

namespace tarnwick::utils {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_word_char(char c) {
    return is_alpha(c) || is_ascii_digit(c) || c == '_' || c == '$';
}
// Bare keys also take non-ASCII text (Chinese member names).
bool is_key_char(char c) {
    return is_word_char(c) || static_cast<unsigned char>(c) >= 0x80;
}

// Printable ASCII that a string takes over as it is.
bool plain_in_string(char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '\'';
}

// One step over UTF-8 at `i`: a well-formed sequence, or the maximal ill-formed prefix that
// one U+FFFD replaces (a sequence cut by the end of the text counts as ill-formed).
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            lo = 0xA0;
        if (lead == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return {k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < lo || b > hi)
            return {k, false};
        lo = 0x80;
        hi = 0xBF;
    }
    return {need + 1, true};
}

// The four hex digits at `i`, or -1.
long hex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size())
        return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_value(s[i + k]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// JSON's two-character escapes: the character, and the letter after the backslash.
constexpr std::string_view kEscaped = "\"\\\b\f\n\r\t";
constexpr std::string_view kEscapeLetters = "\"\\bfnrt";

// A bit of the text for a failure description: printable ASCII only, so the description is
// always valid UTF-8, and short.
std::string shown(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 32))
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

// A number as written, in parts; `sign` is '-', '+' or 0.
struct NumberParts {
    char sign = 0;
    std::string_view whole;
    bool dot = false;
    std::string_view fraction;
    std::string_view exponent;  // from the 'e' on
    std::string_view exponent_digits;
    bool exponent_negative = false;
};

std::string_view without_leading_zeros(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return digits;
}

// Valid JSON as written; a loose number (+1, .5, 05, 1.) normalised.
std::string number_text(const NumberParts& p, std::string_view written) {
    const std::string_view whole = without_leading_zeros(p.whole);
    if (p.sign != '+' && !p.whole.empty() && whole.size() == p.whole.size() &&
        (!p.dot || !p.fraction.empty()))
        return std::string(written);
    std::string text;
    if (p.sign == '-')
        text += '-';
    text += whole.empty() ? std::string_view("0") : whole;
    if (p.dot) {
        text += '.';
        text += p.fraction.empty() ? std::string_view("0") : p.fraction;
    }
    text += p.exponent;
    return text;
}

// Beyond a double's range strict readers refuse a number; it is then as good as Infinity.
// Below it they read 0, which is fine.
bool beyond_double(const NumberParts& p, const std::string& text) {
    if (p.exponent.empty() && p.whole.size() <= 300)
        return false;
    double value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc::result_out_of_range)
        return false;
    // Out of range either way: the sign of the decimal magnitude tells which.
    const std::string_view whole = without_leading_zeros(p.whole);
    long long magnitude = 0;
    if (!whole.empty() && whole != "0") {
        magnitude = static_cast<long long>(whole.size()) - 1;
    } else {
        const std::size_t lead = p.fraction.find_first_not_of('0');
        magnitude = -static_cast<long long>(lead == std::string_view::npos ? 0 : lead) - 1;
    }
    long long exponent = 0;
    for (char d : p.exponent_digits)
        exponent = std::min(exponent * 10 + (d - '0'), 1'000'000'000LL);
    magnitude += p.exponent_negative ? -exponent : exponent;
    return magnitude > 0;
}

const char* literal_for(std::string_view word) {
    if (word == "true" || word == "True")
        return "true";
    if (word == "false" || word == "False")
        return "false";
    if (word == "null" || word == "None" || word == "NaN" || word == "Infinity" ||
        word == "undefined")
        return "null";
    return nullptr;
}

// What a lexer step ended with. `Cut`: the text ended inside the token.
enum class Step : std::uint8_t { Done, Cut, Failed };

class Repairer {
  public:
    explicit Repairer(std::string_view text) : in_(text) {}
    Result<std::string> run();

  private:
    // Where an object is between its members; arrays only take values.
    enum class Phase : std::uint8_t { Key, Colon, Value };
    struct Frame {
        char closer;
        Phase phase;
        bool has_items;
    };

    Step next();
    void skip_blank();
    Step open();
    Step close(char closer);
    Step key();
    Step value();
    Step string(bool key);
    bool string_closes(std::size_t after, bool key) const;
    std::size_t escape(std::size_t backslash);
    std::size_t unicode_escape(std::uint32_t unit, std::size_t after);
    Step number();
    Step word();
    Step bare_key();
    void put_ascii(char c);
    void put_code_point(std::uint32_t cp);
    std::size_t put_utf8(std::size_t i);
    void item_done();
    Step unexpected();
    Step failure(std::string description);
    std::string cut_off();

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    std::vector<Frame> stack_;
    // Output length after the outermost container's last whole item: a cut goes back here.
    std::size_t root_mark_ = 0;
    std::string error_;
};

Result<std::string> Repairer::run() {
    pos_ = in_.find_first_of("[{");
    if (pos_ == std::string_view::npos)
        return fail("no JSON value found");
    out_.reserve(in_.size() - pos_ + 2);
    stack_.reserve(kMaxJsonDepth);
    open();
    root_mark_ = out_.size();
    while (true) {
        skip_blank();
        if (pos_ >= in_.size())
            return cut_off();
        switch (next()) {
            case Step::Failed:
                return fail(std::move(error_));
            case Step::Cut:
                return cut_off();
            case Step::Done:
                break;
        }
        // Whatever follows the outermost value is not ours.
        if (stack_.empty())
            return std::move(out_);
    }
}

Step Repairer::next() {
    const char c = in_[pos_];
    if (c == ']' || c == '}')
        return close(c);
    Frame& top = stack_.back();
    const bool in_object = top.closer == '}';
    if (c == ',') {
        // Commas are written where items meet, so extra ones (trailing, doubled) vanish.
        if (in_object && top.phase != Phase::Key)
            return failure(fmt::format("missing value after key at byte {}", pos_));
        ++pos_;
        return Step::Done;
    }
    if (!in_object)
        return value();
    switch (top.phase) {
        case Phase::Key:
            return key();
        case Phase::Colon:
            if (c != ':')
                return failure(fmt::format("missing ':' after key at byte {}", pos_));
            out_ += ':';
            ++pos_;
            top.phase = Phase::Value;
            return Step::Done;
        case Phase::Value:
            break;
    }
    return value();
}

void Repairer::skip_blank() {
    const std::size_t n = in_.size();
    while (pos_ < n) {
        const char c = in_[pos_];
        if (is_space(c)) {
            ++pos_;
        } else if (c == '/' && pos_ + 1 == n) {
            pos_ = n;  // the start of a comment, cut
        } else if (c == '/' && in_[pos_ + 1] == '/') {
            const std::size_t end = in_.find('\n', pos_ + 2);
            pos_ = end == std::string_view::npos ? n : end + 1;
        } else if (c == '/' && in_[pos_ + 1] == '*') {
            const std::size_t end = in_.find("*/", pos_ + 2);
            pos_ = end == std::string_view::npos ? n : end + 2;
        } else {
            return;
        }
    }
}

Step Repairer::open() {
    if (stack_.size() >= kMaxJsonDepth)
        return failure(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
    const char c = in_[pos_];
    stack_.push_back({c == '[' ? ']' : '}', Phase::Key, false});
    out_ += c;
    ++pos_;
    return Step::Done;
}

Step Repairer::close(char closer) {
    // A closer closes the nearest open container of its kind, and those opened inside it;
    // one that matches nothing open is a stray and skipped.
    std::size_t match = stack_.size();
    while (match > 0 && stack_[match - 1].closer != closer)
        --match;
    if (match == 0) {
        ++pos_;
        return Step::Done;
    }
    while (stack_.size() >= match) {
        const Frame& top = stack_.back();
        if (top.closer == '}' && top.phase != Phase::Key)
            return failure(fmt::format("missing value after key at byte {}", pos_));
        out_ += top.closer;
        stack_.pop_back();
        if (!stack_.empty())
            item_done();
    }
    ++pos_;
    return Step::Done;
}

Step Repairer::key() {
    const char c = in_[pos_];
    if (c != '"' && c != '\'' && !is_key_char(c))
        return unexpected();
    if (stack_.back().has_items)
        out_ += ',';
    const Step step = c == '"' || c == '\'' ? string(true) : bare_key();
    if (step == Step::Done)
        stack_.back().phase = Phase::Colon;
    return step;
}

Step Repairer::value() {
    const char c = in_[pos_];
    // An object's comma went before its key.
    if (stack_.back().closer == ']' && stack_.back().has_items)
        out_ += ',';
    if (c == '[' || c == '{')
        return open();
    Step step;
    if (c == '"' || c == '\'') {
        step = string(false);
    } else if (is_ascii_digit(c) || c == '-' || c == '+' || c == '.') {
        step = number();
    } else if (is_word_char(c)) {
        step = word();
    } else {
        return unexpected();
    }
    if (step == Step::Done)
        item_done();
    return step;
}

Step Repairer::string(bool key) {
    const char quote = in_[pos_];
    const std::size_t n = in_.size();
    std::size_t i = pos_ + 1;
    out_ += '"';
    while (i < n) {
        // Runs of plain text and well-formed UTF-8 go over in one piece.
        std::size_t run = i;
        while (run < n) {
            if (plain_in_string(in_[run])) {
                ++run;
            } else if (static_cast<unsigned char>(in_[run]) >= 0x80) {
                const Utf8Step step = utf8_step(in_, run);
                if (!step.valid)
                    break;
                run += step.length;
            } else {
                break;
            }
        }
        out_.append(in_, i, run - i);
        i = run;
        if (i >= n)
            break;
        const char c = in_[i];
        if (c == quote) {
            if (string_closes(i + 1, key)) {
                out_ += '"';
                pos_ = i + 1;
                return Step::Done;
            }
            put_ascii(c);  // an inner quote the model did not escape
            ++i;
        } else if (c == '\\') {
            i = escape(i);
        } else if (static_cast<unsigned char>(c) < 0x80) {
            put_ascii(c);
            ++i;
        } else {
            i = put_utf8(i);
        }
    }
    pos_ = n;
    return Step::Cut;
}

// A quote ends its string when what follows it could follow a string: the end of the text, a
// separator, a closer, a comment, another string (a missing comma), or ':' after a key.
bool Repairer::string_closes(std::size_t after, bool key) const {
    const std::size_t n = in_.size();
    while (after < n && is_space(in_[after]))
        ++after;
    if (after >= n)
        return true;
    const char c = in_[after];
    if (c == ':')
        return key;
    if (c == '/')
        return after + 1 == n || in_[after + 1] == '/' || in_[after + 1] == '*';
    return c == ',' || c == '}' || c == ']' || c == '"' || c == '\'';
}

std::size_t Repairer::escape(std::size_t backslash) {
    const std::size_t n = in_.size();
    if (backslash + 1 >= n)
        return n;
    const char e = in_[backslash + 1];
    if (e == '/' || e == '\'') {
        put_ascii(e);
        return backslash + 2;
    }
    if (const std::size_t k = kEscapeLetters.find(e); k != std::string_view::npos) {
        put_ascii(kEscaped[k]);
        return backslash + 2;
    }
    if (e == 'u') {
        if (const long unit = hex4(in_, backslash + 2); unit >= 0)
            return unicode_escape(static_cast<std::uint32_t>(unit), backslash + 6);
    }
    // A bad escape keeps its backslash as text (Windows paths, TeX); what follows is read
    // as usual.
    put_ascii('\\');
    return backslash + 1;
}

// A \u escape whose four digits gave `unit`; a surrogate pair takes the next escape too, and a
// lone surrogate becomes U+FFFD, which strict readers take.
std::size_t Repairer::unicode_escape(std::uint32_t unit, std::size_t after) {
    std::uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        const std::size_t n = in_.size();
        const long low = after + 1 < n && in_[after] == '\\' && in_[after + 1] == 'u'
                             ? hex4(in_, after + 2)
                             : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            after += 6;
        } else {
            cp = 0xFFFD;
        }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
    }
    put_code_point(cp);
    return after;
}

Step Repairer::number() {
    const std::size_t n = in_.size();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    NumberParts parts;
    if (in_[i] == '-' || in_[i] == '+') {
        parts.sign = in_[i++];
        if (i < n && is_alpha(in_[i])) {
            std::size_t end = i;
            while (end < n && is_word_char(in_[end]))
                ++end;
            if (end >= n) {
                pos_ = n;
                return Step::Cut;
            }
            const std::string_view word = in_.substr(i, end - i);
            if (word != "Infinity" && word != "NaN")
                return failure(fmt::format("bad number '{}' at byte {}",
                                           shown(in_.substr(start, end - start)), start));
            out_ += "null";
            pos_ = end;
            return Step::Done;
        }
    }
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < n && is_ascii_digit(in_[i]))
            ++i;
        return in_.substr(from, i - from);
    };
    parts.whole = digits();
    if (i < n && in_[i] == '.') {
        parts.dot = true;
        ++i;
        parts.fraction = digits();
    }
    if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
        const std::size_t from = i++;
        if (i < n && (in_[i] == '+' || in_[i] == '-'))
            parts.exponent_negative = in_[i++] == '-';
        parts.exponent_digits = digits();
        parts.exponent = in_.substr(from, i - from);
    }
    if (i >= n) {  // 12 may be the start of 123
        pos_ = n;
        return Step::Cut;
    }
    const char after = in_[i];
    const bool run_on = is_word_char(after) || after == '.' || after == '+' || after == '-';
    if ((parts.whole.empty() && parts.fraction.empty()) ||
        (!parts.exponent.empty() && parts.exponent_digits.empty()) || run_on) {
        return failure(fmt::format("bad number '{}' at byte {}",
                                   shown(in_.substr(start, i - start + (run_on ? 1 : 0))), start));
    }
    std::string text = number_text(parts, in_.substr(start, i - start));
    out_ += beyond_double(parts, text) ? "null" : text;
    pos_ = i;
    return Step::Done;
}

Step Repairer::word() {
    const std::size_t n = in_.size();
    std::size_t end = pos_;
    while (end < n && is_word_char(in_[end]))
        ++end;
    if (end >= n) {  // "tru" may be the start of "true"
        pos_ = n;
        return Step::Cut;
    }
    const std::string_view word = in_.substr(pos_, end - pos_);
    const char* literal = literal_for(word);
    if (literal == nullptr)
        return failure(fmt::format("unknown word '{}' at byte {}", shown(word), pos_));
    out_ += literal;
    pos_ = end;
    return Step::Done;
}

Step Repairer::bare_key() {
    const std::size_t n = in_.size();
    std::size_t end = pos_;
    while (end < n && is_key_char(in_[end]))
        ++end;
    if (end >= n) {
        pos_ = n;
        return Step::Cut;
    }
    out_ += '"';
    // Continuation bytes are key characters, so a UTF-8 step never leaves the key.
    for (std::size_t i = pos_; i < end;) {
        if (static_cast<unsigned char>(in_[i]) < 0x80) {
            put_ascii(in_[i]);
            ++i;
        } else {
            i = put_utf8(i);
        }
    }
    out_ += '"';
    pos_ = end;
    return Step::Done;
}

void Repairer::put_ascii(char c) {
    if (const std::size_t k = kEscaped.find(c); k != std::string_view::npos) {
        out_ += '\\';
        out_ += kEscapeLetters[k];
    } else if (static_cast<unsigned char>(c) < 0x20) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += "\\u00";
        out_ += kHex[(c >> 4) & 0xF];
        out_ += kHex[c & 0xF];
    } else {
        out_ += c;
    }
}

void Repairer::put_code_point(std::uint32_t cp) {
    if (cp < 0x80) {
        put_ascii(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out_ += static_cast<char>(0xC0 | (cp >> 6));
        out_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out_ += static_cast<char>(0xE0 | (cp >> 12));
        out_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out_ += static_cast<char>(0xF0 | (cp >> 18));
        out_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::size_t Repairer::put_utf8(std::size_t i) {
    const Utf8Step step = utf8_step(in_, i);
    if (step.valid) {
        out_ += in_.substr(i, step.length);
    } else {
        out_ += "\xEF\xBF\xBD";
    }
    return i + step.length;
}

void Repairer::item_done() {
    Frame& top = stack_.back();
    top.has_items = true;
    if (top.closer == '}')
        top.phase = Phase::Key;
    if (stack_.size() == 1)
        root_mark_ = out_.size();
}

Step Repairer::unexpected() {
    const char c = in_[pos_];
    if (c > 0x20 && c < 0x7F)
        return failure(fmt::format("unexpected '{}' at byte {}", c, pos_));
    return failure(fmt::format("unexpected byte 0x{:02X} at byte {}",
                               static_cast<unsigned>(static_cast<unsigned char>(c)), pos_));
}

Step Repairer::failure(std::string description) {
    error_ = std::move(description);
    return Step::Failed;
}

// The text ended inside the outermost container: it keeps its whole items and is closed. What
// was still open inside it is dropped, with its key and comma, since a half cue (or a half list
// under a key) would pass for a whole one.
std::string Repairer::cut_off() {
    out_.resize(root_mark_);
    out_ += stack_.front().closer;
    return std::move(out_);
}

}  // namespace

Result<std::string> repair_lenient_json(std::string_view text) {
    try {
        return Repairer(text).run();
    } catch (const std::bad_alloc&) {
        return fail("out of memory while repairing JSON");
    } catch (...) {
        return fail("JSON repair failed");
    }
}

}  // namespace tarnwick::utils
