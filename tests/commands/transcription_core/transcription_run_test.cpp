/*
 * Checks the steps around a transcription run: choosing the output folder and stem, claiming a
 * free set of file names, moving a chunk's answer onto the media timeline, laying out the verbose
 * JSON, and refusing a run that cannot start. The tests that write output work in temporary
 * folders and compare the returned paths as well as the bytes on disk, so a wrong name and a wrong
 * text show up separately. The run tests call transcribe itself and expect an error with no report
 * made, for a missing input and for a missing API key.
 */
#include "commands/transcription_core/transcription_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/api_keys/key_store_fixture.h"
#include "commands/transcription_core/recording_reporter.h"
#include "engine/output_files.h"
#include "support/checksum_fixture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;

TEST(TranscriptionOutputNames, FolderAndStem) {
    EXPECT_EQ(output_folder_for("/media/talk.mp4", std::nullopt), fs::path("/media"));
    // A folder that is passed in is used exactly as given: the spaces around "/out" are part of
    // the path and must not be trimmed. Without one the input's parent is used, and a bare file
    // name, which has no parent, falls back to the current directory.
    EXPECT_EQ(output_folder_for("/media/talk.mp4", fs::path(" /out ")), fs::path(" /out "));
    EXPECT_EQ(output_folder_for("talk.mp4", std::nullopt), fs::current_path());

    struct Case {
        fs::path input;
        std::string stem;
    };
    // Only the last extension goes, so "a.b.c" keeps "a.b", and a leading dot does not start an
    // extension, so ".hidden" stays whole. The fixed stem "transcription" steps in when the path
    // has no file name ("/media/") or when the name is not valid UTF-8 (the lone 0xff byte).
    for (const Case& c :
         {Case{"/media/talk.mp4", "talk"}, Case{"/media/a.b.c", "a.b"},
          Case{"/media/noext", "noext"}, Case{"/media/.hidden", ".hidden"},
          Case{"/media/", "transcription"}, Case{"/media/\xff.mp4", "transcription"}}) {
        EXPECT_EQ(output_stem_for(c.input), c.stem) << c.input;
    }
}

// Filled by position: verbose JSON, SRT, VTT, plain text. The four texts differ, so a text written
// to the wrong file of the set is caught by the content check below.
const OutputTexts kTexts{"{\"json\":1}", "1\n00:00:00,000 --> 00:00:01,000\nhi\n", "WEBVTT\n",
                         "hi\n"};

