/*
 * Turns JSON text into a JsonNode tree and reads typed values out of it. parse_json_node tries a
 * quick scan and otherwise lets nlohmann's SAX parser drive NodeBuilder, while node_from builds
 * the same kind of tree from values already in memory. The json_value conversions and enum lookups
 * word their errors without a place, and RecordReader adds the key and the record name. A
 * RecordReader keeps pointers into the node it was given, so that node must stay alive and
 * unchanged while fields are read.
 */
#include "utils/strict_json.h"

#include <cassert>
#include <exception>
#include <limits>

#include "utils/json_node_scan.h"
#include "utils/number_text.h"

namespace tarnwick::utils {

// Keeps the rule that a non-negative integer is Unsigned: 5 is stored as uint64 5, while -5 stays
// int64. unsigned_value and signed_value lean on it when they take Integer to mean negative.
JsonNode::JsonNode(std::int64_t i) {
    if (i < 0) {
        v_ = i;
    } else {
        v_ = static_cast<std::uint64_t>(i);
    }
}

namespace {

// One body for both nlohmann types, calling itself for the contents of arrays and objects. Members
// come out in the iteration order of the source object.
template <typename J>
JsonNode node_from(const J& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return JsonNode();
        case nlohmann::json::value_t::boolean:
            return JsonNode(value.template get<bool>());
        // An int put into a Json by code has this type even when it is positive. The signed
        // constructor makes such a value Unsigned, so it reads the same as one parsed from text.
        case nlohmann::json::value_t::number_integer:
            return JsonNode(value.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return JsonNode(value.template get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return JsonNode(value.template get<double>());
        case nlohmann::json::value_t::string:
            return JsonNode(value.template get_ref<const std::string&>());
        // JSON has no binary type, so the value becomes an array with one unsigned number per
        // byte.
        case nlohmann::json::value_t::binary: {
            JsonNode::Array bytes;
            for (std::uint8_t b : value.get_binary())
                bytes.emplace_back(std::uint64_t{b});
            return JsonNode(std::move(bytes));
        }
        case nlohmann::json::value_t::array: {
            JsonNode::Array items;
            items.reserve(value.size());
            for (const auto& item : value)
                items.push_back(node_from(item));
            return JsonNode(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            JsonNode::Object members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) {
                members.emplace_back(it.key(), node_from(it.value()));
            }
            return JsonNode(std::move(members));
        }
    }
    return JsonNode();
}

}  // namespace

JsonNode JsonNode::from(const Json& value) {
    return node_from(value);
}
JsonNode JsonNode::from(const OrderedJson& value) {
    return node_from(value);
}

const JsonNode* JsonNode::find(std::string_view key) const {
    if (!is_object())
        return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

OrderedJson JsonNode::to_ordered_json() const {
    switch (kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::Boolean:
            return as_bool();
        case Kind::Integer:
            return as_integer();
        case Kind::Unsigned:
            return as_unsigned();
        case Kind::Float:
            return as_float();
        case Kind::String:
            return as_string();
        case Kind::Array: {
            // Starting from array() keeps an empty array an array; a default-made value would come
            // out as null.
            OrderedJson out = OrderedJson::array();
            for (const auto& item : as_array())
                out.push_back(item.to_ordered_json());
            return out;
        }
        case Kind::Object: {
            OrderedJson out = OrderedJson::object();
            // emplace does nothing when the key is already there, which is why {"a":1,"a":2} comes
            // back as {"a":1}.
            for (const auto& [k, v] : as_object())
                out.emplace(k, v.to_ordered_json());
            return out;
        }
    }
    return nullptr;
}

// Both integer kinds are worded as "integer", and a container gives only its type, so a large
// array adds a single word to an error.
std::string JsonNode::describe() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return as_bool() ? "boolean `true`" : "boolean `false`";
        case Kind::Integer:
            return "integer `" + std::to_string(as_integer()) + "`";
        case Kind::Unsigned:
            return "integer `" + std::to_string(as_unsigned()) + "`";
        case Kind::Float:
            return "floating point `" + shortest_number_text(as_float()) + "`";
        case Kind::String:
            return "string " + dump_json(Json(as_string()));
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

namespace {

// Builds a JsonNode tree from nlohmann's SAX events. Containers on the stack are always the
// last element of their parent, so pointers to them stay valid while children are appended.
class NodeBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // place() never returns null, so the value events always let the parse go on. It is stopped
    // from here only by open() at the depth limit and by parse_error().
    bool null() { return place(JsonNode()) != nullptr; }
    bool boolean(bool b) { return place(JsonNode(b)) != nullptr; }
    // A number written with a minus sign arrives here, so -0 comes in as signed 0 and is stored as
    // Unsigned 0.
    bool number_integer(number_integer_t i) { return place(JsonNode(std::int64_t{i})) != nullptr; }
    bool number_unsigned(number_unsigned_t u) {
        return place(JsonNode(std::uint64_t{u})) != nullptr;
    }
    bool number_float(number_float_t d, const string_t&) {
        return place(JsonNode(double{d})) != nullptr;
    }
    bool string(string_t& s) { return place(JsonNode(std::move(s))) != nullptr; }
    // Parsing JSON text raises no binary event; nlohmann's SAX interface requires the handler all
    // the same.
    bool binary(binary_t&) { return place(JsonNode()) != nullptr; }

    bool start_object(std::size_t) { return open(JsonNode(JsonNode::Object{})); }
    // Held until the value arrives, when place() moves it into the member. One string is enough
    // for nested objects, because open() has placed the inner container under its own key before
    // the first inner key comes.
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonNode(JsonNode::Array{})); }
    bool end_array() { return close(); }

