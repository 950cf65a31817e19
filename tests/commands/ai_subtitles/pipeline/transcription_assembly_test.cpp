/*
 * Checks the step that turns per-chunk transcription data into one result: the decision whether
 * the stage goes on, uploaded file URIs matched to their chunks, words repeated at a seam removed,
 * and segments and words joined in chunk order. The joined data is written to a verbose JSON file
 * and then an SRT file, both handed to a temp file guard that deletes them when it goes out of
 * scope. The tests compare exact texts and bytes, so key order, number format, file names and
 * error wording are all fixed here.
 */
#include "commands/ai_subtitles/pipeline/transcription_assembly.h"
#include "commands/ai_subtitles/pipeline/origin_segments.h"
#include "commands/ai_subtitles/pipeline/stage_duration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/run_temp_dir.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
namespace tc = transcription_core;
using services::whisper::WhisperSegment;
using services::whisper::WhisperWord;

// Binary mode keeps the bytes as written, so the comparisons see the real line ends. A file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses the same index for the chunk and its window, and leaves the audio URI and MIME type at
// their defaults for the tests that set them.
ChunkPipelineData chunk(std::size_t index, double start, double end,
                        std::vector<WhisperSegment> segments, std::vector<WhisperWord> words) {
    ChunkPipelineData data;
    data.chunk_index = index;
    data.window = tc::ChunkWindow{index, start, end};
    data.segments = std::move(segments);
    data.words = std::move(words);
    return data;
}

// An upload failure is reported first, even when transcription failed as well. A transcription
// failure gets the "Whisper transcription failed: " prefix in joined mode, while streamlined mode
// passes its text on unchanged.
TEST(TranscribingOutcome, UploadFailureWinsAndOnlyJoinedModePrefixes) {
    // The partial-failure text of chunk transcription spans lines; it travels whole.
    const std::string partial =
        "Transcription incomplete\nSucceeded: 1/2 chunks\nMissing time ranges: 5:00-10:00\n"
        "First error: timeout";
    struct Case {
        std::string name;
        TranscribingMode mode;
        std::optional<std::string> upload;
        std::optional<std::string> transcription;
        std::optional<std::string> error;  // none: the stage goes on
    };
    const std::vector<Case> cases = {
        {"joined, both fine", TranscribingMode::Joined, {}, {}, {}},
        {"streamlined, fine", TranscribingMode::Streamlined, {}, {}, {}},
        {"joined, both failed", TranscribingMode::Joined, "task panicked",
         "Transcription failed: x", "Upload task failed: task panicked"},
        {"joined, upload failed alone",
         TranscribingMode::Joined,
         "task panicked",
         {},
         "Upload task failed: task panicked"},
        {"joined, transcription failed",
         TranscribingMode::Joined,
         {},
         partial,
         "Whisper transcription failed: " + partial},
        {"streamlined, transcription failed", TranscribingMode::Streamlined, {}, partial, partial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches have to end up as an optional, so the error is wrapped explicitly; a case
        // without a transcription text passes an empty optional.
        const std::optional<Error> transcription =
            c.transcription ? std::optional<Error>(Error(*c.transcription)) : std::nullopt;
        Result<void> outcome = transcribing_outcome(c.mode, c.upload, transcription);
        // Stops here on a mismatch, because error() below may only be read when the outcome holds
        // one.
        ASSERT_EQ(outcome.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(outcome.error().message, *c.error);
        }
    }
}

// Pairs are matched by chunk index, not by position: chunk 1 is listed before chunk 0 and still
// gets its own file. Its later pair, "files/late", is ignored, and the pair for chunk 7 has no
// chunk to go to and changes nothing.
TEST(AttachAudioUris, FirstPairOfTheChunkWinsAndOthersKeepTheirs) {
    std::vector<ChunkPipelineData> chunks = {chunk(0, 0, 300, {}, {}), chunk(1, 300, 600, {}, {}),
                                             chunk(2, 600, 900, {}, {})};
    // No pair names chunk 2, so a URI it already has must survive the call.
    chunks[2].audio_uri = "files/kept";
    const std::vector<pre_analysis::ChunkUri> uris = {{1, "files/b", "audio/mp3"},
                                                      {0, "files/a", "audio/aac"},
                                                      {1, "files/late", "audio/wav"},
                                                      {7, "files/x", "audio/mp3"}};
    attach_audio_uris(chunks, uris);
    EXPECT_EQ(chunks[0].audio_uri, "files/a");
    EXPECT_EQ(chunks[0].audio_mime_type, "audio/aac");
    EXPECT_EQ(chunks[1].audio_uri, "files/b");
    EXPECT_EQ(chunks[1].audio_mime_type, "audio/mp3");
    EXPECT_EQ(chunks[2].audio_uri, "files/kept");
}

// Below 60 the value is given in seconds with one decimal, so 0.04 shows as 0.0s. From 60 on it is
// divided by 60: 60.2 gives 1.003 and shows as 1.0min, 150 gives 2.5min. There is no larger unit,
// so an hour reads 60.0min.
TEST(StageDurationText, SecondsUpToFiftyNineThenMinutes) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0s"},    {0.04, "0.0s"},   {12.34, "12.3s"},  {42.3, "42.3s"},    {59.9, "59.9s"},
        {60.0, "1.0min"}, {60.2, "1.0min"}, {150.0, "2.5min"}, {3600.0, "60.0min"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(stage_duration_text(seconds), text) << seconds;
}

TEST(IntermediateVerboseJson, MembersInNameOrderAndWholeTimesWithAPoint) {
    // The pre-segmented text comes without the leading space that the raw segment has, and each
    // list keeps its text as given. The word "0.1" must stay a quoted string although it looks
    // like a number.
    const std::string json =
        intermediate_verbose_json({{5.0, 6.5, "Hi there."}}, {{5.0, 6.5, " Hi there."}},
                                  {{5.0, 5.25, "Hi"}, {5.25, 6.0, "there."}, {6.0, 6.5, "0.1"}});
    EXPECT_EQ(json, R"({
  "pre_segmented": [
    {
      "end": 6.5,
      "start": 5.0,
      "text": "Hi there."
    }
  ],
  "segments": [
    {
      "end": 6.5,
      "start": 5.0,
      "text": " Hi there."
    }
  ],
  "words": [
    {
      "end": 5.25,
      "start": 5.0,
      "word": "Hi"
    },
    {
      "end": 6.0,
      "start": 5.25,
      "word": "there."
    },
    {
      "end": 6.5,
      "start": 6.0,
      "word": "0.1"
    }
  ]
})");
    // Empty lists are still written, as [] on one line, so all three members are present even
    // without any speech.
    EXPECT_EQ(intermediate_verbose_json({}, {}, {}), R"({
  "pre_segmented": [],
  "segments": [],
  "words": []
})");
}

TEST(AssembleTranscription, ChunksFollowOneAnotherInChunkOrderWithTheirTimesAsGiven) {
    // Chunk 1 (window 300-600 s) already carries media times; it is given first.
    const std::vector<ChunkPipelineData> chunks = {
        chunk(1, 300, 600, {{301.5, 302.5, " Next line."}},
              {{301.5, 302.0, "Next"}, {302.0, 302.5, "line."}}),
        chunk(0, 0, 300, {{0.0, 1.0, " Hello world."}},
              {{0.0, 0.4, "Hello"}, {0.4, 1.0, "world."}}),
    };
    // Has to exist before the assembly runs, as the log lines are checked at the end of the test.
    testing::LogCapture logs;
    // Declared outside the inner block so that the paths are still known after the guard has gone
    // and the deletion can be checked.
    std::vector<fs::path> held;
    {
        tc::TempFileGuard guard;
        Result<TranscriptionAssembly> assembly = assemble_transcription(chunks, guard);
        ASSERT_TRUE(assembly.has_value()) << assembly.error().message;
        // Chunk 0 comes first although it was passed second. The 301.5 stays 301.5: adding the
        // window start of 300 again would push the line to 601.5.
        EXPECT_EQ(assembly->segments, (std::vector<WhisperSegment>{{0.0, 1.0, " Hello world."},
                                                                   {301.5, 302.5, " Next line."}}));
        EXPECT_EQ(assembly->words, (std::vector<WhisperWord>{{0.0, 0.4, "Hello"},
                                                             {0.4, 1.0, "world."},
                                                             {301.5, 302.0, "Next"},
                                                             {302.0, 302.5, "line."}}));
        // The pre-segmented cues lose the leading space that the raw segments above keep.
        EXPECT_EQ(assembly->pre_segmented,
                  (std::vector<WhisperSegment>{{0.0, 1.0, "Hello world."},
                                               {301.5, 302.5, "Next line."}}));

        const std::string json_name = assembly->verbose_json_path.filename().string();
        const std::string srt_name = assembly->srt_path.filename().string();
        EXPECT_EQ(assembly->verbose_json_path.parent_path(), platform::run_temp_dir());
        EXPECT_TRUE(json_name.starts_with("tarnwick_transcribe_")) << json_name;
        EXPECT_TRUE(json_name.ends_with(".verbose.json")) << json_name;
        // Besides the fixed prefix and ending, 36 characters remain for the part that tells one
        // assembly's files from another's.
        EXPECT_EQ(json_name.size(), std::string("tarnwick_transcribe_.verbose.json").size() + 36);
        // ".verbose.json" is 13 characters long; cutting it off leaves the stem that both files
        // share.
        EXPECT_EQ(srt_name, json_name.substr(0, json_name.size() - 13) + ".srt");

        // The SRT is made from the trimmed cues. 301.5 seconds is 5 minutes and 1.5 seconds, hence
        // 00:05:01,500.
        EXPECT_EQ(read_file(assembly->srt_path),
                  "1\n00:00:00,000 --> 00:00:01,000\nHello world.\n\n"
                  "2\n00:05:01,500 --> 00:05:02,500\nNext line.\n\n");
        EXPECT_EQ(read_file(assembly->verbose_json_path),
                  intermediate_verbose_json(assembly->pre_segmented, assembly->segments,
                                            assembly->words));
        held = guard.paths();
        // The guard lists the JSON before the SRT, the order in which they are written.
        EXPECT_EQ(held, (std::vector<fs::path>{assembly->verbose_json_path, assembly->srt_path}));

        // A second assembly writes files of its own.
        Result<TranscriptionAssembly> again = assemble_transcription(chunks, guard);
        ASSERT_TRUE(again.has_value());
        EXPECT_NE(again->verbose_json_path, assembly->verbose_json_path);
        held = guard.paths();
        // Two files from each assembly: the guard adds the new paths and keeps the earlier ones.
        EXPECT_EQ(held.size(), 4u);
    }
    // The block has ended and the guard with it, so all four files must be gone from disk.
    for (const fs::path& p : held)
        EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(logs.has_message("[Sub:Pipeline] Speech recognition data ready"));
    EXPECT_TRUE(logs.has_message("[Sub:PreSegment] Subtitle segmentation complete"));
}

// The single segment from 0 to 2 seconds comes back whole in the assembly, while the JSON file
// holds two segments, split at the space. Code that reads the file therefore sees other segments
// than code that uses the returned assembly.
TEST(AssembleTranscription, ChineseSegmentsAreSplitOnlyInTheIntermediateJson) {
    const std::vector<ChunkPipelineData> chunks = {
        chunk(0, 0, 300, {{0.0, 2.0, "你好 世界"}}, {{0.0, 1.0, "你好"}, {1.0, 2.0, "世界"}})};
    tc::TempFileGuard guard;
    Result<TranscriptionAssembly> assembly = assemble_transcription(chunks, guard);
    ASSERT_TRUE(assembly.has_value()) << assembly.error().message;
    EXPECT_EQ(assembly->segments, chunks[0].segments);
    const utils::Json json = utils::Json::parse(read_file(assembly->verbose_json_path));
    ASSERT_EQ(json["segments"].size(), 2u);
    EXPECT_EQ(json["segments"][0]["text"], "你好");
    EXPECT_EQ(json["segments"][1]["text"], "世界");
}

TEST(WriteIntermediateFiles, FailuresNameTheFileAndKeepWhatWasWritten) {
    testing::TempFolder folder;
    TranscriptionAssembly assembly;
    assembly.pre_segmented = {{1.0, 2.0, "Hi"}};
    // Declared after the folder, so it is destroyed first and deletes its files while the folder
    // still exists.
    tc::TempFileGuard guard;

    // The folder "gone" is never created, so the first write, the JSON, already fails. The message
    // joins a text for that file with the system's reason.
    Result<void> no_folder =
        write_intermediate_files(folder.path() / "gone", "id1", assembly, guard);
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().message,
              "Failed to save transcription result: No such file or directory");

    // A directory with the SRT's name makes that write fail after the JSON has been written, which
    // is the half-finished state checked below.
    fs::create_directory(folder.path() / "tarnwick_transcribe_id2.srt");
    Result<void> srt_blocked = write_intermediate_files(folder.path(), "id2", assembly, guard);
    ASSERT_FALSE(srt_blocked.has_value());
    EXPECT_EQ(srt_blocked.error().message, "Failed to save SRT: Is a directory");
    const fs::path json = folder.path() / "tarnwick_transcribe_id2.verbose.json";
    EXPECT_TRUE(fs::exists(json));
    // The path is not filled in for a file that could not be written, so a caller cannot mistake
    // it for a result.
    EXPECT_TRUE(assembly.srt_path.empty());
    const std::vector<fs::path> held = guard.paths();
    // The JSON written before the failure is already held by the guard, so it is cleaned up
    // although the call returned an error.
    EXPECT_NE(std::find(held.begin(), held.end(), json), held.end());

    // A file of the same name is replaced.
    ASSERT_TRUE(write_intermediate_files(folder.path(), "id1", assembly, guard).has_value());
    ASSERT_TRUE(write_intermediate_files(folder.path(), "id1", assembly, guard).has_value());
    // The text appears once after two writes, which shows that the second replaces the file
    // instead of appending to it.
    EXPECT_EQ(read_file(folder.path() / "tarnwick_transcribe_id1.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nHi\n\n");
}

