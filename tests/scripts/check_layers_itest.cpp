// scripts/check-layers on small trees of its own: each fault it exists to catch fails the check
// with the offending file named, and what the layers allow passes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "support/temp_data_dir.h"

namespace tarnwick {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

// The path is relative to the tree's root, and the text is written byte for byte. The line numbers
// that failures are expected to show therefore count the \n characters in the text.
struct TreeFile {
    std::string path;
    std::string text;
};

// One small tree and the verdict expected of it. The files are added to kBase rather than
// replacing it, and the named text is looked for only when passes is false, so passing cases leave
// it empty.
struct LayerCase {
    const char* name;
    std::vector<TreeFile> files;
    bool passes;
    std::string named;  // the line the failure must show (file, or file:line)
};

// Every tree holds these, which the table allows.
const std::vector<TreeFile> kBase = {
    {"src/utils/result.h", "#pragma once\n"},
    {"src/shell/bridge.h", "#pragma once\n#include \"utils/result.h\"\n"},
    {"src/commands/ai_subtitles/store/manager.h",
     "#pragma once\n#include <string>\n#include \"utils/result.h\"\n"},
    {"src/commands/ai_subtitles/store/task_moves.cpp",
     "#include \"commands/ai_subtitles/store/manager.h\"\n"
     "const char* kSql = \"UPDATE ai_subtasks SET status = ?\";\n"},
};

// Used twice for one tree, first with kBase and then with a case's own files. Opening a stream
// this way truncates, so a path given again would take the later text.
void write_files(const fs::path& root, const std::vector<TreeFile>& files) {
    for (const TreeFile& f : files) {
        // A stream does not make missing folders, so the parents come first. A folder that already
        // exists is no error here, which lets several files share one.
        fs::create_directories((root / f.path).parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // the script is started. Binary mode keeps line breaks as given.
        std::ofstream(root / f.path, std::ios::binary) << f.text;
    }
}

// Runs the copy of the script that lies inside root, with no arguments. If the process cannot be
// run, the test is marked as failed and an empty output is returned. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
platform::ProcessOutput run_check(const fs::path& root) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    auto out = platform::run_process((root / "scripts/check-layers").string(), {}, options);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? *out : platform::ProcessOutput{};
}

TEST(CheckLayersScript, FailsOnEachHoleAndNamesTheFile) {
    const std::vector<LayerCase> cases = {
        {"allowed includes and the store's own SQL", {}, true, ""},
        {"a bracketed include of a higher folder",
         {{"src/utils/uuid.cpp", "#include <commands/ai_subtitles/store/manager.h>\n"}},
         false, "src/utils/uuid.cpp:1:"},
        {"a quoted include of a higher folder",
         {{"src/utils/uuid.cpp", "#include <vector>\n  #  include \"shell/bridge.h\"\n"}},
         false, "src/utils/uuid.cpp:2:"},
        {"an .inc file including the shell",
         {{"src/commands/subtitle_burn/styles.inc", "#include \"shell/bridge.h\"\n"}}, false,
         "src/commands/subtitle_burn/styles.inc:1:"},
        {"a .hpp header including a higher folder",
         {{"src/subtitles/cue.hpp", "#include <commands/ai_subtitles/store/manager.h>\n"}},
         false, "src/subtitles/cue.hpp:1:"},
        {"an include reaching up by a relative path",
         {{"src/core/ports.h", "#include \"../shell/bridge.h\"\n"}}, false, "src/core/ports.h:1:"},
        {"a folder the table does not list",
         {{"src/nowhere/a.cpp", "#include \"utils/result.h\"\n"}}, false, "unlisted folder nowhere"},
        {"lower-case task-table SQL outside the store",
         {{"src/commands/subtitle_burn/burn.cpp",
           "#include <string>\nauto q = \"update ai_subtasks set status = 'failed'\";\n"}},
         false, "src/commands/subtitle_burn/burn.cpp:2:"},
        {"task-table SQL broken over two lines",
         {{"src/commands/ai_subtitles/executor/runner.cpp",
           "auto q = \"SELECT id FROM\"\n         \" ai_task_groups WHERE id = ?\";\n"}},
         false, "src/commands/ai_subtitles/executor/runner.cpp:1:"},
        {"task tables named in comments and in other words",
         {{"src/commands/ai_subtitles/executor/runner.cpp",
           "// UPDATE ai_subtasks is the store's\n/* select * from ai_task_groups */\n"
           "auto t = \"ai_subtasks\";\nauto u = \"update_ai_subtasks\";\n"}},
         true, ""},
        {"a map whose levels differ from the table",
         {{"docs/architecture.md",
           "<!-- check-layers --print -->\n```\n  0  utils\n```\n"
           "<!-- end of check-layers --print -->\n"}},
         false, "docs/architecture.md does not show the folder table"},
        {"a map naming a file that does not exist",
         {{"docs/architecture.md", "Results: `src/utils/result.h`.\nIds: `src/utils/uuid.h`.\n"}},
         false, "docs/architecture.md:2: src/utils/uuid.h"},
        {"the task system's inner folders including downwards",
         {{"src/commands/ai_subtitles/log_names.h", "#pragma once\n"},
          {"src/commands/ai_subtitles/executor/runner.cpp",
           "#include \"commands/ai_subtitles/store/manager.h\"\n"
           "#include \"commands/ai_subtitles/log_names.h\"\n"},
          {"src/commands/ai_subtitles/store/paths.cpp",
           "#include \"commands/ai_subtitles/log_names.h\"\n"}},
         true, ""},
        {"an inner folder of the task system including one above it",
         {{"src/commands/ai_subtitles/executor/runner.h", "#pragma once\n"},
          {"src/commands/ai_subtitles/store/lanes.cpp",
           "#include <string>\n#include \"commands/ai_subtitles/executor/runner.h\"\n"}},
         false,
         "src/commands/ai_subtitles/store/lanes.cpp:2:#include \"commands/ai_subtitles/executor/runner.h\""
         "  (commands/ai_subtitles/store -> commands/ai_subtitles/executor)"},
        {"two inner folders of one level including each other",
         {{"src/commands/ai_subtitles/translation/batches.h", "#pragma once\n"},
          {"src/commands/ai_subtitles/pipeline/stage.cpp",
           "#include \"../translation/batches.h\"\n"}},
         false, "src/commands/ai_subtitles/pipeline/stage.cpp:1:"},
        {"a file beside the inner folders including one of them",
         {{"src/commands/ai_subtitles/log_names.h",
           "#include \"commands/ai_subtitles/store/manager.h\"\n"}},
         false, "src/commands/ai_subtitles/log_names.h:1:"},
        {"an inner folder the table does not list",
         {{"src/commands/ai_subtitles/queue/a.cpp", "#include \"utils/result.h\"\n"}}, false,
         "unlisted folder commands/ai_subtitles/queue"},
        {"system headers and generated headers",
         {{"src/utils/uuid.cpp", "#include <fmt/format.h>\n#include \"app_config.h\"\n"}}, true,
         ""},
    };
    const fs::path script = fs::path(TARNWICK_SOURCE_DIR) / "scripts/check-layers";
    for (const LayerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a file written for one case cannot change the verdict of the
        // next.
        testing::TempFolder dir;
        fs::create_directories(dir.path() / "scripts");
        // Copying the file also copies its permissions, so the copy can be run without setting
        // them.
        fs::copy_file(script, dir.path() / "scripts/check-layers");
        write_files(dir.path(), kBase);
        write_files(dir.path(), c.files);
        const platform::ProcessOutput out = run_check(dir.path());
        // The script's error text is added to a failure, since the exit status alone does not tell
        // which rule was hit.
        EXPECT_EQ(out.status.success(), c.passes) << out.stderr_data;
        if (!c.passes) {
            EXPECT_NE(out.stderr_data.find(c.named), std::string::npos) << out.stderr_data;
        }
    }
}

// The table itself: a folder's own lines make one run of levels, with no other folder's line
// between them.
TEST(CheckLayersScript, FailsOnATableThatSplitsAFolder) {
    // An edit to the script's own table: line is the text to find, moved is what takes its place,
    // and named is the message the edit must cause.
    struct TableCase {
        const char* line;
        const char* moved;
        const char* named;
    };
    // Each edit changes one level number. With engine moved from 57 to 67 it falls among the
    // levels of commands/. With pipeline moved from 104 to 115, main at 110 comes to lie between
    // the levels of commands/ai_subtitles/.
    const std::vector<TableCase> cases = {
        {" 57 engine\n", " 67 engine\n", "engine (67) lies between the levels of commands/"},
        {"104 commands/ai_subtitles/pipeline\n", "115 commands/ai_subtitles/pipeline\n",
         "main (110) lies between the levels of commands/ai_subtitles/"},
    };
    std::ifstream in(fs::path(TARNWICK_SOURCE_DIR) / "scripts/check-layers", std::ios::binary);
    const std::string script((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.line);
        const std::size_t at = script.find(c.line);
        // The searched lines must match the script's table exactly, spaces and line break
        // included. When the table is renumbered this stops the test, where replace would
        // otherwise throw for a position past the end.
        ASSERT_NE(at, std::string::npos);
        // The edit is made on a fresh copy, so that each case changes one line of the original
        // table.
        std::string edited = script;
        edited.replace(at, std::string_view(c.line).size(), c.moved);
        testing::TempFolder dir;
        fs::create_directories(dir.path() / "scripts");
        std::ofstream(dir.path() / "scripts/check-layers", std::ios::binary) << edited;
        // A file written through a stream is not executable, unlike the copy made by copy_file in
        // the test above, so the right to run it is given here.
        fs::permissions(dir.path() / "scripts/check-layers", fs::perms::owner_all);
        // Only the base files are written. They pass with the unedited table, so the failure
        // expected below comes from the edit.
        write_files(dir.path(), kBase);
        const platform::ProcessOutput out = run_check(dir.path());
        EXPECT_FALSE(out.status.success());
        EXPECT_NE(out.stderr_data.find(c.named), std::string::npos) << out.stderr_data;
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick
