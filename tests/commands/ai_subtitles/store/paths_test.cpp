// Where subtasks read and write: one table over output folders, input paths through
// dependencies, burn-in inputs and folder creation.

#include "commands/ai_subtitles/store/subtask_paths.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "commands/ai_subtitles/model/task_rows.h"
#include "commands/ai_subtitles/task_db_fixture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
namespace fs = std::filesystem;

// Checks where a subtask's files are read from and written to, by running a table of cases through
// one parameterised test. For a case, the fixture stores the group and the dependency row, builds
// the subtask in memory, drops the database handle if the case says so, and calls the function the
// case picks. The path, pair or error that comes back is flattened into one string, so a single
// comparison serves four functions with different result types. A separate test at the end mounts
// a small tmpfs to check how free space is judged.
enum class Fn { OutputDir, InputPaths, BurnPaths, EnsureDir };

// The table fills this with designated initializers, which C++ accepts only in declaration order.
// Moving a field here means reordering the rows that name it; a new field needs a default so that
// the existing rows still mean the same.
struct PathCase {
    std::string name;
    // Picks the branch in run(), and with it which of the other fields matter: source is read for
    // OutputDir and EnsureDir, while InputPaths and BurnPaths work from the subtask alone.
    Fn fn;
    // The subtask's group: its metadata JSON (none when absent); `group_row` false leaves the
    // group out of the database altogether.
    std::optional<std::string> group_metadata = std::nullopt;
    // Even when this is false the subtask keeps its group id, so the id then points at no row.
    bool group_row = true;
    // The dependency: absent means none; "<no row>" a depends_on naming no row; "<null>" a row
    // whose output is NULL; else the stored output JSON.
    std::optional<std::string> dependency = std::nullopt;
    std::optional<std::string> input = std::nullopt;  // the subtask's input JSON
    std::string source = "";  // source path (OutputDir) or folder (EnsureDir)
    // False drops the handle after the rows were written. "no database" stores /tmp/out for its
    // group yet expects /videos, the folder of the source.
    bool database = true;
    // "a" for one path, "a|b" for a pair ("a|" when the second is absent), "!text" for an error.
    std::string expected;
};

// Holds both files, so a subtask depending on it expects the full pair "/o/a.srt|/o/a.json": the
// subtitle comes first, whatever the order of the JSON keys.
const std::string kTranscription =
    R"({"type":"transcription","verbose_json_path":"/o/a.json","srt_path":"/o/a.srt"})";
// Has no JSON transcript, hence the expected "/o/a.refined.srt|" with nothing after the bar.
const std::string kRefinement = R"({"type":"refinement","refined_srt_path":"/o/a.refined.srt"})";
const std::string kTranslation =
    R"({"type":"translation","translated_srt_path":"/o/a.fr.srt","target_language":"fr"})";
// Well-formed output that holds no subtitle. It gets the "not a subtitle file" error, which is
// distinct from the "Failed to get" error for output that is NULL or cannot be parsed.
const std::string kTranscript = R"({"type":"transcript","markdown_path":"/o/a.md"})";
// Names a subtitle_path and is still refused as a dependency: that path is what the burn consumed,
// not what it produced.
const std::string kBurned =
    R"({"type":"subtitle_burn","output_video_path":"/o/b.mp4","video_path":"/v.mp4","subtitle_path":"/s.srt"})";
// Its paths lie under /in while those of the dependencies lie under /o, so the expected string
// shows which of the two sources was used.
const std::string kSubtitleInput =
    R"({"type":"subtitle","srt_path":"/in/a.srt","verbose_json_path":"/in/a.json","source":{"from":"user"}})";
// Carries no subtitle. For InputPaths the lookup therefore moves on to the dependency; for
// BurnPaths it is the wrong kind of input and fails even when a usable dependency exists.
const std::string kMediaInput = R"({"type":"media","path":"/videos/a.mp4"})";
// Builds a burn input around the given subtitle path. The text goes into the JSON unescaped, so it
// must hold no quote or backslash. An empty or blank path makes the lookup turn to the dependency.
std::string burn_input(std::string_view subtitle) {
    return R"({"type":"subtitle_burn","video_path":"/v/a.mp4","subtitle_path":")" +
           std::string(subtitle) + R"("})";
}