// Chunk 0 runs to 300 seconds and chunk 1 starts at 296, so "d" and "e" are heard twice, the
// second time 0.05 seconds later. The repeats are taken out of the later chunk, and the earlier
// one stays whole.
TEST(DropSeamRepeats, AWindowStartingFourSecondsBeforeThePreviousCutDoublesNoWord) {
    std::vector<ChunkPipelineData> chunks(2);
    // Given out of chunk order.
    chunks[1].chunk_index = 0;
    chunks[1].window = {0, 0.0, 300.0};
    chunks[1].words = {
        {290.0, 290.4, "a"}, {294.0, 294.4, "c"}, {296.0, 296.4, "d"}, {298.0, 298.4, "e"}};
    chunks[1].segments = {{290.0, 298.4, "a c d e"}};
    chunks[0].chunk_index = 1;
    chunks[0].window = {1, 296.0, 600.0};
    chunks[0].words = {
        {296.05, 296.45, "d"}, {298.05, 298.45, "e"}, {300.0, 300.4, "f"}, {301.0, 301.4, "g"}};
    // One segment spans the seam: it keeps only the words after it.
    chunks[0].segments = {{296.05, 300.4, " d e, f."}, {301.0, 301.4, " g"}};

    // Counts the two dropped words, "d" and "e"; the segment that was shortened is not counted.
    EXPECT_EQ(drop_seam_repeats(chunks), 2u);
    EXPECT_EQ(chunks[1].words.size(), 4u);
    ASSERT_EQ(chunks[0].words.size(), 2u);
    EXPECT_EQ(chunks[0].words[0].word, "f");
    ASSERT_EQ(chunks[0].segments.size(), 2u);
    // " d e, f." is cut down to its last word, with its leading space and full stop kept; the
    // comma goes with the dropped "e".
    EXPECT_EQ(chunks[0].segments[0].text, " f.");
    // The start moves from 296.05 to that of "f", the first word left, so the segment no longer
    // overlaps the previous chunk.
    EXPECT_DOUBLE_EQ(chunks[0].segments[0].start, 300.0);
    // Joined again, nothing more goes.
    EXPECT_EQ(drop_seam_repeats(chunks), 0u);

    // The origin cues and the detailed result made from them say every word once.
    std::vector<services::whisper::WhisperSegment> segments = chunks[1].segments;
    // Chunk 0 sits at index 1 of the vector, so it is put first here to have the segments in time
    // order.
    segments.insert(segments.end(), chunks[0].segments.begin(), chunks[0].segments.end());
    std::vector<services::whisper::WhisperWord> words = chunks[1].words;
    words.insert(words.end(), chunks[0].words.begin(), chunks[0].words.end());
    std::string spoken;
    for (const segmentation::SubtitleSegment& cue :
         build_origin_segments_for_output(segments, words))
        spoken += cue.text + " ";
    // A space is added after each cue, so the check is about the words and their order and not
    // about where one cue ends and the next begins.
    EXPECT_EQ(spoken, "a c d e f. g ");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
