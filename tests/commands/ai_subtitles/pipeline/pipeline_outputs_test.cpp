// The saving stage: which set of files a run leaves, under which names (never over an
// existing file), with which content, and what a failed write leaves behind.

#include "commands/ai_subtitles/pipeline/pipeline_outputs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "commands/transcription_core/recording_reporter.h"
#include "support/temp_data_dir.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
namespace tc = transcription_core;
using segmentation::SubtitleSegment;

// Saves the results of a run into a temporary folder through save_pipeline_outputs and checks the
// file names, the contents, the returned paths and the reported step. The fixture holds the inputs
// as plain fields; a test changes the options or lines it cares about, calls save() and reads the
// folder back. The names chosen depend on what already lies in the folder, so the loops empty it
// before a case, except where leftovers are the point or the names cannot clash.
constexpr std::int64_t kNow = 1'700'000'000;

// A file that is missing or cannot be opened reads as an empty string, so comparing it with the
// expected text fails.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SavingStage : public ::testing::Test {
  protected:
    std::set<std::string> names_in_folder() const {
        // A set, because a directory listing comes in no particular order. Folders are included by
        // name, but not what is in them.
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            out.insert(entry.path().filename().string());
        return out;
    }

    // The stored output stands for the record of an earlier run on the same sub-task; without one
    // the save is a first save and must find free names.
    Result<engine::TranscriptionOutput> save(const fs::path& media,
                                             const std::vector<SubtitleSegment>& final_lines,
                                             std::optional<SubTaskOutput> stored = std::nullopt) {
        SubTask subtask;
        subtask.id = "sub-save";
        subtask.group_id = "grp-save";
        subtask.output = std::move(stored);
        return save_pipeline_outputs(SavingInputs{subtask, media, options, origin, words,
                                                  pre_segmented, final_lines, nullptr, temp_files,
                                                  reporter, kNow});
    }

    tarnwick::testing::TempFolder folder;
    TranscribeWithRefineOptions options;
    // The spaces around the first line show whether a file keeps the text as it came. The
    // pre_segmented line below has different wording, so a file's content tells which of the two
    // lists it was made from.
    std::vector<SubtitleSegment> origin{{0.0, 1.5, "  first pass  "}, {2.0, 3.0, "second"}};
    std::vector<services::whisper::WhisperWord> words{{0.0, 0.5, "first"}, {2.0, 3.0, "second"}};
    std::vector<services::whisper::WhisperSegment> pre_segmented{{0.0, 1.5, "  pre segmented  "}};
    std::vector<SubtitleSegment> refined{{0.0, 1.5, "Refined."}};
    tc::TempFileGuard temp_files;
    tc::RecordingReporter reporter;
};

TEST_F(SavingStage, TheLayoutFollowsTheModeAndTheRefinedLines) {
    struct Case {
        std::string name;
        std::string mode;
        bool with_lines;
        std::vector<std::string> formats;
        std::set<std::string> files;
        std::string primary;
        bool vtt;
    };
    // The refined layout needs both a mode other than "none" and at least one refined line;
    // otherwise the files are named Talk.origin.*, even if refined lines are passed. SRT and JSON
    // are written whatever the formats say, and "vtt" must match exactly, so "VTT" adds no file.
    const std::vector<Case> cases = {
        {"none",
         "none",
         true,
         {"srt"},
         {"Talk.origin.srt", "Talk.origin.verbose.json"},
         "Talk.origin.srt",
         false},
        {"none with vtt",
         "none",
         true,
         {"vtt"},
         {"Talk.origin.srt", "Talk.origin.verbose.json", "Talk.origin.vtt"},
         "Talk.origin.srt",
         true},
        {"refined",
         "audio",
         true,
         {"srt", "vtt"},
         {"Talk.srt", "Talk.origin.srt", "Talk.verbose.json", "Talk.vtt"},
         "Talk.srt",
         true},
        {"refining gave nothing",
         "text",
         false,
         {},
         {"Talk.origin.srt", "Talk.origin.verbose.json"},
         "Talk.origin.srt",
         false},
        {"VTT in capitals",
         "text",
         true,
         {"VTT"},
         {"Talk.srt", "Talk.origin.srt", "Talk.verbose.json"},
         "Talk.srt",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files left from the case before would push this one to a counted name such as
        // Talk(1).srt.
        for (const auto& entry : fs::directory_iterator(folder.path()))
            fs::remove_all(entry.path());
        options.refinement_mode = c.mode;
        options.output_formats = c.formats;
        Result<engine::TranscriptionOutput> out = save(
            folder.path() / "Talk.mp4", c.with_lines ? refined : std::vector<SubtitleSegment>{});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(names_in_folder(), c.files);
        EXPECT_EQ(out->srt_path, folder.path() / c.primary);
        // A copy, because replace_extension changes the path it is called on. Only the last
        // extension is replaced: Talk.origin.srt becomes Talk.origin.verbose.json.
        fs::path json = out->srt_path;
        EXPECT_EQ(out->verbose_json_path, json.replace_extension(".verbose.json"));
        EXPECT_EQ(out->vtt_path.has_value(), c.vtt);
        EXPECT_FALSE(out->txt_path.has_value());
    }
    const auto reports = reporter.reports();
    // The reporter collects over all cases, so the last entry belongs to the final one. Asserted
    // because back() needs a list that is not empty.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, "saving");
    EXPECT_EQ(reports.back().message, "Saving subtitle files...");
    EXPECT_FLOAT_EQ(*reports.back().progress, 0.9f);
}

// A degraded result's saving step reads as its warning: the note in English, and its codes for
// the interface to word.
TEST_F(SavingStage, ADegradedSaveIsToldWithTheWarningsCodes) {
    options.refinement_mode = "text";
    SubTask subtask;
    subtask.id = "sub-save";
    subtask.group_id = "grp-save";
    // A code with its parameters and no wording; the English sentence travels separately in the
    // note.
    utils::Notice failed{"REFINEMENT_FAILED"};
    failed.params["reason"] = "unavailable";
    const std::string note = "Refinement failed (unavailable); first-pass subtitles saved.";
    // Called directly because save() has no place for the note and the notices. The refined lines
    // are empty, as they are when refining has failed.
    Result<engine::TranscriptionOutput> out =
        save_pipeline_outputs(SavingInputs{subtask,
                                           folder.path() / "Talk.mp4",
                                           options,
                                           origin,
                                           words,
                                           pre_segmented,
                                           {},
                                           nullptr,
                                           temp_files,
                                           reporter,
                                           kNow,
                                           note,
                                           {failed}});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->warning, note);
    const auto reports = reporter.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, "saving");
    EXPECT_EQ(reports.back().message, note);
    // Asserted because the next check reads through the optional.
    ASSERT_TRUE(reports.back().words.has_value());
    // The original notice is nested unchanged in the list of the saving step's own notice.
    EXPECT_EQ(utils::dump_json(reports.back().words->to_json()),
              R"({"code":"SAVING_WITH_WARNINGS","params":{"warnings":[)"
              R"({"code":"REFINEMENT_FAILED","params":{"reason":"unavailable"}}]}})");
}

TEST_F(SavingStage, EachFileHoldsItsOwnLines) {
    options.refinement_mode = "audio";
    options.output_formats = {"vtt"};
    Result<engine::TranscriptionOutput> out = save(folder.path() / "Talk.mp4", refined);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // The SRT and the VTT carry the same refined line; the formats differ in the header, the cue
    // number and the comma or dot before the milliseconds.
    EXPECT_EQ(read_file(folder.path() / "Talk.srt"),
              "1\n00:00:00,000 --> 00:00:01,500\nRefined.\n\n");
    EXPECT_EQ(read_file(folder.path() / "Talk.vtt"),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nRefined.\n\n");
    // The origin file has both first-pass lines, with the spaces around the first one kept.
    EXPECT_EQ(read_file(folder.path() / "Talk.origin.srt"),
              "1\n00:00:00,000 --> 00:00:01,500\n  first pass  \n\n"
              "2\n00:00:02,000 --> 00:00:03,000\nsecond\n\n");
    // The segments are the first-pass lines, not the refined or pre-segmented ones, and the text
    // ends at the closing brace with no newline.
    EXPECT_EQ(read_file(folder.path() / "Talk.verbose.json"), R"({
  "segments": [
    {
      "end": 1.5,
      "start": 0.0,
      "text": "  first pass  "
    },
    {
      "end": 3.0,
      "start": 2.0,
      "text": "second"
    }
  ],
  "words": [
    {
      "end": 0.5,
      "start": 0.0,
      "word": "first"
    },
    {
      "end": 3.0,
      "start": 2.0,
      "word": "second"
    }
  ]
})");

    // Without refined lines the VTT comes from the pre-segmented lines, trimmed.
    options.refinement_mode = "none";
    // The folder is deliberately not emptied, so this save meets the files of the first one.
    // Talk.origin.srt is taken, and all names of the new set get the counter 1, including the VTT
    // whose plain name was free.
    Result<engine::TranscriptionOutput> origin_only = save(folder.path() / "Talk.mp4", refined);
    ASSERT_TRUE(origin_only.has_value());
    // Talk.origin.srt is the refined set's: this set moves on.
    EXPECT_EQ(origin_only->vtt_path, folder.path() / "Talk.origin(1).vtt");
    // The cues expected are the two lines of origin with their spaces kept, not the single
    // pre_segmented line.
    EXPECT_EQ(read_file(*origin_only->vtt_path),
              // The same cues as the set's SRT.
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\n  first pass  \n\n"
              "00:00:02.000 --> 00:00:03.000\nsecond\n\n");
}