    // Returning false makes sax_parse return false, and parse_json_node then takes the text from
    // error().
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = strip_prefix(ex.what());
        return false;
    }

    JsonNode take() { return std::move(root_); }
    const std::optional<std::string>& error() const { return error_; }

  private:
    static std::string strip_prefix(std::string text) {
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (!text.empty() && text.front() == '[') {
            const auto end = text.find("] ");
            if (end != std::string::npos)
                text.erase(0, end + 2);
        }
        return text;
    }

    // Puts a value, or a container still to be filled, into the innermost open container and
    // returns its address there; with nothing open it becomes the root. Appending can move earlier
    // siblings in memory, but those are closed by then and no stack entry points at them.
    JsonNode* place(JsonNode value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        JsonNode* top = stack_.back();
        if (top->kind() == JsonNode::Kind::Array) {
            auto& items = top->as_array();
            items.push_back(std::move(value));
            return &items.back();
        }
        auto& members = top->as_object();
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }

    bool open(JsonNode container) {
        // Checked before placing: with 128 containers open the next is refused, so depth 128
        // passes and 129 fails. This also bounds the recursion of to_ordered_json over a tree
        // built here.
        if (stack_.size() >= kMaxJsonDepth) {
            error_ = "recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) +
                     " nested arrays or objects";
            return false;
        }
        // The stack must hold the address inside the tree, not that of the argument, or the
        // children would be added to a value that is about to go away.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    // The parser reports an end only for a container whose start was accepted, so the stack is not
    // empty here.
    bool close() {
        stack_.pop_back();
        return true;
    }

    JsonNode root_;
    std::vector<JsonNode*> stack_;
    std::string key_;
    std::optional<std::string> error_;
};

}  // namespace

