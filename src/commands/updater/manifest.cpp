/*
 * Turns the JSON text of an update manifest into an update record, and compares semantic versions.
 * Both public readers go through one shared reader that parses the JSON, gathers the known fields
 * and passes them to a callback: one builds the whole record for a platform, the other takes just
 * the version. Versions in manifests and in comparisons pass the same parser, so a version
 * accepted here can later be compared. Dates are read into Unix seconds and can be written back as
 * UTC text. Failures are returned as results, and the first one found ends the read.
 */
#include "commands/updater/manifest.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <vector>

#include "utils/strict_json.h"

namespace tarnwick::commands::updater {

namespace {

using utils::JsonNode;

// The identifiers in `pre` are views into the parsed text, so a SemVer must not outlive the string
// it came from. An empty `pre` means a plain release.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string_view> pre;
};

// An empty string is not a number, so empty version parts are refused by the callers.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one of the three core numbers. "0" is accepted but "01" is not.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return false;
    // The text is known to be digits, so what can still fail is the range: 18446744073709551616,
    // one past the 64-bit maximum, gives an error code and is refused.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// parser relies on this to refuse a dangling separator, as in "1.2.3-", whose one pre-release
// identifier is empty.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Drops a single lowercase "v"; a second one stays and makes the core number fail.
std::string_view strip_v(std::string_view text) {
    if (text.starts_with('v'))
        text.remove_prefix(1);
    return text;
}

// Cuts the text from the back. "v1.2.3-rc.1+build-5" loses its "v", then "build-5" is checked and
// dropped, then "rc" and "1" become the pre-release, and "1.2.3" is left for the core.
std::optional<SemVer> parse_semver(std::string_view text) {
    text = strip_v(text);
    // Build metadata has to go first, because it may itself hold a "-": in "1.2.3+a-b" the dash
    // would otherwise be taken for the start of a pre-release. It is checked but not stored, so it
    // has no effect on comparison.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view id : split(text.substr(plus + 1), '.')) {
            if (!is_identifier(id))
                return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    SemVer v;
    // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-alpha-2".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (std::string_view id : v.pre) {
            if (!is_identifier(id))
                return std::nullopt;
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch)) {
        return std::nullopt;
    }
    return v;
}

// Returns -1, 0 or 1 for one pair of pre-release identifiers. Numeric ones are compared as text
// rather than converted, so their length cannot overflow anything: "12" beats "9" because it is
// longer.
int compare_identifiers(std::string_view a, std::string_view b) {
    const bool an = all_digits(a);
    const bool bn = all_digits(b);
    if (an && bn) {
        // Compare as numbers of any length: longer (without leading zeros) is larger.
        const auto strip = [](std::string_view s) {
            while (s.size() > 1 && s[0] == '0')
                s.remove_prefix(1);
            return s;
        };
        a = strip(a);
        b = strip(b);
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        // With equal lengths, text order of digits is number order.
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (an != bn)
        return an ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    // Byte order, so upper case sorts before lower case: "RC" is less than "rc".
    const int c = a.compare(b);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Also used on bools, where false sorts before true: for 1.0.0 against 1.0.0-rc the "has no
// pre-release" flags are true and false, which gives 1, the release being newer.
template <typename T>
int three_way(T a, T b) {
    return a < b ? -1 : (a == b ? 0 : 1);
}

// Reads two decimal digits at `at`.
bool two_digits(std::string_view s, std::size_t at, int& out) {
    // The length test comes first, so callers may pass a position past the end and get false.
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
        return false;
    out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

Result<std::string> string_field(const JsonNode& node, std::string_view key) {
    if (!node.is_string()) {
        return fail("invalid type for `" + std::string(key) + "`: " + node.describe() +
                    ", expected a string");
    }
    return node.as_string();
}

// A missing field and an explicit null both succeed with an empty optional; a value of another
// type is an error, not treated as absent.
Result<std::optional<std::string>> optional_string_field(const JsonNode* node,
                                                         std::string_view key) {
    if (node == nullptr || node->is_null())
        return std::optional<std::string>();
    auto s = string_field(*node, key);
    if (!s)
        return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// The package location from `holder` (a platform entry or the manifest itself).
Result<void> read_location(const JsonNode& holder, UpdateRecord& out) {
    const auto missing = [](std::string_view key) {
        return fail("the `" + std::string(key) + "` field was not set on the updater response");
    };
    const JsonNode* url = holder.find("url");
    if (url == nullptr || url->is_null())
        return missing("url");
    auto url_text = string_field(*url, "url");
    if (!url_text)
        return std::unexpected(url_text.error());
    const JsonNode* signature = holder.find("signature");
    if (signature == nullptr || signature->is_null())
        return missing("signature");
    auto sig_text = string_field(*signature, "signature");
    if (!sig_text)
        return std::unexpected(sig_text.error());
    // Written only once both fields have been read, so a failure leaves `out` as it was.
    out.url = std::move(*url_text);
    out.signature = std::move(*sig_text);
    return {};
}

}  // namespace

Result<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_semver(a);
    const auto vb = parse_semver(b);
    if (!va || !vb)
        return fail("invalid semantic version");
    if (int c = three_way(va->major, vb->major); c != 0)
        return c;
    if (int c = three_way(va->minor, vb->minor); c != 0)
        return c;
    if (int c = three_way(va->patch, vb->patch); c != 0)
        return c;
    // A pre-release sorts before its release.
    if (va->pre.empty() || vb->pre.empty())
        return three_way(va->pre.empty(), vb->pre.empty());
    // The first differing identifier decides.
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
        if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0)
            return c;
    }
    // When all shared identifiers are equal, the longer list is newer: "1.0.0-rc" sorts before
    // "1.0.0-rc.1".
    return three_way(va->pre.size(), vb->pre.size());
}

