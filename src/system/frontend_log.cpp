/*
 * Turns a diagnostic event that the page sends as JSON into one line of the log.
 * read_frontend_log_event takes the object or the array form and fills a FrontendLogEvent without
 * judging its words. The narrowing to known targets, levels and field keys comes later, when
 * frontend_log_record builds the message from that event. log_frontend_event writes the record and
 * answers with an empty success. No state is kept between calls.
 */
#include "system/frontend_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "system/system_commands.h"
#include "utils/number_text.h"
#include "utils/utf8.h"

namespace tarnwick::system {

namespace {

using utils::JsonNode;

constexpr std::size_t kMaxChars = 80;
constexpr std::string_view kRecord = "struct FrontendLogEvent";

// Compared exactly, case included. frontend_log_target returns views of these constants, so its
// result stays valid for the whole run.
constexpr std::array<std::string_view, 6> kTargets = {
    "Sub:Burn", "Sub:Model", "Sub:Refine", "Sub:Preview", "Sub:Translate", "Sub:Transcribe"};

// A key not listed here is dropped without a word, so a new field from the page shows up in the
// log only once it has an entry here.
constexpr std::array<std::string_view, 12> kFieldKeys = {
    "task_id", "task_type", "status",     "error_code", "provider", "model",
    "binary",  "exit_code", "capability", "platform",   "arch",     "version"};

bool allowed_key(std::string_view key) {
    return std::find(kFieldKeys.begin(), kFieldKeys.end(), key) != kFieldKeys.end();
}

// A text from the page as it may appear in a log line: at most 80 characters, every control
// character but tab turned into a blank (one for one, so the count is unchanged).
std::string page_text(const std::string& raw) {
    // Made valid before the cut, so that the characters are counted on whole UTF-8 sequences.
    const std::string text = utils::is_valid_utf8(raw) ? raw : utils::to_valid_utf8(raw);
    std::string out(utils::utf8_prefix(text, kMaxChars));
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes of multi-byte characters are 0x80 or more and pass untouched. Without the cast to
        // unsigned they would be negative where char is signed, and would be blanked as well.
        if (b < 0x20 && b != '\t')
            c = ' ';
    }
    return out;
}

// Strings come out without quotes, so 5 and "5" look alike in the log. Arrays and objects give
// nothing, and the caller then leaves out the whole field.
std::optional<std::string> render_value(const JsonNode& v) {
    switch (v.kind()) {
        case JsonNode::Kind::Null:
            return "null";
        case JsonNode::Kind::Boolean:
            return v.as_bool() ? "true" : "false";
        case JsonNode::Kind::Integer:
            return std::to_string(v.as_integer());
        case JsonNode::Kind::Unsigned:
            return std::to_string(v.as_unsigned());
        case JsonNode::Kind::Float:
            return utils::shortest_number_text(v.as_float());
        case JsonNode::Kind::String:
            return page_text(v.as_string());
        case JsonNode::Kind::Array:
        case JsonNode::Kind::Object:
            break;
    }
    return std::nullopt;
}

// Takes any JSON as it is, so a `fields` of the wrong kind does not fail the event;
// frontend_log_fields passes over it later.
Result<JsonNode> any_node(const JsonNode& v) {
    return v;
}

Result<FrontendLogEvent> read_object_form(const JsonNode& value) {
    utils::RecordReader r(value, kRecord, {"target", "event", "level", "fields"});
    FrontendLogEvent out;
    r.required("target", out.target, utils::json_value::text);
    r.required("event", out.event, utils::json_value::text);
    r.optional("level", out.level, utils::json_value::text);
    r.optional("fields", out.fields, any_node);
    return r.finish(std::move(out));
}

// [target, event, level?, fields?]
Result<FrontendLogEvent> read_array_form(const JsonNode& value) {
    const auto& items = value.as_array();
    // ["Sub:Burn"] fails with length 1, and a fifth element is refused rather than ignored. The
    // check also covers the unguarded reads of items 0 and 1 below.
    if (items.size() < 2 || items.size() > 4) {
        return fail(fmt::format("invalid length {}, expected {} with 2 to 4 elements", items.size(),
                                kRecord));
    }
    FrontendLogEvent out;
    // Adds the element's name to the error, since the array itself carries no keys. It indexes
    // without a check, so the caller must know that the position exists.
    auto text_at = [&](std::size_t i, std::string_view name) -> Result<std::string> {
        auto t = utils::json_value::text(items[i]);
        if (!t)
            return fail(fmt::format("{} at `{}` in {}", t.error().text(), name, kRecord));
        return t;
    };
    auto target = text_at(0, "target");
    if (!target)
        return std::unexpected(target.error());
    auto event = text_at(1, "event");
    if (!event)
        return std::unexpected(event.error());
    out.target = std::move(*target);
    out.event = std::move(*event);
    // A null holds the place of the level, so fields can be given without one: ["Sub:Burn",
    // "start", null, {"exit_code": 0}].
    if (items.size() > 2 && !items[2].is_null()) {
        auto level = text_at(2, "level");
        if (!level)
            return std::unexpected(level.error());
        out.level = std::move(*level);
    }
    if (items.size() > 3 && !items[3].is_null())
        out.fields = items[3];
    return out;
}

}  // namespace