Result<JsonNode> parse_json_node(std::string_view text) {
    // Most texts are plain and read quickly; the full parser reads the rest and words every
    // error.
    if (auto quick = scan_plain_json(text))
        return std::move(*quick);
    NodeBuilder builder;
    bool parsed = false;
    try {
        // sax_parse is strict by default, so anything but white space after the value is a parse
        // error. What is thrown on the way, such as std::bad_alloc while the tree grows, is turned
        // into an Error below.
        parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    if (!parsed)
        return fail(builder.error().value_or("invalid JSON text"));
    return builder.take();
}

std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out.append(text);
    if (names.empty()) {
        out.append("`, there are no variants");
        return out;
    }
    out.append("`, expected one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out.append(", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

// The position found is what RecordReader::enum_converter casts to the enumeration, so the names
// must stand in the order of enumerators that count up from 0 without gaps.
Result<std::size_t> enum_index_from_text(std::string_view text, const EnumNames& names) {
    for (std::size_t i = 0; i < names.names.size(); ++i) {
        if (names.names[i] == text)
            return i;
    }
    return fail(unknown_variant_message(text, names.names));
}

Result<std::size_t> enum_index_from_json(const JsonNode& node, const EnumNames& names) {
    if (!node.is_string()) {
        return fail("invalid type: " + node.describe() + ", expected " +
                    std::string(names.expected));
    }
    return enum_index_from_text(node.as_string(), names);
}

namespace json_value {

namespace {

std::unexpected<Error> wrong_type(const JsonNode& node, std::string_view expected) {
    return fail("invalid type: " + node.describe() + ", expected " + std::string(expected));
}

// For an integer that does not fit, as opposed to a value of another type: 300 read as u8 gives
// "invalid value: integer `300`, expected u8".
std::unexpected<Error> out_of_range(const JsonNode& node, std::string_view expected) {
    return fail("invalid value: " + node.describe() + ", expected " + std::string(expected));
}

template <typename U>
Result<U> unsigned_value(const JsonNode& node, std::string_view expected) {
    switch (node.kind()) {
        case JsonNode::Kind::Unsigned:
            if (node.as_unsigned() > std::numeric_limits<U>::max()) {
                return out_of_range(node, expected);
            }
            return static_cast<U>(node.as_unsigned());
        case JsonNode::Kind::Integer:
            return out_of_range(node, expected);
        default:
            return wrong_type(node, expected);
    }
}

template <typename I>
Result<I> signed_value(const JsonNode& node, std::string_view expected) {
    switch (node.kind()) {
        case JsonNode::Kind::Unsigned:
            // The limit is widened to uint64 so that both sides are unsigned. For i32, 2147483647
            // passes and 2147483648 is refused.
            if (node.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return out_of_range(node, expected);
            }
            return static_cast<I>(node.as_unsigned());
        // An Integer is always negative, so only the lower bound needs a check: -2147483648 fits
        // i32 and -2147483649 does not.
        case JsonNode::Kind::Integer:
            if (node.as_integer() < std::numeric_limits<I>::min()) {
                return out_of_range(node, expected);
            }
            return static_cast<I>(node.as_integer());
        default:
            return wrong_type(node, expected);
    }
}

}  // namespace

Result<std::string> text(const JsonNode& node) {
    if (!node.is_string())
        return wrong_type(node, "a string");
    return node.as_string();
}

Result<bool> boolean(const JsonNode& node) {
    if (node.kind() != JsonNode::Kind::Boolean)
        return wrong_type(node, "a boolean");
    return node.as_bool();
}

Result<std::uint64_t> u64(const JsonNode& node) {
    return unsigned_value<std::uint64_t>(node, "u64");
}
Result<std::uint32_t> u32(const JsonNode& node) {
    return unsigned_value<std::uint32_t>(node, "u32");
}
Result<std::uint8_t> u8(const JsonNode& node) {
    return unsigned_value<std::uint8_t>(node, "u8");
}
Result<std::int64_t> i64(const JsonNode& node) {
    return signed_value<std::int64_t>(node, "i64");
}
Result<std::int32_t> i32(const JsonNode& node) {
    return signed_value<std::int32_t>(node, "i32");
}

// Integers beyond 2^53 in magnitude may be rounded to the nearest double: 9007199254740993 reads
// as 9007199254740992.
Result<double> f64(const JsonNode& node) {
    switch (node.kind()) {
        case JsonNode::Kind::Float:
            return node.as_float();
        case JsonNode::Kind::Integer:
            return static_cast<double>(node.as_integer());
        case JsonNode::Kind::Unsigned:
            return static_cast<double>(node.as_unsigned());
        default:
            return wrong_type(node, "f64");
    }
}

}  // namespace json_value

// One pass over the members puts a pointer to each known value into the slot with the same index
// as its name. A key that matches no name is passed over, whatever it holds.
RecordReader::RecordReader(const JsonNode& node, std::string_view record,
                           std::initializer_list<std::string_view> fields)
    : record_(record) {
    assert(fields.size() <= kMaxFields);
    for (std::string_view name : fields) {
        // Keeps the writes inside names_ where assert is compiled out.
        if (count_ == kMaxFields)
            break;
        names_[count_++] = name;
    }
    if (!node.is_object()) {
        fail("invalid type: " + node.describe() + ", expected " + std::string(record_));
        return;
    }
    for (const auto& [key, value] : node.as_object()) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (names_[i] != key)
                continue;
            // The slot points at the node even when its value is null, so a null followed by a
            // second value counts as a duplicate too. With "a" as the only known field,
            // {"a":1,"b":2,"b":3} passes and {"a":1,"a":2} fails.
            if (slots_[i] != nullptr) {
                fail("duplicate field `" + key + "` in " + std::string(record_));
                return;
            }
            slots_[i] = &value;
            break;
        }
    }
}

