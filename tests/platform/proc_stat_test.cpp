/*
 * Pins down how one line of a process's stat entry becomes a ProcStat, first with made-up lines
 * through parse_proc_stat, then with live pids through read_proc_stat. The made-up lines are put
 * together from a head, kMiddle, a start time and kTail, so each case changes only the part it is
 * about.
 */
#include "platform/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tarnwick::platform {
namespace TARNWICK_UNITY_ID {

// Fields 5 to 21, then the start time (22) and a few more.
const std::string kMiddle = " 1 1 0 -1 4194560 100 0 0 0 3 1 0 0 20 0 1 0 ";
const std::string kTail = " 12345678 3000000 400 18446744073709551615";

TEST(ProcStat, ReadsNameStateParentAndStartOfALine) {
    struct Case {
        const char* what;
        std::string line;
        std::optional<ProcStat> expected;
    };
    // The name with parentheses holds a decoy: ending it at the first ")" would give "a", state Z
    // and parent 1, while ending it at the last one gives parent 3.
    const Case cases[] = {
        {"a plain name", "42 (ffmpeg) S 7" + kMiddle + "9876" + kTail + "\n",
         ProcStat{"ffmpeg", 'S', 7, 9876}},
        {"a name with blanks and parentheses", "42 (a) Z 1 (b)) Z 3" + kMiddle + "55" + kTail,
         ProcStat{"a) Z 1 (b)", 'Z', 3, 55}},
        {"an empty name", "42 () R 1" + kMiddle + "1" + kTail, ProcStat{"", 'R', 1, 1}},
        {"cut before the start time", "42 (x) S 7" + kMiddle, std::nullopt},
        {"a start time that is not a number", "42 (x) S 7" + kMiddle + "9a" + kTail, std::nullopt},
        {"no closing parenthesis", "42 (x S 7" + kMiddle + "1" + kTail, std::nullopt},
        {"a state of two letters", "42 (x) SS 7" + kMiddle + "1" + kTail, std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = parse_proc_stat(c.line);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Both sides are empty here, so there are no fields to compare.
        if (!got)
            continue;
        EXPECT_EQ(got->comm, c.expected->comm);
        EXPECT_EQ(got->state, c.expected->state);
        EXPECT_EQ(got->ppid, c.expected->ppid);
        EXPECT_EQ(got->start_ticks, c.expected->start_ticks);
    }
}

TEST(ProcStat, ReadsThisProcessAndNoMissingOne) {
    const auto self = read_proc_stat(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->ppid, ::getppid());
    // The process is running while it reads its own entry.
    EXPECT_EQ(self->state, 'R');
    EXPECT_GT(self->start_ticks, 0u);
    EXPECT_FALSE(read_proc_stat(2147483646).has_value());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::platform
