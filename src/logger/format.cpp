/*
 * Renders a log record once and lays the result out for each output. render_fields comes first: it
 * flattens the message and turns the values into text, and the formatters then only join those
 * finished strings. The caller sets level, target, times and thread number itself. The file line
 * and the payload use the prepared timestamp, the console line formats the time anew, and of the
 * three only the payload carries the target.
 */
#include "logger/format.h"

#include <atomic>
#include <type_traits>

#include "logger/filter.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/number_text.h"

namespace tarnwick::logger {

namespace {

// Starts at 1, so the 0 a fresh Record holds is never a real thread's number.
std::atomic<std::uint64_t> g_next_thread_number{1};

// Pads on the left to five columns, so "INFO" becomes " INFO" and messages line up. A level name
// longer than five characters would make the unsigned subtraction wrap around.
void append_padded_level(std::string& out, Level level) {
    const std::string_view name = level_name(level);
    out.append(5 - name.size(), ' ');
    out.append(name);
}

void append_fields(std::string& out, const Record& record) {
    for (const RenderedField& f : record.fields) {
        out.push_back(' ');
        out.append(f.key);
        out.push_back('=');
        out.append(f.value);
    }
}

// Terminal escape sequences: magenta, blue, green, yellow and red from trace to error. The caller
// has to append kReset, or the colour runs on into the message.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::uint64_t thread_number() {
    // Initialised at a thread's first call and kept for that thread. Relaxed order is enough
    // because the numbers need only be unique; they guard no other data.
    thread_local const std::uint64_t number =
        g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return number;
}

void append_one_line(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.append(text);
    // Starts where the new text begins, so what the caller already had in `out` is left alone,
    // line feeds included.
    for (std::size_t i = start; i < out.size(); ++i) {
        // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
        // negative, hence below 0x20, and blank them out.
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 && c != '\t')
            out[i] = ' ';
    }
}

std::string one_line(std::string_view text) {
    std::string out;
    append_one_line(out, text);
    return out;
}

std::string render_value(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                std::string out;
                out.reserve(v.size() + 2);
                out.push_back('"');
                append_one_line(out, v);
                out.push_back('"');
                return out;
            } else if constexpr (std::is_same_v<T, Display>) {
                return one_line(v.text);
            } else if constexpr (std::is_same_v<T, bool>) {
                // Booleans need their own branch ahead of the last one, where std::to_string would
                // print 1 or 0.
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                return utils::shortest_number_text(v);
            } else {
                // Takes whatever alternatives are left, so a new type in Value must either suit
                // std::to_string or get a branch above.
                return std::to_string(v);
            }
        },
        value);
}

void render_fields(Record& record, std::string_view message, std::initializer_list<Field> fields) {
    record.message = one_line(message);
    // Clearing first lets a record be filled again without keeping its earlier fields.
    record.fields.clear();
    record.fields.reserve(fields.size());
    for (const Field& f : fields) {
        if (f.key == "message") {
            // The record's message written as a field: its text, unquoted.
            if (const auto* text = std::get_if<std::string>(&f.value)) {
                // Replaces the message argument; with several "message" fields the last one wins.
                record.message = one_line(*text);
            } else {
                record.message = render_value(f.value);
            }
            continue;
        }
        // Only the value is flattened here. The key goes in as given, so it must not contain line
        // breaks itself.
        record.fields.push_back({f.key, render_value(f.value)});
    }
}

std::string format_file_line(const Record& record) {
    std::string line;
    // An estimate that saves reallocations; 48 and 24 are no limits, and longer lines simply grow.
    line.reserve(record.timestamp.size() + record.message.size() + 48 + record.fields.size() * 24);
    line.append(record.timestamp);
    line.push_back(' ');
    append_padded_level(line, record.level);
    line.push_back(' ');
    line.append(record.message);
    append_fields(line, record);
    line.append(" (tid:");
    line.append(std::to_string(record.thread));
    line.append(")\n");
    return line;
}

std::string format_console_line(const Record& record, bool colour) {
    std::string line;
    const std::string time = utils::local_time_of_day(record.time);
    if (colour) {
        line.append(kDim).append(time).append(kReset).push_back(' ');
        line.append(level_colour(record.level));
        append_padded_level(line, record.level);
        // Resetting before the message keeps the colour on the level alone.
        line.append(kReset);
    } else {
        line.append(time).push_back(' ');
        append_padded_level(line, record.level);
    }
    line.push_back(' ');
    line.append(record.message);
    append_fields(line, record);
    line.push_back('\n');
    return line;
}

std::string formatted_message(const Record& record) {
    // Without fields the message is returned as it is, with no trailing blank. Otherwise the
    // fields follow in the same form as in the file line: "saved" with n=3 gives "saved n=3".
    if (record.fields.empty())
        return record.message;
    std::string out = record.message;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
        out.push_back(' ');
        out.append(record.fields[i].key).push_back('=');
        out.append(record.fields[i].value);
    }
    return out;
}

std::string log_message_payload(const Record& record) {
    // The order of these assignments is the order of the keys in the payload, so keep it when
    // adding one.
    utils::OrderedJson payload;
    payload["timestamp"] = record.timestamp;
    payload["level"] = std::string(level_name(record.level));
    payload["target"] = std::string(record.target);
    payload["message"] = formatted_message(record);
    return utils::dump_json(payload);
}

}  // namespace tarnwick::logger