// A key that was not listed in the constructor gives null just like one the object lacks, so a
// field that is read but not listed always looks missing. Unlike lookup(), this does not check
// ok().
const JsonNode* RecordReader::get(std::string_view key) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (names_[i] == key)
            return slots_[i];
    }
    return nullptr;
}

// Null after a failure is what makes later field calls do nothing more than reset an optional
// output. The required forms test ok() again to tell this case from a key that is missing.
const JsonNode* RecordReader::lookup(std::string_view key) const {
    if (!ok())
        return nullptr;
    return get(key);
}

// Within the class this name hides tarnwick::fail: it records the error and comes back, so the
// calling method has to return by itself. Later texts are dropped, which keeps the first cause.
void RecordReader::fail(std::string text) {
    if (ok())
        error_.emplace(std::move(text));
}

// Completes a conversion's text: "invalid type: null, expected u8" becomes "invalid type: null,
// expected u8 at `size` in struct Box" for key size and record struct Box.
void RecordReader::fail_at(std::string_view key, std::string problem) {
    problem.append(" at `").append(key).append("` in ").append(record_);
    fail(std::move(problem));
}

// The index counts from zero, so a bad third element of tags is reported at "tags[2]".
void RecordReader::fail_element(std::string_view key, std::size_t index, std::string problem) {
    problem.append(" at `")
        .append(key)
        .append("[")
        .append(std::to_string(index))
        .append("]` in ")
        .append(record_);
    fail(std::move(problem));
}

void RecordReader::missing(std::string_view key) {
    fail("missing field `" + std::string(key) + "` in " + std::string(record_));
}

void RecordReader::wrong_kind(std::string_view key, const JsonNode& node,
                              std::string_view expected) {
    fail_at(key, "invalid type: " + node.describe() + ", expected " + std::string(expected));
}

// Checks the tag alone, since which other keys are known depends on the variant it names. The
// result is a position in tags, so the caller must tell variants apart in that same order.
Result<std::size_t> read_variant_tag(const JsonNode& node, std::string_view record,
                                     std::string_view tag_key,
                                     std::span<const std::string_view> tags) {
    if (!node.is_object()) {
        return fail("invalid type: " + node.describe() + ", expected " + std::string(record));
    }
    const JsonNode* tag = nullptr;
    // Goes over all members instead of using find(), which would return the first of two tags and
    // leave the second unnoticed.
    for (const auto& [key, value] : node.as_object()) {
        if (key != tag_key)
            continue;
        if (tag != nullptr) {
            return fail("duplicate field `" + key + "` in " + std::string(record));
        }
        tag = &value;
    }
    const std::string where = " at `" + std::string(tag_key) + "` in " + std::string(record);
    if (tag == nullptr) {
        return fail("missing field `" + std::string(tag_key) + "` in " + std::string(record));
    }
    // A null tag is present but not a string, so it fails here as a wrong type and not as a
    // missing field.
    if (!tag->is_string()) {
        return fail("invalid type: " + tag->describe() + ", expected variant identifier" + where);
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == tag->as_string())
            return i;
    }
    return fail(unknown_variant_message(tag->as_string(), tags) + where);
}

}  // namespace tarnwick::utils