TEST(TranscriptionOutputNames, TakenSetsMoveToTheNextCounterAndNothingIsOverwritten) {
    using Formats = std::vector<std::string>;
    struct Case {
        std::vector<std::string> existing;
        Formats formats;
        std::string chosen;  // the SRT name
    };
    const Formats all = {"srt", "vtt", "txt"};
    // The SRT and the verbose JSON belong to every set, so either of them being there makes a name
    // taken even when only "srt" is asked for. VTT and TXT count only when requested.
    const std::vector<Case> cases = {
        {{}, {"srt"}, "talk.origin.srt"},
        {{"talk.origin.srt", "talk.origin.verbose.json"}, {"srt"}, "talk.origin(1).srt"},
        {{"talk.origin.srt"}, {"srt"}, "talk.origin(1).srt"},
        {{"talk.origin.verbose.json"}, {"srt"}, "talk.origin(1).srt"},
        // A companion that is not asked for does not make a name taken; one that is moves
        // the whole set.
        {{"talk.origin.vtt", "talk.origin.txt"}, {"srt"}, "talk.origin.srt"},
        {{"talk.origin.vtt"}, all, "talk.origin(1).srt"},
        {{"talk.origin.txt"}, {"srt", "txt"}, "talk.origin(1).srt"},
        {{"talk.origin.txt", "talk.origin(1).vtt"}, all, "talk.origin(2).srt"},
        // With the counter exhausted (here after 2) the Unix time names the set, and a
        // counter follows it when that is taken too.
        {{"talk.origin.srt", "talk.origin(1).srt", "talk.origin(2).verbose.json"},
         {"srt"},
         "talk.origin(1700000000).srt"},
        {{"talk.origin.srt", "talk.origin(1).srt", "talk.origin(2).srt",
          "talk.origin(1700000000).txt"},
         all,
         "talk.origin(1700000000)(1).srt"},
    };
    const auto asked = [](const Formats& formats, std::string_view format) {
        return std::find(formats.begin(), formats.end(), format) != formats.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        // A fresh folder for each case, since the files written by one case would otherwise take
        // names in the next.
        testing::TempFolder folder;
        for (const std::string& name : c.existing)
            testing::write_file(folder.path() / name, "keep me");
        // The last two arguments are the Unix time used as the fallback name and the highest
        // counter to try. With 2, the names tried are plain, (1), (2), then (1700000000), then
        // (1700000000)(1).
        auto files = write_output_files(folder.path(), "talk", c.formats, kTexts, 1'700'000'000, 2);
        ASSERT_TRUE(files.has_value()) << files.error().message;
        EXPECT_EQ(files->srt, folder.path() / c.chosen);
        // Cuts the four characters of ".srt", so "talk.origin(1).srt" gives "talk.origin(1)". The
        // other files must share that base, because a set moves to a new counter as a whole.
        std::string base = c.chosen.substr(0, c.chosen.size() - 4);
        EXPECT_EQ(files->verbose_json, folder.path() / (base + ".verbose.json"));
        // A format that was not asked for must come back as an empty path, which the content loop
        // below then skips.
        const fs::path vtt = asked(c.formats, "vtt") ? folder.path() / (base + ".vtt") : fs::path();
        const fs::path txt = asked(c.formats, "txt") ? folder.path() / (base + ".txt") : fs::path();
        EXPECT_EQ(files->vtt, vtt);
        EXPECT_EQ(files->txt, txt);
        // Each file of the set holds its own text; every file that was there keeps its bytes.
        std::size_t created = 0;
        for (const auto& [path, text] :
             {std::pair{files->srt, kTexts.srt}, {files->verbose_json, kTexts.verbose_json},
              {vtt, kTexts.vtt}, {txt, kTexts.txt}}) {
            if (path.empty())
                continue;
            ++created;
            EXPECT_EQ(engine::read_whole_file(path).value_or(""), text) << path;
        }
        for (const std::string& name : c.existing)
            EXPECT_EQ(engine::read_whole_file(folder.path() / name).value_or(""), "keep me")
                << name;
        // A set that was partly free is left as it was found, and no hidden file stays.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path()))
            ++entries;
        // Counts everything in the folder, leftovers included. With "talk.origin.vtt" there and
        // all formats asked for, 1 existing and 4 created files must give 5 entries; a file left
        // behind by the failed try at the plain name would make it more.
        EXPECT_EQ(entries, c.existing.size() + created);
    }
}

TEST(TranscriptionOutputNames, ALinkCountsAsTakenAndIsNotWrittenThrough) {
    testing::TempFolder folder;
    // The link points at nothing, and fs::exists follows links, so it would report this name as
    // free. The name has to count as taken because of the link itself; opening it for writing
    // could create the target.
    fs::create_symlink(folder.path() / "elsewhere.txt", folder.path() / "talk.origin.srt");
    auto files = write_output_files(folder.path(), "talk", {"srt"}, kTexts, 1, 1000);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->srt.filename(), "talk.origin(1).srt");
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.txt"));

    auto missing = write_output_files(folder.path() / "absent", "talk", {"srt"}, kTexts, 1, 1000);
    ASSERT_FALSE(missing.has_value());
    // The error names verbose_json although only "srt" was asked for, as the JSON is part of every
    // set. The missing folder is reported, not created.
    EXPECT_EQ(missing.error().message, "Failed to write verbose_json: No such file or directory");
}