TEST_F(SavingStage, ATakenNameMovesTheWholeSetAndNothingIsOverwritten) {
    options.refinement_mode = "text";
    struct Case {
        std::string name;
        // A name ending in a slash stands for a folder to be created.
        std::vector<std::string> existing;
        std::string primary;
    };
    // One taken name is enough to reject a whole set, which keeps the files of a run under one
    // counter. In the last case Talk.srt blocks the plain set and Talk(1).verbose.json blocks the
    // first counted one, so 2 is chosen.
    const std::vector<Case> cases = {
        {"free", {}, "Talk.srt"},
        {"the refined name taken", {"Talk.srt"}, "Talk(1).srt"},
        {"only an old origin file", {"Talk.origin.srt"}, "Talk(1).srt"},
        {"only an old detailed file", {"Talk.verbose.json"}, "Talk(1).srt"},
        {"a folder of that name", {"Talk.srt/"}, "Talk(1).srt"},
        {"two sets taken", {"Talk.srt", "Talk(1).verbose.json"}, "Talk(2).srt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(folder.path()))
            fs::remove_all(entry.path());
        for (const std::string& name : c.existing) {
            if (name.ends_with("/"))
                fs::create_directory(folder.path() / name.substr(0, name.size() - 1));
            else
                std::ofstream(folder.path() / name) << "old";
        }
        Result<engine::TranscriptionOutput> out = save(folder.path() / "Talk.mp4", refined);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->srt_path.filename(), c.primary);
        for (const std::string& name : c.existing) {
            // Folders are passed over here, as they have no text to compare.
            if (!name.ends_with("/")) {
                EXPECT_EQ(read_file(folder.path() / name), "old") << name;
            }
        }
    }

    // Every counter taken: the Unix time, and a counter after it when that is taken too.
    for (const auto& entry : fs::directory_iterator(folder.path()))
        fs::remove_all(entry.path());
    options.refinement_mode = "none";
    std::ofstream(folder.path() / "Talk.origin.srt") << "old";
    // With the plain name this takes every counter up to 1000, using only the SRT of each set.
    for (int i = 1; i <= 1000; ++i)
        std::ofstream(folder.path() / fmt::format("Talk.origin({}).srt", i)) << "old";
    // The set named after the time is blocked too, through its JSON file alone, so the expected
    // name is Talk.origin(1700000000)(1).srt.
    std::ofstream(folder.path() / fmt::format("Talk.origin({}).verbose.json", kNow)) << "old";
    Result<engine::TranscriptionOutput> out = save(folder.path() / "Talk.mp4", {});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->srt_path.filename(), fmt::format("Talk.origin({})(1).srt", kNow));
}