const std::vector<PathCase>& path_cases() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The JSON constants are copied in; they are defined above in the same file and so are
    // initialised before the suite below asks for the cases.
    static const std::vector<PathCase> cases = {
        // Output folder.
        {.name = "group folder trimmed",
         .fn = Fn::OutputDir,
         .group_metadata = R"({"output_dir":"  /tmp/out  "})",
         .source = "/videos/a.mp4",
         .expected = "/tmp/out"},
        {.name = "blank group folder",
         .fn = Fn::OutputDir,
         .group_metadata = R"({"output_dir":"   "})",
         .source = "/videos/a.mp4",
         .expected = "/videos"},
        {.name = "no group folder",
         .fn = Fn::OutputDir,
         .group_metadata = R"({"language":"en"})",
         .source = "/videos/a.mp4",
         .expected = "/videos"},
        {.name = "bare file name", .fn = Fn::OutputDir, .source = "a.mp4", .expected = ""},
        {.name = "empty source", .fn = Fn::OutputDir, .source = "", .expected = "."},
        {.name = "no group row",
         .fn = Fn::OutputDir,
         .group_row = false,
         .source = "/videos/a.mp4",
         .expected = "/videos"},
        {.name = "no database",
         .fn = Fn::OutputDir,
         .group_metadata = R"({"output_dir":"/tmp/out"})",
         .source = "/videos/a.mp4",
         .database = false,
         .expected = "/videos"},

        // Input subtitle.
        {.name = "own subtitle input wins over a dependency",
         .fn = Fn::InputPaths,
         .dependency = kTranscript,
         .input = kSubtitleInput,
         .expected = "/in/a.srt|/in/a.json"},
        {.name = "own subtitle input without the database",
         .fn = Fn::InputPaths,
         .input = kSubtitleInput,
         .database = false,
         .expected = "/in/a.srt|/in/a.json"},
        {.name = "transcription dependency",
         .fn = Fn::InputPaths,
         .dependency = kTranscription,
         .input = kMediaInput,
         .expected = "/o/a.srt|/o/a.json"},
        {.name = "refinement dependency",
         .fn = Fn::InputPaths,
         .dependency = kRefinement,
         .expected = "/o/a.refined.srt|"},
        {.name = "translation dependency",
         .fn = Fn::InputPaths,
         .dependency = kTranslation,
         .expected = "/o/a.fr.srt|"},
        {.name = "transcript dependency",
         .fn = Fn::InputPaths,
         .dependency = kTranscript,
         .expected = "!Previous task output is not a subtitle file"},
        {.name = "burned video dependency",
         .fn = Fn::InputPaths,
         .dependency = kBurned,
         .expected = "!Previous task output is not a subtitle file"},
        {.name = "dependency not yet completed",
         .fn = Fn::InputPaths,
         .dependency = "<null>",
         .expected = "!Failed to get input subtitle file path"},
        {.name = "dependency output unreadable",
         .fn = Fn::InputPaths,
         .dependency = R"({"type":"transcription"})",
         .expected = "!Failed to get input subtitle file path"},
        {.name = "dependency row missing",
         .fn = Fn::InputPaths,
         .dependency = "<no row>",
         .expected = "!Failed to get input subtitle file path"},
        {.name = "no input and no dependency",
         .fn = Fn::InputPaths,
         .input = kMediaInput,
         .expected = "!Failed to get input subtitle file path"},
        {.name = "dependency without the database",
         .fn = Fn::InputPaths,
         .dependency = kTranscription,
         .database = false,
         .expected = "!Failed to get input subtitle file path"},

        // Burn-in inputs.
        {.name = "burn with its own subtitle",
         .fn = Fn::BurnPaths,
         .dependency = kRefinement,
         .input = burn_input("/s/a.srt"),
         .database = false,
         .expected = "/v/a.mp4|/s/a.srt"},
        {.name = "burn subtitle kept untrimmed",
         .fn = Fn::BurnPaths,
         .input = burn_input(" /s/a.srt "),
         .expected = "/v/a.mp4| /s/a.srt "},
        {.name = "burn from a refinement",
         .fn = Fn::BurnPaths,
         .dependency = kRefinement,
         .input = burn_input(""),
         .expected = "/v/a.mp4|/o/a.refined.srt"},
        {.name = "burn blank subtitle from a transcription",
         .fn = Fn::BurnPaths,
         .dependency = kTranscription,
         .input = burn_input("  "),
         .expected = "/v/a.mp4|/o/a.srt"},
        {.name = "burn from a transcript",
         .fn = Fn::BurnPaths,
         .dependency = kTranscript,
         .input = burn_input(""),
         .expected = "!Previous task output is not a subtitle file"},
        {.name = "burn dependency not completed",
         .fn = Fn::BurnPaths,
         .dependency = "<null>",
         .input = burn_input(""),
         .expected = "!Failed to get input subtitle file path"},
        {.name = "burn with a media input",
         .fn = Fn::BurnPaths,
         .dependency = kRefinement,
         .input = kMediaInput,
         .expected = "!Failed to get subtitle burn-in input file paths"},
        {.name = "burn without input",
         .fn = Fn::BurnPaths,
         .dependency = kRefinement,
         .expected = "!Failed to get subtitle burn-in input file paths"},

        // Creating the folder ({tmp} is a fresh folder holding the regular file "file").
        {.name = "new nested folder",
         .fn = Fn::EnsureDir,
         .source = "{tmp}/out/a/b",
         .expected = "{tmp}/out/a/b"},
        {.name = "existing folder", .fn = Fn::EnsureDir, .source = "{tmp}", .expected = "{tmp}"},
        {.name = "folder under a regular file",
         .fn = Fn::EnsureDir,
         .source = "{tmp}/file/out",
         .expected = "!Output folder is unavailable"},
        {.name = "a regular file itself",
         .fn = Fn::EnsureDir,
         .source = "{tmp}/file",
         .expected = "!Output folder is unavailable"},
        {.name = "empty path", .fn = Fn::EnsureDir, .source = "", .expected = ""},
        // sysfs exists but takes no file, not even from root: the probe finds it out.
        {.name = "a folder that takes no file",
         .fn = Fn::EnsureDir,
         .source = "/sys/kernel",
         .expected = "!The output folder cannot be written: Permission denied; choose another "
                     "output folder"},
    };
    return cases;
}

