// The transcript run over segments and the Markdown document made from a verbose JSON file,
// against the fake Gemini: chunking and joining, the first failed chunk ending the run, every
// failure before and after the generation, and a write that fails leaving the earlier file.

#include "commands/video_transcript/transcript_document.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_store.h"
#include "commands/video_transcript/transcript_command.h"
#include "commands/video_transcript/transcript_harness.h"
#include "commands/video_transcript/transcript_run.h"
#include "database/database.h"
#include "engine/output_files.h"
#include "support/temp_data_dir.h"
#include "utils/json_text.h"

namespace tarnwick::commands::video_transcript {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace testing;

// Runs the transcript generation twice over: first on segments built in memory, then on verbose
// JSON files in a temporary folder. Replies are scripted before the call under test, and
// afterwards the returned text or error is compared along with the requests the fake received, the
// log lines or the files left in the folder. The harness stores a usable key during set-up, so
// tests about keys overwrite it. Between the two groups, plain tests cover decoding the request
// and picking segments out of the JSON.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on file when the
// function returns. Opening it truncates, which lets a test replace an existing transcript as a
// user's edit would.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Directory iteration has no defined order, so the names are sorted before being compared with a
// fixed list. The order is by byte: "talk(1).transcript.md" comes before "talk.transcript.md"
// because '(' is smaller than '.'.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The text of the only user turn of a recorded generation request.
std::string prompt_of(const tarnwick::testing::RecordedRequest& request) {
    return utils::Json::parse(request.body)["contents"][0]["parts"][0]["text"].get<std::string>();
}

// One-minute segments "s0", "s1", ... covering `minutes`.
std::vector<TranscriptSegment> minutes_of_talk(int minutes) {
    std::vector<TranscriptSegment> segments;
    // Segments touch without gaps: "s2" runs from 120.0 to 180.0 seconds, and 150 minutes end at
    // 9000.0.
    for (int i = 0; i < minutes; ++i)
        segments.push_back({"s" + std::to_string(i), std::nullopt, 60.0 * i, 60.0 * (i + 1)});
    return segments;
}

class TranscriptRun : public TranscriptHarness {};

TEST_F(TranscriptRun, GeneratesHourChunksInOrderAndJoinsThem) {
    // The three replies wait on the same path and are handed out in order, so the joined text
    // below also shows that the chunks were asked for in order.
    for (std::string_view text : {"First hour.", "Second hour.", "Last half hour."})
        gemini.enqueue("POST", std::string(kLiteStream), answer(text));
    TranscriptGenerationOptions options;
    // The code "de" must reach the prompt as a language name, checked below as "Output must be
    // German."
    options.language = "de";
    const auto got =
        generate_video_transcript_with_streaming(minutes_of_talk(150), options, sleeper);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "First hour.\n\nSecond hour.\n\nLast half hour.");

    const auto sent = gemini.requests_to("POST", kLiteStream);
    // ASSERT, because the checks below index all three requests.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(prompt_of(sent[0]).find("Output must be German."), std::string::npos);
    // The prompt ends with the segment texts joined by single spaces. "s59" ends at 3600 seconds
    // and closes the first chunk; "s60" starts at that same second and opens the next, so no
    // segment is lost or sent twice at the boundary.
    EXPECT_TRUE(
        prompt_of(sent[0]).ends_with(":\ns0 s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 s11 s12 s13 "
                                     "s14 s15 s16 s17 s18 s19 s20 s21 s22 s23 s24 s25 "
                                     "s26 s27 s28 s29 s30 s31 s32 s33 s34 s35 s36 s37 "
                                     "s38 s39 s40 s41 s42 s43 s44 s45 s46 s47 s48 s49 "
                                     "s50 s51 s52 s53 s54 s55 s56 s57 s58 s59"));
    EXPECT_TRUE(
        prompt_of(sent[1]).ends_with(":\ns60 s61 s62 s63 s64 s65 s66 s67 s68 s69 s70 s71 "
                                     "s72 s73 s74 s75 s76 s77 s78 s79 s80 s81 s82 s83 "
                                     "s84 s85 s86 s87 s88 s89 s90 s91 s92 s93 s94 s95 "
                                     "s96 s97 s98 s99 s100 s101 s102 s103 s104 s105 "
                                     "s106 s107 s108 s109 s110 s111 s112 s113 s114 s115 "
                                     "s116 s117 s118 s119"));
    EXPECT_TRUE(
        prompt_of(sent[2]).ends_with(":\ns120 s121 s122 s123 s124 s125 s126 s127 s128 "
                                     "s129 s130 s131 s132 s133 s134 s135 s136 s137 "
                                     "s138 s139 s140 s141 s142 s143 s144 s145 s146 "
                                     "s147 s148 s149"));

