#include "security/program_checksum_key.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "utils/ascii_text.h"

namespace tarnwick::security {

namespace {

// "release" or "development", a blank, 64 hexadecimal characters.
constexpr std::size_t kLongestRecord = kChecksumKeyRecordOpen.size() +
                                       std::string_view("development ").size() + 64 +
                                       kChecksumKeyRecordClose.size();

// Collects the distinct keys of the records in a stream of pieces. A record cut by the end of
// a piece is found in the next, which begins with the last kLongestRecord - 1 bytes of this one.
class RecordScan {
  public:
    // Looks at every record that starts in `text` before `starts_before`.
    void scan(std::string_view text, std::size_t starts_before) {
        std::size_t at = 0;
        while ((at = text.find(kChecksumKeyRecordOpen, at)) != std::string_view::npos &&
               at < starts_before) {
            if (auto key = record_at(text.substr(at)))
                add(std::move(*key));
            ++at;
        }
    }

    Result<ChecksumKey> outcome() && {
        if (keys_.empty())
            return fail("the program carries no record of its checksum key");
        if (keys_.size() > 1)
            return fail("the program carries records of more than one checksum key: " +
                        keys_[0].public_key_hex + " and " + keys_[1].public_key_hex);
        return std::move(keys_.front());
    }

  private:
    static std::optional<ChecksumKey> record_at(std::string_view text) {
        text.remove_prefix(kChecksumKeyRecordOpen.size());
        const std::size_t close = text.find(kChecksumKeyRecordClose);
        if (close == std::string_view::npos || close > kLongestRecord)
            return std::nullopt;
        auto key = parse_checksum_key_file(text.substr(0, close));
        if (!key || text.substr(0, close).ends_with('\n'))
            return std::nullopt;
        return std::move(*key);
    }

    void add(ChecksumKey key) {
        key.public_key_hex = utils::ascii_lower(key.public_key_hex);
        const bool known = std::any_of(keys_.begin(), keys_.end(), [&](const ChecksumKey& k) {
            return k.public_key_hex == key.public_key_hex && k.release == key.release;
        });
        if (!known)
            keys_.push_back(std::move(key));
    }

    std::vector<ChecksumKey> keys_;
};

}  // namespace

std::string checksum_key_record(const ChecksumKey& key) {
    return std::string(kChecksumKeyRecordOpen) + (key.release ? "release " : "development ") +
           key.public_key_hex + std::string(kChecksumKeyRecordClose);
}

Result<ChecksumKey> checksum_key_in_bytes(std::string_view bytes) {
    RecordScan scan;
    scan.scan(bytes, bytes.size());
    return std::move(scan).outcome();
}

Result<ChecksumKey> checksum_key_in_file(const std::filesystem::path& program) {
    std::ifstream in(program, std::ios::binary);
    if (!in)
        return fail("the program cannot be read");
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    constexpr std::size_t kCarry = kLongestRecord - 1;
    std::vector<char> buffer(kCarry + kPiece);
    std::size_t carried = 0;
    RecordScan scan;
    for (;;) {
        in.read(buffer.data() + carried, static_cast<std::streamsize>(kPiece));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        const std::size_t held = carried + got;
        const std::string_view text(buffer.data(), held);
        if (got == 0 || !in) {
            // The end: every start counts.
            scan.scan(text, held);
            break;
        }
        // A record starting in the last kCarry bytes may be cut; it is looked at next time.
        const std::size_t keep = std::min(kCarry, held);
        scan.scan(text, held - keep);
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(held - keep),
                  buffer.begin() + static_cast<std::ptrdiff_t>(held), buffer.begin());
        carried = keep;
    }
    if (in.bad())
        return fail("the program cannot be read");
    return std::move(scan).outcome();
}

}  // namespace tarnwick::security
