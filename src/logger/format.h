#pragma once

// How a record becomes text: the file line, the console line and the "log:message"
// payload. Message text and field values are flattened to one line (every C0 control
// character but tab becomes a blank), so outside text such as a file name can never
// start a line of its own.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "logger/log.h"

namespace tarnwick::logger {

struct RenderedField {
    std::string key;
    std::string value;  // text values include their double quotes
};

// One record as every output sees it, rendered once on the logging thread.
struct Record {
    Level level = Level::Info;
    std::string_view target;
    std::chrono::system_clock::time_point time;
    std::string timestamp;  // RFC 3339 local time, whole seconds, numeric offset
    std::string message;
    std::vector<RenderedField> fields;
    std::uint64_t thread = 0;
};

// The calling thread's number: positive, unique in the process, fixed for the thread's
// life. Threads are numbered in the order they first ask.
std::uint64_t thread_number();

// Appends `text` with each C0 control character other than tab replaced by a blank.
void append_one_line(std::string& out, std::string_view text);
std::string one_line(std::string_view text);

// Text in double quotes (quotes inside unescaped), integers in decimal, booleans as
// true/false, floating point in shortest round-trip form, display values bare.
std::string render_value(const Value& value);

// Fills message and fields of `record`. A field named "message" becomes the message text
// (unquoted) and is not listed among the fields.
void render_fields(Record& record, std::string_view message, std::initializer_list<Field> fields);

// "2025-03-14T09:05:07+08:00  INFO message key=value (tid:1)\n"
std::string format_file_line(const Record& record);
// "09:05:07  INFO message key=value\n", the time and level coloured when `colour` is set.
std::string format_console_line(const Record& record, bool colour);
// The message, then " " and the fields as key=value joined by blanks when there are any.
std::string formatted_message(const Record& record);
// The "log:message" payload: {"timestamp","level","target","message"} in this order.
std::string log_message_payload(const Record& record);

}  // namespace tarnwick::logger
