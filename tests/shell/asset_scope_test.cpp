/*
 * Checks which paths an asset scope admits, from fixed patterns, from folders handed to the
 * constructor and from files or folders added at run time. Requests go through resolve_request,
 * which takes percent-encoded text, while allows is asked about plain paths. The tests create none
 * of the files they name. The last test instead derives the path variables from the process
 * environment, which it changes and then puts back.
 */
#include "shell/asset_scope.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace TARNWICK_UNITY_ID {

// Fixed values keep the results independent of the account that runs the tests.
PathVariables vars() {
    PathVariables v;
    v.home = "/home/ada";
    v.data = "/home/ada/.local/share";
    v.local_data = v.data;
    v.font = "/home/ada/.local/share/fonts";
    return v;
}

TEST(AssetScopeTest, JudgesRequestPathsByWholeComponentsAfterOneDecoding) {
    AssetScope scope(default_scope_patterns(), vars(), {"/opt/fc-extra"});
    struct Case {
        const char* request;
        bool allowed;
    };
    // Decoding has to come before the check for parent segments:
    // "/usr/share/fonts%2F..%2F..%2Fetc%2Fpasswd" shows its ".." components only once "%2F" has
    // become "/". A second decoding would turn "%252E%252E" into ".." and refuse a path that is
    // expected to pass.
    const Case cases[] = {
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", true},
        {"%2Fusr%2Fshare%2Ffonts%2Fa.ttf", true},  // encoded separators decode once
        {"/usr/share/fonts/deep/er/still/a.otf", true},
        {"/home/ada/.fonts/x.ttf", true},              // $HOME
        {"/home/ada/.local/share/fonts/x.ttf", true},  // $FONT and $DATA/fonts
        {"/opt/fc-extra/x.ttf", true},                 // a fontconfig folder
        {"/usr//share/./fonts/a.ttf", true},           // "." and "//" are harmless
        {"/usr/share/fonts", false},                   // the folder itself is no file
        {"/usr/share/fonts-evil/a.ttf", false},        // look-alike folder
        {"/usr/share/fontsX/a.ttf", false},
        {"/usr/share/font/a.ttf", false},
        {"/usr/share/fonts/../../../etc/passwd", false},  // parent segments refused
        {"/usr/share/fonts/%2E%2E/%2E%2E/etc/passwd", false},
        {"/usr/share/fonts%2F..%2F..%2Fetc%2Fpasswd", false},
        {"/usr/share/fonts/%252E%252E/x", true},  // decoded once: a file named "%2E%2E"
        {"/usr/share/fonts/a%00.ttf", false},     // NUL
        {"/usr/share/fonts/a%zz", false},         // malformed escape
        {"/usr/share/fonts/a%2", false},
        {"usr/share/fonts/a.ttf", false},  // relative
        {"", false},
        {"/etc/passwd", false},
        {"C:/Windows/Fonts/arial.ttf", false},    // not an absolute path here
        {"/home/ada/Library/Fonts/x.ttf", true},  // the macOS pattern, under $HOME
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope.resolve_request(c.request).has_value(), c.allowed) << c.request;
    }
}

TEST(AssetScopeTest, PatternsWithUnknownVariablesAdmitNothing) {
    // If an unset variable were replaced by empty text, a pattern under $HOME for ".fonts" would
    // turn into "/.fonts" and admit a folder at the root.
    PathVariables none;  // no HOME, no data folder
    AssetScope scope(default_scope_patterns(), none);
    EXPECT_FALSE(scope.allows("/.fonts/x.ttf"));
    EXPECT_FALSE(scope.allows("/fonts/x.ttf"));
    EXPECT_TRUE(scope.allows("/usr/share/fonts/x.ttf"));
    for (const auto& d : scope.directories())
        EXPECT_TRUE(d.is_absolute()) << d;
}

TEST(AssetScopeTest, RunTimeAdditionsAdmitPickedFilesAndWholeFolders) {
    AssetScope scope(default_scope_patterns(), vars());
    // Refused first, so that the later acceptance can only come from the addition.
    EXPECT_FALSE(scope.allows("/media/videos/a.mp4"));
    scope.allow_file("/media/videos/a.mp4");
    EXPECT_TRUE(scope.allows("/media/videos/a.mp4"));
    EXPECT_FALSE(scope.allows("/media/videos/b.mp4"));  // a picked file admits only itself

    // The trailing slash must not matter, and the match is by component: "/media/dropped-other"
    // shares the text but is another folder.
    scope.allow_directory("/media/dropped/");
    EXPECT_TRUE(scope.allows("/media/dropped/sub/deeper/c.mkv"));
    EXPECT_FALSE(scope.allows("/media/dropped-other/c.mkv"));

    scope.allow_directory("/");  // never the whole file system
    EXPECT_FALSE(scope.allows("/etc/passwd"));
}

TEST(AssetScopeTest, LinuxVariablesFollowXdgDataHome) {
    // The environment belongs to the whole process. The values are copied because setenv may
    // invalidate the pointers from getenv; afterwards the pointers serve only to tell an unset
    // variable from an empty one.
    const char* old_home = std::getenv("HOME");
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    std::string saved_home = old_home ? old_home : "";
    std::string saved_xdg = old_xdg ? old_xdg : "";

    setenv("HOME", "/home/ada", 1);
    setenv("XDG_DATA_HOME", "/data/ada", 1);
    auto v = linux_path_variables();
    EXPECT_EQ(v.data, std::filesystem::path("/data/ada"));
    EXPECT_EQ(v.local_data, v.data);
    EXPECT_EQ(v.font, std::filesystem::path("/data/ada/fonts"));

    setenv("XDG_DATA_HOME", "relative/dir", 1);  // not absolute: ignored
    v = linux_path_variables();
    EXPECT_EQ(v.data, std::filesystem::path("/home/ada/.local/share"));

    // Reached even when a check above fails, since EXPECT, unlike ASSERT, does not leave the test.
    old_home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
    old_xdg ? setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tarnwick::shell