// Puts the real temporary folder into a path or an expected text: with /tmp/x, "{tmp}/out/a/b"
// becomes "/tmp/x/out/a/b". Text without the placeholder comes back unchanged, so it can be
// applied to the expected value of every case.
std::string replace_tmp(std::string text, const std::string& tmp) {
    // Each pass searches from the start again and replaces the five characters of "{tmp}". The
    // loop ends because the folder's own path does not contain the placeholder.
    for (std::size_t at; (at = text.find("{tmp}")) != std::string::npos;)
        text.replace(at, 5, tmp);
    return text;
}

// Joins the database fixture with the case parameter, so that GetParam() and the row helpers are
// both at hand in one test body.
class PathsTest : public TaskDbTest, public ::testing::WithParamInterface<PathCase> {
  protected:
    // The subtask as the executor holds it: read back from its row.
    ai::SubTask make_subtask(const PathCase& c) {
        // Ids are built from the case name, which ties the group, the dependency and the subtask
        // of one case together and makes a failure easy to trace.
        const std::string group = "group-" + c.name;
        if (c.group_row)
            insert_group(group, 100, c.group_metadata);
        // Stays empty when the case has no dependency. With "<no row>" it is set but nothing is
        // inserted, which gives a reference that leads nowhere.
        std::optional<std::string> depends_on;
        if (c.dependency) {
            depends_on = "dep-" + c.name;
            if (*c.dependency != "<no row>") {
                // The stored status is "completed" for the "<null>" case too, so the NULL output
                // is what sets that case apart from those that succeed.
                insert_subtask({.id = *depends_on,
                                .group_id = group,
                                .status = "completed",
                                .output = *c.dependency == "<null>"
                                              ? std::nullopt
                                              : std::optional<std::string>(*c.dependency)});
            }
        }
        ai::SubTask subtask;
        subtask.id = "sub-" + c.name;
        subtask.group_id = group;
        // The same type serves all cases, burn-in ones included, so differences in the results
        // come from the input, the dependency and the group.
        subtask.task_type = ai::SubTaskType::Translate;
        subtask.depends_on = depends_on;
        if (c.input) {
            // The case's text goes through the real parser, so it has to be a valid input. EXPECT
            // is used because gtest's ASSERT macros need a function returning void.
            auto input = ai::SubTaskInput::from_json_text(*c.input);
            EXPECT_TRUE(input.has_value()) << input.error().text();
            subtask.input = input.value();
        }
        return subtask;
    }