// Refining a kept first pass again: the row kept the first run's record, and the new files
// take its names; a record of the unrefined layout (or of another kind) gets a set of its own.
TEST_F(SavingStage, RefiningAgainWritesOverTheFilesTheStoredRecordNames) {
    options.refinement_mode = "text";
    options.output_formats = {"vtt"};
    struct Case {
        std::string name;
        std::string stored_srt;
        std::string primary;
        std::set<std::string> written;  // the files holding the new lines or words
    };
    // In the first case the record names a refined set, and its four files are written over. In
    // the second it names an unrefined one, so a free set is searched for: the plain names and the
    // counter 1 are taken, which leaves 2.
    const std::vector<Case> cases = {
        {"the first run's set", "Talk(1).srt", "Talk(1).srt",
         {"Talk(1).srt", "Talk(1).origin.srt", "Talk(1).verbose.json", "Talk(1).vtt"}},
        {"an unrefined first set", "Talk.origin.srt", "Talk(2).srt",
         {"Talk(2).srt", "Talk(2).origin.srt", "Talk(2).verbose.json", "Talk(2).vtt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(folder.path()))
            fs::remove_all(entry.path());
        const std::set<std::string> old = {"Talk.srt",           "Talk.origin.srt",
                                           "Talk(1).srt",        "Talk(1).origin.srt",
                                           "Talk(1).verbose.json", "Talk(1).vtt"};
        for (const std::string& name : old)
            std::ofstream(folder.path() / name) << "old";
        Result<engine::TranscriptionOutput> out =
            save(folder.path() / "Talk.mp4", refined,
                 transcription_output_for(folder.path() / c.stored_srt));
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->srt_path, folder.path() / c.primary);
        for (const std::string& name : names_in_folder()) {
            const bool is_new = c.written.contains(name);
            // Works in both directions: a file listed as written must no longer read "old", and
            // any other file must still do so.
            EXPECT_EQ(read_file(folder.path() / name) == "old", !is_new) << name;
        }
        EXPECT_EQ(read_file(folder.path() / c.primary),
                  "1\n00:00:00,000 --> 00:00:01,500\nRefined.\n\n");
    }
}

TEST_F(SavingStage, TheStemComesFromTheMediaName) {
    options.refinement_mode = "text";
    // Only the last extension is cut off, and a name that merely starts with a dot has none to
    // cut. The name with the byte 0xff is not valid UTF-8 and gives the fixed stem "output". The
    // four stems differ, so the folder need not be emptied between them.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"Movie.part1.mkv", "Movie.part1.srt"},
        {".hidden", ".hidden.srt"},
        {std::string("bad\xff.mp4"), "output.srt"},
        {"noext", "noext.srt"},
    };
    for (const auto& [name, primary] : cases) {
        SCOPED_TRACE(name.string());
        Result<engine::TranscriptionOutput> out = save(folder.path() / name, refined);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_EQ(out->srt_path.filename(), primary);
    }
}

TEST_F(SavingStage, ChineseTextFollowsTheInterfaceLanguage) {
    options.refinement_mode = "text";
    // Simplified text, so the origin file changes only in the case that converts to traditional
    // characters.
    origin = {{0.0, 1.0, "简体中文"}};
    struct Case {
        std::optional<std::string> ui_language;
        std::string origin_text;
        std::string refined_text;
    };
    // Only exactly "zh-TW" converts to traditional characters. The lower-case tag is handled like
    // "zh-CN" and like no language at all, which all give simplified text.
    const std::vector<Case> cases = {
        {"zh-TW", "簡體中文", "測試"},
        {"zh-tw", "简体中文", "测试"},
        {"zh-CN", "简体中文", "测试"},
        {std::nullopt, "简体中文", "测试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ui_language.value_or("none"));
        for (const auto& entry : fs::directory_iterator(folder.path()))
            fs::remove_all(entry.path());
        options.ui_language = c.ui_language;
        // The refined line is passed in the script opposite to the expected one, so it passes only
        // if a conversion really took place in either direction.
        Result<engine::TranscriptionOutput> out = save(
            folder.path() / "Talk.mp4", {{0.0, 1.0, c.ui_language == "zh-TW" ? "测试" : "測試"}});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        EXPECT_NE(read_file(folder.path() / "Talk.origin.srt").find(c.origin_text),
                  std::string::npos);
        EXPECT_NE(read_file(folder.path() / "Talk.srt").find(c.refined_text), std::string::npos);
    }
}

TEST_F(SavingStage, AFailedWriteNamesItsFileAndLeavesNoEmptyFile) {
    options.refinement_mode = "text";
    // Room for nothing: every write fails once it has created its file.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with "File too large" instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Starts from the saved values and lowers only the soft limit. The hard limit stays, so the
    // process may raise the soft one again afterwards without special rights.
    struct rlimit limited = saved;
    limited.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Result<engine::TranscriptionOutput> out = save(folder.path() / "Talk.mp4", refined);
    // Restored before any assertion, since one that fails would return with the limit still in
    // force. The limit goes first and the signal second, so no write can meet the limit while the
    // signal is deadly again.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(out.has_value());
    // The folder's probe finds out first that nothing fits, and leaves nothing either.
    EXPECT_EQ(out.error().message,
              "The output folder cannot be written: File too large; choose another output folder");
    EXPECT_TRUE(names_in_folder().empty());

    // An output folder that cannot be made.
    std::ofstream(folder.path() / "file") << "x";
    // "file" is an ordinary file, so no folder can be created beneath it.
    Result<engine::TranscriptionOutput> nowhere =
        save(folder.path() / "file" / "below" / "Talk.mp4", refined);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().message, "Output folder is unavailable");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