    std::vector<std::string> info;
    // Lines about single model attempts are left out, which keeps this comparison to the chunk
    // progress; one attempt line is checked separately below.
    for (const auto& line : transcript_log())
        if (line.find("Trying") == std::string::npos && line.find("succeeded") == std::string::npos)
            info.push_back(line);
    EXPECT_EQ(info,
              (std::vector<std::string>{
                  "I [Transcript] Processing 150 segments in 3 chunks (60 min each)",
                  "I [Transcript] Chunk 1/3: 60 segments", "I [Transcript] Chunk 2/3: 60 segments",
                  "I [Transcript] Chunk 3/3: 30 segments"}));
    // The two fractions count different things: 3/3 is the chunk, 1/3 the model being tried for
    // it.
    EXPECT_TRUE(logs.has_message("[Transcript] Chunk 3/3: Trying transcript model (1/3)"));
}

TEST_F(TranscriptRun, TheFirstFailedChunkEndsTheRun) {
    // The first chunk succeeds and the second is refused by each of the three models in turn,
    // which makes 1 + 3 = 4 requests. An answer of 400 is not repeated on the same model, or the
    // count would be higher.
    gemini.enqueue("POST", std::string(kLiteStream), answer("First hour."));
    gemini.enqueue("POST", std::string(kLiteStream), api_error(400, "INVALID_ARGUMENT"));
    gemini.enqueue("POST", std::string(kFlash35Stream), api_error(400, "INVALID_ARGUMENT"));
    gemini.enqueue("POST", std::string(kFlash25Stream), api_error(400, "INVALID_ARGUMENT"));
    const auto got = generate_video_transcript_with_streaming(
        minutes_of_talk(150), TranscriptGenerationOptions::defaults(), sleeper);
    ASSERT_FALSE(got.has_value());
    const std::string k400 = api_error_text(400, "INVALID_ARGUMENT");
    // The successful first chunk is not returned as a partial transcript; the error names the
    // failed chunk and lists the models in the order they were tried.
    EXPECT_EQ(got.error().message,
              "Chunk 2/3 failed after trying all 3 models:\n"
              "  - Gemini 3.1 Flash-Lite: " +
                  k400 + "\n  - Gemini 3.5 Flash: " + k400 + "\n  - Gemini 2.5 Flash: " + k400);
    EXPECT_EQ(gemini.request_count(), 4u) << "no call for the third chunk";
}

TEST_F(TranscriptRun, NoSegmentsMakeNoRequestAndAnEmptyText) {
    // An empty list is a success here. The file-based path treats the same situation as an error,
    // "No segments found in verbose.json".
    const auto got = generate_video_transcript_with_streaming({}, {}, sleeper);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
    EXPECT_EQ(gemini.request_count(), 0u);
}

TEST_F(TranscriptRun, WithoutAUsableKeyNothingIsSent) {
    // Overwrites the key stored during set-up with a value that is not accepted as a key; the run
    // then reports it like a missing one.
    put("api_keys.gemini.key", "plaintext-key-is-refused");
    auto refused = generate_video_transcript_with_streaming(minutes_of_talk(1), {}, sleeper);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Gemini API key not configured");

    // A key that cannot be read is not a missing one.
    database::DB().reset();
    // Emptying the list of waits keeps the retries of the key read from slowing the test.
    api_keys::api_key_read_retry().waits.clear();
    auto no_database = generate_video_transcript_with_streaming(minutes_of_talk(1), {}, sleeper);
    // The retry settings are shared state, so they are put back before the assertions: a failing
    // ASSERT would leave the function and pass the emptied list on to later tests.
    api_keys::api_key_read_retry() = api_keys::ApiKeyReadRetry{};
    ASSERT_FALSE(no_database.has_value());
    EXPECT_EQ(no_database.error().message,
              "The stored API key could not be read: Database not initialized");
    EXPECT_EQ(gemini.request_count(), 0u);
}

TEST_F(TranscriptRun, TheDefaultGenerationIsTheStreamedRun) {
    // This entry point takes no sleeper and goes through a replaceable generator, so the default
    // one is put back first in case another test installed its own.
    reset_transcript_generator();
    gemini.set_generation({"Through the ", "default."});
    const auto got = generate_video_transcript(minutes_of_talk(2), {});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "Through the default.");
}