Result<FrontendLogEvent> read_frontend_log_event(const JsonNode& value) {
    if (value.kind() == JsonNode::Kind::Array)
        return read_array_form(value);
    return read_object_form(value);
}

std::string_view frontend_log_target(std::string_view target) {
    for (std::string_view t : kTargets) {
        if (t == target)
            return t;
    }
    return "App:Frontend";
}

std::string_view frontend_log_level(const std::optional<std::string>& level) {
    if (!level)
        return "info";
    // Only ASCII letters are lowered: "WARN" and "Warn" both match below, while "warning" is
    // unknown and ends as "info".
    std::string lower = *level;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "warn")
        return "warn";
    if (lower == "debug")
        return "debug";
    if (lower == "error")
        return "error";
    return "info";
}

std::string frontend_log_fields(const std::optional<JsonNode>& fields) {
    if (!fields || !fields->is_object())
        return {};
    // The keys are held as views, not copies, so the object they come from must outlive the
    // joining at the end.
    std::vector<std::pair<std::string_view, std::string>> kept;
    for (const auto& [key, value] : fields->as_object()) {
        if (!allowed_key(key))
            continue;
        // Each allowed key enters `kept` at most once, so it stays at twelve entries or fewer and
        // a linear search is enough.
        const bool seen = std::any_of(kept.begin(), kept.end(),
                                      [&k = key](const auto& e) { return e.first == k; });
        if (seen)
            continue;
        if (auto rendered = render_value(value))
            kept.emplace_back(key, std::move(*rendered));
    }
    // Byte order of the keys, whatever order the page wrote them in.
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // {"version": 2, "arch": "arm"} becomes "arch=arm version=2". Values are not quoted, so a
    // blank inside a text looks like the blank between fields.
    std::string out;
    for (const auto& [key, rendered] : kept) {
        if (!out.empty())
            out += ' ';
        out.append(key).append("=").append(rendered);
    }
    return out;
}

FrontendLogRecord frontend_log_record(const FrontendLogEvent& event) {
    const std::string_view level = frontend_log_level(event.level);
    FrontendLogRecord rec;
    rec.level = level == "error"   ? logger::Level::Error
                : level == "warn"  ? logger::Level::Warn
                : level == "debug" ? logger::Level::Debug
                                   : logger::Level::Info;
    const std::string fields = frontend_log_fields(event.fields);
    // The event name is free text and needs page_text; the target has already been mapped to a
    // fixed word. The separating blank is written only when fields follow, as in "[Sub:Burn]
    // event=start exit_code=0".
    rec.message = fmt::format("[{}] event={}{}{}", frontend_log_target(event.target),
                              page_text(event.event), fields.empty() ? "" : " ", fields);
    return rec;
}

api_response::ApiResponse log_frontend_event(const FrontendLogEvent& event) {
    const FrontendLogRecord rec = frontend_log_record(event);
    logger::log(rec.level, kLogTarget, rec.message);
    return api_response::ApiResponse::ok_empty();
}

}  // namespace tarnwick::system