// Gives Unix seconds in UTC. "2024-01-01T00:30:00+01:00" is day 19723, so 1704067200 + 1800 - 3600
// = 1704065400, which is 23:30 on the day before.
Result<ReleaseDate> parse_rfc3339(std::string_view s) {
    const auto bad = [] { return fail("invalid RFC 3339 date"); };
    int year_hi = 0;
    int year_lo = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // The shortest valid form has 20 characters, "2024-01-01T00:00:00Z". Testing the size first
    // makes the fixed positions that follow readable without further checks.
    if (s.size() < 20 || !two_digits(s, 0, year_hi) || !two_digits(s, 2, year_lo) || s[4] != '-' ||
        !two_digits(s, 5, month) || s[7] != '-' || !two_digits(s, 8, day) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !two_digits(s, 11, hour) ||
        s[13] != ':' || !two_digits(s, 14, minute) || s[16] != ':' || !two_digits(s, 17, second)) {
        return bad();
    }
    std::size_t at = 19;
    // A fraction needs at least one digit and is then skipped; the result has whole seconds.
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t digits_start = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            ++at;
        if (at == digits_start)
            return bad();
    }
    int offset_seconds = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh = 0;
        int om = 0;
        if (!two_digits(s, at + 1, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
            !two_digits(s, at + 4, om) || oh > 23 || om > 59) {
            return bad();
        }
        // "+05:30" gives 19800 and "-05:30" gives -19800. The sign is read before `at` moves past
        // the six characters of the offset.
        offset_seconds = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return bad();
    }
    if (at != s.size())
        return bad();

    using namespace std::chrono;
    const year_month_day ymd{year{year_hi * 100 + year_lo}, std::chrono::month(unsigned(month)),
                             std::chrono::day(unsigned(day))};
    // The calendar check refuses days such as 30 February. A second of 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59)
        return bad();
    const std::int64_t days = sys_days(ymd).time_since_epoch().count();
    return ReleaseDate{days * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds};
}

// Inverse of the parser for whole seconds, always written with a zero offset.
std::string utc_rfc3339(std::int64_t unix_seconds) {
    using namespace std::chrono;
    std::int64_t days = unix_seconds / 86'400;
    std::int64_t rest = unix_seconds % 86'400;
    // Division rounds toward zero, so times before 1970 need a borrowed day: -1 gives day 0 and
    // rest -1, which become day -1 and 86399, printed as 1969-12-31T23:59:59+00:00.
    if (rest < 0) {
        rest += 86'400;
        --days;
    }
    const year_month_day ymd{sys_days(std::chrono::days(days))};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", int(ymd.year()),
                       unsigned(ymd.month()), unsigned(ymd.day()), rest / 3600, rest / 60 % 60,
                       rest % 60);
}