TEST(TranscriptRequest, ReadsItsThreeKeysStrictly) {
    struct Case {
        std::string json;
        std::optional<GenerateTranscriptRequest> request;  // else a decoding error
    };
    // A missing title or speaker list becomes empty, and unknown keys are ignored. A key that is
    // present must have the right type: null for the title is an error, not the same as leaving it
    // out.
    const std::vector<Case> cases{
        {R"({"verbose_json_path":"/a.verbose.json"})",
         GenerateTranscriptRequest{"/a.verbose.json", "", {}}},
        {R"({"verbose_json_path":"/a.verbose.json","video_title":"T","speaker_names":["A","B"],"extra":1})",
         GenerateTranscriptRequest{"/a.verbose.json", "T", {"A", "B"}}},
        {R"({})", std::nullopt},
        {R"({"verbose_json_path":3})", std::nullopt},
        {R"({"verbose_json_path":"/a","video_title":null})", std::nullopt},
        {R"({"verbose_json_path":"/a","speaker_names":[1]})", std::nullopt},
        {R"({"verbose_json_path":"/a","speaker_names":"A"})", std::nullopt},
        {R"(["/a"])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = utils::read_json_text(c.json, [](const utils::JsonNode& node) {
            return GenerateTranscriptRequest::from_json(node);
        });
        if (c.request) {
            ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().message;
            EXPECT_EQ(*got, *c.request) << c.json;
        } else {
            EXPECT_FALSE(got.has_value()) << c.json;
        }
    }
}

TEST(TranscriptVerboseJson, KeepsOnlyWellFormedSegments) {
    const auto segments_of = [](std::string_view json) {
        auto node = utils::parse_json_node(json);
        EXPECT_TRUE(node.has_value());
        return transcript_segments_from_verbose_json(*node);
    };
    using Segments = std::vector<TranscriptSegment>;
    // Whole numbers in the JSON are accepted as times and become doubles.
    EXPECT_EQ(segments_of(R"({"segments":[{"start":0,"end":5,"text":"Hi"}]})"),
              (Segments{{"Hi", std::nullopt, 0.0, 5.0}}));
    // A bad entry is skipped without spoiling its neighbours: two of the eight survive. Empty
    // text, a negative start and the exponent form 1e1 (10.0) are all well formed; a time given as
    // a string or null is not.
    EXPECT_EQ(segments_of(R"({"text":"x","segments":[
        {"start":1.5,"end":2.25,"text":"","id":3},
        {"start":"1","end":2,"text":"string time"},
        {"start":1,"end":2},
        {"start":1,"text":"no end"},
        {"start":1,"end":2,"text":7},
        {"start":null,"end":2,"text":"null start"},
        "not an object",
        {"start":-1,"end":1e1,"text":"b"}]})"),
              (Segments{{"", std::nullopt, 1.5, 2.25}, {"b", std::nullopt, -1.0, 10.0}}));
    // JSON of an unexpected shape yields an empty list, not an error, so the caller has to test
    // for having no segments.
    for (std::string_view none :
         {R"({"segments":[]})", R"({})", R"({"segments":{"start":0,"end":1,"text":"a"}})",
          R"([{"start":0,"end":1,"text":"a"}])", R"("segments")", R"({"segments":null})"})
        EXPECT_EQ(segments_of(none), Segments{}) << none;
}

// Google Test builds a new fixture object for each test, so every test starts with its own folder.
// The title "Title" and the name "Ann" passed by run_on are there so that a test can show whether
// they reach the prompt.
class TranscriptDocument : public TranscriptHarness {
  protected:
    // Writes a verbose JSON file named `name` in the folder and asks for its transcript.
    Result<GenerateTranscriptResult> run_on(std::string_view name, std::string_view content) {
        write_file(folder.path() / name, content);
        return generate_video_transcript_from_file(
            {(folder.path() / name).string(), "Title", {"Ann"}}, sleeper);
    }

    tarnwick::testing::TempFolder folder;
};

// The first text starts with a space on purpose: the prompt must still read "Hello world." with a
// single space and none in front.
constexpr std::string_view kVerbose =
    R"({"text":"Hello world.","segments":[{"start":0,"end":0.8,"text":" Hello"},)"
    R"({"start":0.9,"end":1.6,"text":"world."}]})";