    // Calls the function under test and writes its result in the notation of PathCase::expected.
    // An error becomes "!" followed by its text, which keeps it apart from a path.
    std::string run(const PathCase& c, const ai::SubTask& subtask, const std::string& tmp) {
        switch (c.fn) {
            case Fn::OutputDir:
                return ai::resolve_subtask_output_dir(subtask, c.source).string();
            case Fn::InputPaths: {
                auto paths = ai::get_subtask_input_paths(subtask);
                if (!paths)
                    return "!" + paths.error().text();
                // An absent JSON path turns into an empty string after the bar, giving "a|". The
                // notation therefore does not tell an absent path from an empty one.
                return paths->subtitle_path + "|" + paths->verbose_json_path.value_or("");
            }
            case Fn::BurnPaths: {
                auto paths = ai::get_burn_input_paths(subtask);
                if (!paths)
                    return "!" + paths.error().text();
                return paths->video_path + "|" + paths->subtitle_path;
            }
            case Fn::EnsureDir: {
                // The placeholder is resolved here because the temporary folder exists only once
                // the test runs, long after the table was built.
                const std::string dir = replace_tmp(c.source, tmp);
                auto made = ai::ensure_output_dir(dir);
                if (!made)
                    return "!" + made.error().text();
                // The probe leaves nothing behind.
                if (!dir.empty() && !fs::is_empty(dir) && dir != tmp)
                    return "(probe left behind)";
                // An empty path has to succeed without creating anything, so it returns before
                // is_directory, which would be false for it. Other paths must now be folders. The
                // emptiness check before this leaves out the temporary folder, since that one
                // holds "file" from the start.
                return dir.empty() || fs::is_directory(dir) ? dir : "(not created)";
            }
        }
        // The four cases above all return; this gives the non-void function an end after the
        // switch.
        return "";
    }
};

TEST_P(PathsTest, Resolves) {
    const PathCase& c = GetParam();
    TempFolder tmp;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
    // the regular file is on disk before run() tries to create a folder at or below it.
    std::ofstream(tmp.path() / "file") << "x";
    // Must come before the reset below: the rows are stored while the database is up, and the
    // function under test then meets a missing handle.
    const ai::SubTask subtask = make_subtask(c);
    if (!c.database)
        database::DB().reset();
    // Both sides use the same folder, so an expected "{tmp}/out/a/b" matches the path actually
    // created in this run.
    EXPECT_EQ(run(c, subtask, tmp.path().string()), replace_tmp(c.expected, tmp.path().string()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PathsTest, ::testing::ValuesIn(path_cases()),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             // gtest accepts letters, digits and underscores in a test name, so
                             // other characters become underscores: "no group row" runs as
                             // no_group_row. Names must still differ after this; "a b" and "a-b"
                             // would clash.
                             std::string name;
                             // The cast to unsigned char is needed because std::isalnum is
                             // undefined for negative values, which a plain char may hold.
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The room check asks for what a transcription's files take (twenty minutes fit in well under
// a megabyte), and a refusal tells what is free and what is needed, as the check's own finding.
TEST(OutputFolderRoom, AsksForWhatTheFilesTakeAndTellsWhatIsFreeWhenRefusing) {
    // Declared before the unmount guard and so destroyed after it: the tmpfs is detached first,
    // and then the folder that held the mount point can be removed.
    TempFolder dir;
    const fs::path disk = dir.path() / "disk";
    fs::create_directory(disk);
    // Mounting usually needs root, so a failure skips the test. The guard is created only after
    // this succeeds and never tries to detach a mount that was not made.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no file system of the test's own can be mounted here";
    // Detaches the mount on every way out, including the early return of a failed ASSERT.
    // MNT_DETACH takes it out of the tree even while something still holds it open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // 614,400 plus 262,144 is 876,544 bytes, which fits in the 1,048,576 bytes of the mount.
    EXPECT_TRUE(ai::check_output_folder_room(disk, 20 * 60 * 512 + 256 * 1024));
    // 5,900,000 bytes cannot fit. The message counts in millions: the free 1,048,576 bytes read as
    // 1.0 MB and the need as 5.9 MB.
    auto refused = ai::check_output_folder_room(disk, 5'900'000);
    // Stops here if the check passed, since the lines below read error(), which exists only on a
    // refusal.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().service.reason, "OUTPUT_FOLDER_FULL");
    EXPECT_EQ(refused.error().message,
              "The output folder's disk has 1.0 MB free, and this task's files need about 5.9 "
              "MB; free some space or choose another output folder");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