namespace {

// The offered version without a leading "v" ("name" when "version" is missing).
Result<std::string> manifest_version(const utils::RecordReader& fields) {
    const JsonNode* version = fields.get("version");
    if (version == nullptr || version->is_null())
        version = fields.get("name");
    if (version == nullptr || version->is_null())
        return fail("the `version` field was not set on the updater response");
    auto version_text = string_field(*version, "version");
    if (!version_text)
        return std::unexpected(version_text.error());
    // Parsed just to validate; the returned text keeps its pre-release and build metadata.
    if (!parse_semver(*version_text))
        return fail("invalid value for `version`: `" + *version_text + "`");
    return std::string(strip_v(*version_text));
}

using ManifestRead =
    std::function<Result<UpdateRecord>(const JsonNode& root, const utils::RecordReader& fields)>;

// Reads the manifest's JSON and its known fields, then hands both to `read`.
Result<UpdateRecord> read_manifest(std::string_view body, const ManifestRead& read) {
    auto root = utils::parse_json_node(body);
    if (!root)
        return fail("failed to read the update manifest: " + root.error().text());
    const utils::RecordReader fields(
        *root, "the update manifest",
        {"version", "name", "notes", "pub_date", "platforms", "url", "signature"});
    // The callback runs only when the fields were read without error, so it need not check that
    // again.
    if (!fields.ok())
        return fields.failure();
    return read(*root, fields);
}

// Checks the version, notes and date before the location, so a malformed one of these is reported
// even when the platform has no entry.
Result<UpdateRecord> record_for_platform(const JsonNode& root, const utils::RecordReader& fields,
                                         std::string_view platform) {
    UpdateRecord record;
    auto version = manifest_version(fields);
    if (!version)
        return std::unexpected(version.error());
    record.version = std::move(*version);

    auto notes = optional_string_field(fields.get("notes"), "notes");
    if (!notes)
        return std::unexpected(notes.error());
    record.notes = std::move(*notes);

    auto date_text = optional_string_field(fields.get("pub_date"), "pub_date");
    if (!date_text)
        return std::unexpected(date_text.error());
    if (*date_text) {
        auto date = parse_rfc3339(**date_text);
        if (!date)
            return fail("invalid value for `pub_date`: `" + **date_text + "`");
        record.date = *date;
    }

    const JsonNode* platforms = fields.get("platforms");
    // When `platforms` is present it decides alone: a platform missing from it is an error, even
    // if the manifest also has a top-level `url` and `signature`. Those are used only when
    // `platforms` is absent or null.
    if (platforms != nullptr && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return fail("invalid type for `platforms`: " + platforms->describe() +
                        ", expected a map");
        }
        const JsonNode* entry = platforms->find(platform);
        if (entry == nullptr || entry->is_null()) {
            return fail("the platform `" + std::string(platform) +
                        "` was not found in the response `platforms` object");
        }
        if (!entry->is_object()) {
            return fail("invalid type for `platforms." + std::string(platform) +
                        "`: " + entry->describe() + ", expected a map");
        }
        if (auto ok = read_location(*entry, record); !ok)
            return std::unexpected(ok.error());
    } else if (auto ok = read_location(root, record); !ok) {
        return std::unexpected(ok.error());
    }
    return record;
}

}  // namespace

Result<UpdateRecord> parse_update_manifest(std::string_view body, std::string_view platform) {
    return read_manifest(body, [platform](const JsonNode& root, const utils::RecordReader& fields) {
        return record_for_platform(root, fields, platform);
    });
}

// Succeeds for a manifest whose date is malformed or that has no package for this platform, since
// the callback looks at nothing but the version.
Result<std::string> parse_update_manifest_version(std::string_view body) {
    auto record = read_manifest(body, [](const JsonNode&, const utils::RecordReader& fields) {
        auto version = manifest_version(fields);
        if (!version)
            return Result<UpdateRecord>(std::unexpected(version.error()));
        return Result<UpdateRecord>(UpdateRecord{.version = std::move(*version)});
    });
    if (!record)
        return std::unexpected(record.error());
    return std::move(record->version);
}

}  // namespace tarnwick::commands::updater