TEST_F(TranscriptDocument, WritesTheTranscriptBesideTheInputAndKeepsAnEarlierOne) {
    gemini.set_generation({"Hello", " world."});
    const auto first = run_on("talk.verbose.json", kVerbose);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    const fs::path md = folder.path() / "talk.transcript.md";
    EXPECT_EQ(first->markdown_path, md.string());
    EXPECT_EQ(first->transcript.content, "Hello world.");
    EXPECT_EQ(read_file(md), "Hello world.");
    // The text is compared whole, which fixes the order of the keys as well as their values.
    EXPECT_EQ(first->to_json().dump(), R"({"markdown_path":")" + md.string() +
                                           R"(","transcript":{"content":"Hello world."}})");
    // The organize-only prompt, whatever the title and names.
    const auto sent = gemini.requests_to("POST", kLiteStream);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(prompt_of(sent[0]).ends_with("already removed):\nHello world."));
    EXPECT_EQ(prompt_of(sent[0]).find("Title"), std::string::npos);

    // The user's transcript (perhaps edited since) stays; the new one takes the next name.
    write_file(md, "Edited by hand.");
    gemini.set_generation({"Second take."});
    const auto second = run_on("talk.verbose.json", kVerbose);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(read_file(md), "Edited by hand.");
    // The number goes before the whole ".transcript.md" suffix, not before the final ".md".
    EXPECT_EQ(second->markdown_path, (folder.path() / "talk(1).transcript.md").string());
    EXPECT_EQ(read_file(folder.path() / "talk(1).transcript.md"), "Second take.");
    // Listing the folder also shows that no temporary file stays behind after a successful write.
    EXPECT_EQ(names_in(folder.path()),
              (std::vector<std::string>{"talk(1).transcript.md", "talk.transcript.md",
                                        "talk.verbose.json"}));
}

