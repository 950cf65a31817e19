/*
 * These tests read back the checksum key that a program carries in its own bytes as a marked text
 * record. The same reader is tried on byte strings in memory, on files larger than one read, and
 * on the running test program, whose record must agree with the built-in key. Records are made
 * with checksum_key_record, and the malformed ones are put together by hand from the opening
 * marker.
 */
#include "security/program_checksum_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_data_dir.h"
#include "utils/process_paths.h"

namespace tarnwick::security {
namespace TARNWICK_UNITY_ID {

const std::string kKeyA(64, 'a');
// Also 64 hex digits, so a refusal of the two keys together comes from their difference and not
// from a bad length.
const std::string kKeyB = std::string(63, 'b') + "0";

std::string record(const std::string& hex, bool release = false) {
    return checksum_key_record({hex, release});
}

TEST(ProgramChecksumKey, ReadsTheOneKeyAProgramRecords) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string hex;  // empty: refused
        bool release = false;
        // A part of the expected message, looked at only when hex is empty.
        std::string error{};
    };
    const std::string open(kChecksumKeyRecordOpen);
    // The first row gives its length, 1 + 3 + 2 = 6 bytes, because a plain C string would end at
    // the first zero byte. Its literal is split since the E of "ELF" would otherwise be read as a
    // further hex digit of \x7f. Repeated records count as one key when they differ only in letter
    // case, and the result is lower case. The same key as both release and development is a
    // conflict.
    const std::vector<Case> cases = {
        {"a record among binary bytes",
         std::string("\x7f"
                     "ELF\0\0",
                     6) +
             record(kKeyA) + '\0',
         kKeyA},
        {"a release record", record(kKeyB, true), kKeyB, true},
        {"the same record twice, in two cases", record(kKeyA) + "xx" + record(std::string(64, 'A')),
         kKeyA},
        {"the marker alone before the record (as a reader's own search text)",
         open + std::string(1, '\0') + record(kKeyA), kKeyA},
        {"no record", "#!/bin/sh\necho hi\n", "", false, "carries no record"},
        {"a record cut short", open + "development " + kKeyA, "", false, "carries no record"},
        {"a key of the wrong length", open + "development " + kKeyA + "a>>", "", false,
         "carries no record"},
        {"an unknown kind", open + "test " + kKeyA + ">>", "", false, "carries no record"},
        {"two keys", record(kKeyA) + record(kKeyB), "", false,
         "records of more than one checksum key: " + kKeyA + " and " + kKeyB},
        {"one key as release and as development", record(kKeyA) + record(kKeyA, true), "", false,
         "more than one checksum key"},
    };
    for (const Case& c : cases) {
        const auto got = checksum_key_in_bytes(c.bytes);
        if (c.hex.empty()) {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_NE(got.error().message.find(c.error), std::string::npos)
                << c.what << ": " << got.error().message;
            // A refused row has no key to compare, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message;
        EXPECT_EQ(got->public_key_hex, c.hex) << c.what;
        EXPECT_EQ(got->release, c.release) << c.what;
    }
}

// A file is read in pieces: a record across the seam of two pieces is still found, and a
// second key far from the first still counts.
TEST(ProgramChecksumKey, ReadsAFileInPiecesAcrossTheirSeams) {
    testing::TempFolder dir;
    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before the path is returned.
    const auto write = [&](const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Bytes of filler before the record. With 40 bytes left before the 1 MiB mark, the 64-digit
    // key has to cross it. The others put one byte before the mark, start right on it, and cross
    // the third mark after 7 bytes.
    for (const std::size_t before : {kPiece - 40, kPiece - 1, kPiece, 3 * kPiece - 7}) {
        const auto path = write("seam", std::string(before, 'x') + record(kKeyA) + "tail");
        const auto got = checksum_key_in_file(path);
        ASSERT_TRUE(got.has_value()) << before << ": " << got.error().message;
        EXPECT_EQ(got->public_key_hex, kKeyA) << before;
    }
    // More than 2 MiB lie between the two records, so the reader cannot stop at the first key it
    // finds.
    const auto two = write("two", record(kKeyA) + std::string(2 * kPiece, 'x') + record(kKeyB));
    EXPECT_FALSE(checksum_key_in_file(two).has_value());
    EXPECT_FALSE(checksum_key_in_file(dir.path() / "missing").has_value());
}

// What the build compiles in is what a reader of the program file finds.
TEST(ProgramChecksumKey, ThisProgramRecordsTheKeyItWasBuiltWith) {
    const auto exe = utils::current_executable_path();
    ASSERT_TRUE(exe.has_value());
    // This reads the whole test program, and two different keys are refused. A complete record of
    // another key stored as one literal in any linked source would therefore make this test fail,
    // which is a reason to build sample records at run time.
    const auto got = checksum_key_in_file(*exe);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const ChecksumKey built = builtin_checksum_key();
    EXPECT_TRUE(same_checksum_key(got->public_key_hex, built.public_key_hex));
    EXPECT_EQ(got->release, built.release);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::security