TEST(TranscriptionChunkResults, SegmentsWordsOrTextOnTheMediaTimeline) {
    // The chunk covers 300 s to 600 s of the media. Times in an answer count from the start of the
    // chunk, so 1.0 must come out as 301.0.
    const ChunkWindow window{1, 300.0, 600.0};
    using Segments = std::vector<services::whisper::WhisperSegment>;
    using Words = std::vector<services::whisper::WhisperWord>;
    struct Case {
        std::string name;
        services::whisper::WhisperVerboseJson response;
        Segments segments;
        Words words;
    };
    // The source of the segments is chosen in order: non-empty segments, then words joined into
    // one segment and trimmed, then the text over the whole window. A word list that is present
    // but empty stops the search, so "Hello" is dropped there, while an absent list lets the text
    // through. Words are shifted and kept even when the segments win.
    const std::vector<Case> cases = {
        {"segments win",
         {.text = "a b", .segments = Segments{{1.0, 2.0, " a b"}}, .words = Words{{1.0, 1.5, "a"}}},
         {{301.0, 302.0, " a b"}},
         {{301.0, 301.5, "a"}}},
        {"empty segments fall back to the words",
         {.segments = Segments{}, .words = Words{{1.0, 1.5, " Hi"}, {1.5, 2.0, " there"}}},
         {{301.0, 302.0, "Hi there"}},
         {{301.0, 301.5, " Hi"}, {301.5, 302.0, " there"}}},
        {"present but empty words give nothing, even with text",
         {.text = "Hello", .words = Words{}},
         {},
         {}},
        {"text alone spans the window", {.text = "Hello"}, {{300.0, 600.0, "Hello"}}, {}},
        {"nothing at all", {}, {}, {}},
    };
    for (const Case& c : cases) {
        const ChunkMergeInput merged = chunk_result_for_merge(c.response, window);
        EXPECT_EQ(merged.segments, c.segments) << c.name;
        EXPECT_EQ(merged.words, c.words) << c.name;
        EXPECT_EQ(merged.window, window) << c.name;
    }
}

TEST(TranscriptionVerboseJson, AlphabeticalPrettyLayout) {
    // Compares the whole document, so key order, indentation and the absence of a final newline
    // all count. The text is trimmed, and a whole number keeps its decimal (1.0).
    EXPECT_EQ(verbose_json_document("en", {{0.5, 1.25, "Hi."}}, "  Hi. \n", {{0.5, 1.0, "Hi."}}),
              "{\n"
              "  \"language\": \"en\",\n"
              "  \"segments\": [\n"
              "    {\n"
              "      \"end\": 1.25,\n"
              "      \"start\": 0.5,\n"
              "      \"text\": \"Hi.\"\n"
              "    }\n"
              "  ],\n"
              "  \"text\": \"Hi.\",\n"
              "  \"words\": [\n"
              "    {\n"
              "      \"end\": 1.0,\n"
              "      \"start\": 0.5,\n"
              "      \"word\": \"Hi.\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // An unknown language is written as null and empty segments as [], but empty words leave their
    // key out altogether.
    EXPECT_EQ(verbose_json_document(std::nullopt, {}, "", {}),
              "{\n  \"language\": null,\n  \"segments\": [],\n  \"text\": \"\"\n}");
}

TEST(TranscriptionRun, AMissingInputFailsBeforeAnyReport) {
    RecordingReporter reporter;
    auto out = transcribe(engine::TranscriptionEngine{}, "/nonexistent/talk.mp4",
                          engine::TranscriptionOptions{}, reporter);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Input file does not exist");
    EXPECT_TRUE(reporter.reports().empty());
    // Not even a cancel check may happen, so the input test has to stay ahead of the first use of
    // the reporter.
    EXPECT_EQ(reporter.cancel_checks(), 0);
}

using TranscriptionRunKeys = api_keys::KeyStoreFixture;

TEST_F(TranscriptionRunKeys, NoStoredKeyNamesTheProvider) {
    testing::TempFolder folder;
    const fs::path input = folder.path() / "talk.mp4";
    // The file must exist, or the run would stop at the missing input and never reach the key. Its
    // content is not media, and the error expected is still the one about the key.
    testing::write_file(input, "not really media");
    struct Case {
        std::string model;
        std::string error;
    };
    // The provider comes from the prefix of the model name. Without a prefix it is Groq, even for
    // "whisper-1", which goes to OpenAI when written as "openai:whisper-1".
    for (const Case& c : {
             Case{"openai:whisper-1",
                  "OpenAI API key not configured. Please set it in Settings first."},
             Case{"whisper-1", "Groq API key not configured. Please set it in Settings first."},
             Case{"groq:whisper-large-v3",
                  "Groq API key not configured. Please set it in Settings first."},
         }) {
        RecordingReporter reporter;
        engine::TranscriptionOptions options;
        options.model = c.model;
        auto out = transcribe(engine::TranscriptionEngine{}, input, options, reporter);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message, c.error);
        EXPECT_TRUE(reporter.reports().empty());
    }
}

}  // namespace
}  // namespace tarnwick::commands::transcription_core