TEST_F(TranscriptDocument, FailuresWriteNothing) {
    struct Case {
        // An empty error means that only the start of the message is checked, because the rest is
        // the JSON parser's own wording.
        std::string name, file, content, error;
    };
    const std::string k400 = api_error_text(400, "INVALID_ARGUMENT");
    // The rows follow the stages of the run: path, encoding, parsing, segments, generation. The
    // start time "0" is a string, so that entry is skipped and nothing remains. The last file
    // covers 1.6 seconds and therefore makes a single chunk, "1/1".
    const std::vector<Case> cases{
        {"a .json path is refused before any read", "talk.json", "not read",
         "Transcript input must be a .verbose.json file"},
        {"not UTF-8", "bytes.verbose.json", "{\"segments\":\xFF}",
         "Failed to read verbose.json: stream did not contain valid UTF-8"},
        {"not JSON", "broken.verbose.json", "{\"segments\":[", ""},
        {"no usable segment", "empty.verbose.json",
         R"({"segments":[{"start":"0","end":1,"text":"a"}]})", "No segments found in verbose.json"},
        {"every model fails", "fails.verbose.json", std::string(kVerbose),
         "Chunk 1/1 failed after trying all 3 models:\n  - Gemini 3.1 Flash-Lite: " + k400 +
             "\n  - Gemini 3.5 Flash: " + k400 + "\n  - Gemini 2.5 Flash: " + k400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies are queued for this row alone; the rows before it must fail without sending a
        // request.
        if (c.name == "every model fails") {
            for (auto path : {kLiteStream, kFlash35Stream, kFlash25Stream})
                gemini.enqueue("POST", std::string(path), api_error(400, "INVALID_ARGUMENT"));
        }
        const auto got = run_on(c.file, c.content);
        ASSERT_FALSE(got.has_value());
        if (c.error.empty())
            EXPECT_TRUE(got.error().message.starts_with("Failed to parse verbose.json: "))
                << got.error().message;
        else
            EXPECT_EQ(got.error().message, c.error);
        // All rows share one folder, so the check covers what earlier rows left as well.
        for (const auto& name : names_in(folder.path()))
            EXPECT_FALSE(name.ends_with(".md")) << name;
    }

    const auto missing = generate_video_transcript_from_file(
        {(folder.path() / "missing.verbose.json").string(), "", {}}, sleeper);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Failed to read verbose.json: No such file or directory");
    // The fake counts across the whole test: three requests from the last row, none from the other
    // rows or the missing file.
    EXPECT_EQ(gemini.request_count(), 3u) << "only the run whose models all failed was sent";

    // Refused before a byte is read: a file larger than any subtitle (sparse, so it costs
    // nothing here) and a FIFO (whose read would wait for a writer); without a usable key
    // neither is even opened.
    const fs::path big = folder.path() / "big.verbose.json";
    std::ofstream(big).close();
    // Extending the empty file changes its length without writing data, to 60 times the engine's
    // constant.
    fs::resize_file(big, engine::kMaxSubtitleInputBytes * 60);
    const fs::path fifo = folder.path() / "pipe.verbose.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Returns a fixed text on success, so an unexpected success shows up as a plain mismatch and
    // error() is not called on a value.
    const auto refused = [&](const fs::path& path) {
        const auto got = generate_video_transcript_from_file({path.string(), "", {}}, sleeper);
        return got ? std::string("no failure") : got.error().message;
    };
    EXPECT_EQ(refused(big),
              "Failed to read verbose.json: big.verbose.json is too large for a subtitle file");
    EXPECT_EQ(refused(fifo),
              "Failed to read verbose.json: pipe.verbose.json is not a regular file");
    // This has to come after the two checks above, since the key failure would hide theirs. The
    // same FIFO now gives the key message, which shows that the key is looked at before the file.
    put("api_keys.gemini.key", "plaintext-key-is-refused");
    EXPECT_EQ(refused(fifo), "Gemini API key not configured");
}

TEST_F(TranscriptDocument, TheCommandAnswersTheEnvelopeOrTheBareText) {
    gemini.set_generation({"Enveloped."});
    write_file(folder.path() / "talk.verbose.json", kVerbose);
    const auto ok = generate_transcript({(folder.path() / "talk.verbose.json").string(), "", {}});
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    // The envelope keeps all three keys, with "error" present as null on success.
    EXPECT_EQ(ok->to_json_text(), R"({"success":true,"data":{"markdown_path":")" +
                                      (folder.path() / "talk.transcript.md").string() +
                                      R"(","transcript":{"content":"Enveloped."}},"error":null})");

    // The folder does not exist, yet the message is about the suffix: the name is judged before
    // the disk is touched. The failure comes back as an error with bare text, not as an envelope
    // with "success" set to false.
    const auto refused = generate_transcript({"/nowhere/talk.json", "", {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Transcript input must be a .verbose.json file");
}

// While the file size limit is below the new transcript's size, writing it fails part-way:
// the earlier transcript stays whole and no part of the new one is left anywhere.
TEST_F(TranscriptDocument, AFailedWriteLeavesTheEarlierTranscriptWhole) {
    write_file(folder.path() / "talk.verbose.json", kVerbose);
    write_file(folder.path() / "talk.transcript.md", "The earlier transcript.");
    std::string long_answer;
    // 40,960 copies of the five-byte "word " make exactly 204,800 bytes, and "end." brings the
    // answer to 204,804, more than three times the limit set below. It is a single line, so the
    // layout rules for many lines do not refuse it first.
    while (long_answer.size() < 200 * 1024)
        long_answer.append("word ");
    long_answer.append("end.");
    gemini.set_generation({long_answer});

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
    // limit fails with EFBIG instead, which is where "File too large" comes from.
    const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again.
    limited.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto got = generate_video_transcript_from_file(
        {(folder.path() / "talk.verbose.json").string(), "", {}}, sleeper);
    // The limit and the handler belong to the whole process, so both are restored before any
    // assertion on the result can leave the function.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "Failed to write transcript markdown: File too large");
    const std::string kept = read_file(folder.path() / "talk.transcript.md");
    // Comparing inside EXPECT_TRUE keeps a failure readable: it prints the size and the first 40
    // bytes, not a possible 200 KB of text.
    EXPECT_TRUE(kept == "The earlier transcript.")
        << kept.size() << " bytes: " << kept.substr(0, 40);
    // With "talk.transcript.md" taken, the new text would have gone to "talk(1).transcript.md";
    // neither that name nor a temporary one may remain.
    EXPECT_EQ(names_in(folder.path()),
              (std::vector<std::string>{"talk.transcript.md", "talk.verbose.json"}));
}

TEST_F(TranscriptDocument, ANameTakenByAnythingGoesToTheNextFreeOne) {
    gemini.set_generation({"Text."});
    write_file(folder.path() / "talk.verbose.json", kVerbose);
    // Creating "inside" as well makes the directory at the first name non-empty, so its survival
    // can be checked at the end.
    fs::create_directories(folder.path() / "talk.transcript.md" / "inside");
    // The link points at nothing. A test for existence that follows links would call this name
    // free, and writing through it would create "elsewhere.md", so the name must count as taken
    // and the result goes to "talk(2)".
    fs::create_symlink(folder.path() / "elsewhere.md", folder.path() / "talk(1).transcript.md");
    const auto got = generate_video_transcript_from_file(
        {(folder.path() / "talk.verbose.json").string(), "", {}}, sleeper);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->markdown_path, (folder.path() / "talk(2).transcript.md").string());
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.md"));
    EXPECT_TRUE(fs::is_directory(folder.path() / "talk.transcript.md" / "inside"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::video_transcript
