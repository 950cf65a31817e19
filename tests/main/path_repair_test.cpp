/*
 * Checks how missing tool folders are put in front of a PATH string. The candidate list comes from
 * the home folder, and a predicate says which folders exist, so no test depends on the machine's
 * real disk.
 */
#include "main/path_repair.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnwick::main {
namespace TARNWICK_UNITY_ID {

// The set is moved into the returned function, which can then outlive the argument.
std::function<bool(const std::string&)> existing(std::set<std::string> dirs) {
    return [dirs = std::move(dirs)](const std::string& p) { return dirs.contains(p); };
}

TEST(PathRepairTest, PutsExistingMissingCandidatesInFront) {
    struct Case {
        const char* path;
        std::set<std::string> exist;
        const char* expected;
    };
    // Each missing candidate goes in front of the result so far, so later candidates end up first:
    // `/usr/local/bin` precedes `/opt/homebrew/bin`. Components are compared as exact text.
    const Case cases[] = {
        {"/usr/bin:/bin:/usr/sbin:/sbin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
        // Present anywhere, even last: neither added again nor moved.
        {"/usr/bin:/usr/local/bin", {"/usr/local/bin"}, "/usr/bin:/usr/local/bin"},
        // A trailing "/" makes a different component.
        {"/usr/local/bin/", {"/usr/local/bin"}, "/usr/local/bin:/usr/local/bin/"},
        // Empty components survive.
        {"/usr/bin::/bin:", {"/opt/local/bin"}, "/opt/local/bin:/usr/bin::/bin:"},
        // Unset or empty PATH: the existing candidates alone.
        {"", {"/usr/local/bin", "/home/ada/.local/bin"}, "/usr/local/bin:/home/ada/.local/bin"},
        {"/bin", {}, "/bin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_path(c.path, path_candidates("/home/ada"), existing(c.exist)), c.expected)
            << c.path;
    }
}

TEST(PathRepairTest, AllCandidatesEndUpReversedAndRepairIsIdempotent) {
    auto candidates = path_candidates("/home/ada");
    ASSERT_EQ(candidates.size(), 8u);
    std::set<std::string> all(candidates.begin(), candidates.end());
    auto once = repair_path("/usr/bin", candidates, existing(all));
    EXPECT_TRUE(once.starts_with("/opt/local/sbin:/opt/local/bin:"));
    EXPECT_TRUE(once.ends_with(":/home/ada/.local/bin:/usr/bin"));
    // The second run finds all candidates present and so adds nothing.
    EXPECT_EQ(repair_path(once, candidates, existing(all)), once);
}

TEST(PathRepairTest, UnsetHomeGivesARootCandidate) {
    // An empty home is simply joined with `/.local/bin`, which leaves a path at the root.
    EXPECT_EQ(path_candidates("").front(), "/.local/bin");
}

}  // namespace
}  // namespace tarnwick::main
