// The transcript subtask with a stub generation: settings, names, files, the speaker names of
// the parent task and every way it fails; and the free-name rule of the main output file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/arm_fixture.h"
#include "commands/ai_subtitles/executor/arm_output_files.h"
#include "commands/ai_subtitles/executor/transcript_arm.h"
#include "commands/ai_subtitles/store/manager.h"
#include "commands/video_transcript/transcript_generation.h"
#include "database/database.h"
#include "error_handling/user_facing.h"
#include "support/golden.h"
#include "support/log_capture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
namespace vt = commands::video_transcript;
namespace fs = std::filesystem;
using engine::TranscriptionOutput;

// Two cues, the second ending on a half second, so that a lost fraction shows up in the segments
// the stub receives.
const std::string kSrt =
    "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,500\nWorld\n";
// The stub's fixed answer. Its "# " heading lets the tests see whether the Markdown is changed on
// the way to a file.
const std::string kDocument = "# Talk\n\nHello world.\n";

// Replaces the generator, which is shared beyond this object, with a stub that records its input
// and returns kDocument or a chosen error. Tests build a subtask, call run and then look at the
// outcome, the files, the reported phases and the recorded settings.
class TranscriptArmTest : public ArmTest {
  protected:
    TranscriptArmTest() {
        // The stub captures this and writes to the members below, so it must not stay installed
        // after the fixture is gone.
        vt::set_transcript_generator(
            [this](const std::vector<vt::TranscriptSegment>& segments,
                   const vt::TranscriptGenerationOptions& options) -> Result<std::string> {
                // The input is recorded before the error check, so a failing generation also
                // leaves its settings behind.
                segments_ = segments;
                settings_.push_back(options);
                if (generation_error_)
                    return fail(*generation_error_);
                return kDocument;
            });
    }
    // Runs before the members are destroyed, so the stub is removed while what it points to still
    // exists, and later tests start with the real generator.
    ~TranscriptArmTest() override { vt::reset_transcript_generator(); }

    // Builds a subtask that names its own input file and has no parent. Leaving out the language
    // passes an empty optional, for which the arm uses "auto".
    ai::SubTask transcript_subtask(const fs::path& input, std::vector<std::string> formats,
                                   std::optional<std::string> language = std::nullopt) const {
        ai::SubTask s = subtask(ai::SubTaskType::Transcript);
        s.input = subtitle_input(input);
        ai::TranscriptOptions options;
        options.model = "gemini-x";
        options.output_formats = std::move(formats);
        // A marker: speaker names come from the parent task, so this value must never reach the
        // generator.
        options.speaker_names = {"ignored"};
        options.language = std::move(language);
        s.options = ai::SubTaskOptions{options};
        return s;
    }

    // The outcome is an output, a direct failure or an error. The reporter is shared by the runs
    // of one test, so its phases add up until they are cleared.
    ai::ArmOutcome run(const ai::SubTask& s) {
        return ai::run_transcript_arm(&window_, s, reporter_);
    }

    // Holds the segments of the latest call only.
    std::vector<vt::TranscriptSegment> segments_;
    // Grows by one entry per call, so its size also shows whether the generation was reached.
    std::vector<vt::TranscriptGenerationOptions> settings_;
    // While set, the stub fails with this message. It stays in force for later runs until it is
    // reset.
    std::optional<std::string> generation_error_;
};

TEST_F(TranscriptArmTest, WritesMarkdownAndTextWithSettings) {
    const fs::path input = write_file("m/talk.origin.srt", kSrt);
    LogCapture logs;
    const auto outcome = run(transcript_subtask(input, {"markdown", "txt"}, "de"));

    const fs::path md = dir() / "m/talk.transcript.md";
    const fs::path txt = dir() / "m/talk.transcript.txt";
    // Has to stop the test on failure, because the std::get below throws when the outcome is of
    // another kind.
    ASSERT_EQ(outcome_text(outcome), "output " + md.string());
    const auto& out = std::get<TranscriptionOutput>(outcome);
    EXPECT_EQ(out.txt_path, txt);
    EXPECT_FALSE(out.vtt_path.has_value());
    // This path is worked out from the file name. NamesAndFormats lists the folder after a run on
    // an input of the same name, and no such file is there.
    EXPECT_EQ(out.verbose_json_path, dir() / "m/talk.origin.verbose.json");
    EXPECT_EQ(read_file(md), kDocument);
    // The text file gets the same bytes as the Markdown one, heading mark included.
    EXPECT_EQ(read_file(txt), kDocument);

    // The fields are text, speaker, start and end. The speaker is empty because a subtitle file
    // supplies none.
    EXPECT_EQ(segments_, (std::vector<vt::TranscriptSegment>{{"Hello", std::nullopt, 1.0, 2.0},
                                                             {"World", std::nullopt, 3.0, 4.5}}));
    ASSERT_EQ(settings_.size(), 1u);
    // The title keeps ".origin"; the options' own speaker names are not used.
    EXPECT_EQ(settings_[0], (vt::TranscriptGenerationOptions{"talk.origin", {}, "de"}));

    // Each entry reads phase, progress and message. Progress rises from 0.30 to 0.90, and the
    // first two entries share one phase, with the second marking the start of the model's work.
    EXPECT_EQ(reporter_.summary(), (std::vector<std::string>{
                                       "generating@0.30 Generating transcript...",
                                       "generating@0.50 LLM generating transcript...",
                                       "saving@0.90 Saving transcript...",
                                   }));
    EXPECT_EQ(reporter_.phases[1].label, "phases.generating");
    EXPECT_EQ(reporter_.phases[2].label, "phases.saving");
    EXPECT_TRUE(logs.has_message("[Transcript] Starting transcript generation"));
}

TEST_F(TranscriptArmTest, NamesAndFormats) {
    // The existing files are bare names beside the input. The expected list is the whole folder
    // after the run, so an unwanted extra file fails the row just as a missing one does.
    struct NameCase {
        std::string name;
        std::string input;
        std::vector<std::string> formats;
        std::vector<std::string> existing;
        std::vector<std::string> expected;
    };
    // In the first row the plain set fails on the Markdown name and set (1) fails on the text
    // name, so both files become (2). The expected names are in byte order, where "(" sorts before
    // ".". Each row has a folder of its own, which keeps the listings apart.
    const std::vector<NameCase> cases = {
        {"markdown and the next text taken: (2) for both, nothing replaced",
         "a/talk.origin.srt",
         {"markdown", "txt"},
         {"talk.transcript.md", "talk(1).transcript.txt"},
         {"talk(1).transcript.txt", "talk(2).transcript.md", "talk(2).transcript.txt",
          "talk.origin.srt", "talk.transcript.md"}},
        {"docx is never written", "b/talk.srt", {"docx"}, {}, {"talk.srt", "talk.transcript.md"}},
        {"no formats", "c/talk.srt", {}, {}, {"talk.srt", "talk.transcript.md"}},
        {"TXT in capitals is not asked for",
         "d/talk.srt",
         {"TXT"},
         {},
         {"talk.srt", "talk.transcript.md"}},
        {"ass input",
         "e/talk.ass",
         {"txt"},
         {},
         {"talk.ass", "talk.transcript.md", "talk.transcript.txt"}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader goes by extension, so the .ass row needs real ASS text; SRT text there would
        // yield no segments.
        const std::string content =
            fs::path(c.input).extension() == ".ass"
                ? "[Events]\nFormat: Start, End, Text\nDialogue: 0:00:01.00,0:00:02.00,Hi\n"
                : kSrt;
        const fs::path input = write_file(c.input, content);
        // These are written before the run so that their names are already taken when the arm
        // picks its own.
        for (const std::string& e : c.existing)
            write_file((fs::path(c.input).parent_path() / e).string(), "old");
        const auto outcome = run(transcript_subtask(input, c.formats));
        ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(outcome)) << outcome_text(outcome);
        EXPECT_EQ(names_in(input.parent_path()), c.expected);
        // The listing proves only that the names are still there; this checks that their contents
        // were not replaced.
        for (const std::string& e : c.existing) {
            const fs::path p = input.parent_path() / e;
            EXPECT_EQ(read_file(p), "old") << e;
        }
    }
}

TEST_F(TranscriptArmTest, OptionsOfAnotherKindUseDefaults) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    ai::SubTask s = subtask(ai::SubTaskType::Transcript);
    s.input = subtitle_input(input);
    // A translate option set inside a transcript subtask. Its "fr" and its "txt" format must not
    // leak into the transcript.
    s.options = ai::SubTaskOptions{ai::TranslateOptions{"m", "fr", {"txt"}}};
    LogCapture logs;
    const auto outcome = run(s);
    EXPECT_EQ(outcome_text(outcome), "output " + (dir() / "m/talk.transcript.md").string());
    // With default formats only the Markdown is written.
    EXPECT_FALSE(std::get<TranscriptionOutput>(outcome).txt_path.has_value());
    ASSERT_EQ(settings_.size(), 1u);
    // The defaults are used whole, title included, so the file name plays no part here. The next
    // run, with proper options, gets the title "talk".
    EXPECT_EQ(settings_[0], vt::TranscriptGenerationOptions::defaults());
    EXPECT_FALSE(logs.has_message("[Transcript] Starting transcript generation"));

    // Transcript options without a language: "auto".
    run(transcript_subtask(input, {}));
    // The second entry belongs to the second run, since the fixture keeps the settings of both.
    ASSERT_EQ(settings_.size(), 2u);
    EXPECT_EQ(settings_[1].language, "auto");
    EXPECT_EQ(settings_[1].title, "talk");
}

TEST_F(TranscriptArmTest, SpeakerNamesFromTheParent) {
    // The three speakers differ only in the name field: S1 has one, S2 lacks the field, and S3 has
    // it as an empty string.
    const std::string with_speakers =
        R"({"type":"transcription","srt_path":"/m/a.srt","verbose_json_path":"/m/a.json",)"
        R"("pre_analysis_output":{"glossary":[],"primary_language":"en",)"
        R"("analyzed_chunk_indices":[],"speakers":[)"
        R"({"id":"S1","speaker_id":"Speaker 1","voice_description":"low","name":"Ann"},)"
        R"({"id":"S2","speaker_id":"Speaker 2","voice_description":"high"},)"
        R"({"id":"S3","speaker_id":"Speaker 3","voice_description":"mid","name":""}]}})";
    // Separate flags for the link and for the row let a case have a parent that the subtask does
    // not point to, or a link that leads nowhere. An empty parent_output with a row present stands
    // for a NULL column.
    struct SpeakerCase {
        std::string name;
        bool depends = true;
        std::optional<std::string> parent_output;  // none: no parent row
        bool parent_row = true;
        std::vector<std::string> expected;
    };
    // In the first row a missing name falls back to the id, not to "Speaker 2", while an empty
    // name counts as given and stays empty. The other rows expect an empty list.
    const std::vector<SpeakerCase> cases = {
        {"name, else id, an empty name kept", true, with_speakers, true, {"Ann", "S2", ""}},
        {"no depends_on", false, with_speakers, true, {}},
        {"parent output without pre-analysis",
         true,
         R"({"type":"transcription","srt_path":"/m/a.srt","verbose_json_path":"/m/a.json"})",
         true,
         {}},
        {"null pre-analysis", true, R"({"pre_analysis_output":null})", true, {}},
        {"unreadable output", true, "not json", true, {}},
        {"NULL output", true, std::nullopt, true, {}},
        {"no parent row", true, std::nullopt, false, {}},
    };
    auto manager = ai::AiSubtitlesManager::from_db(nullptr);
    ASSERT_TRUE(manager.has_value());
    for (const SpeakerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the parent left by the previous row; otherwise the "no parent row" case would
        // still find one.
        exec("DELETE FROM ai_subtasks");
        if (c.parent_row)
            insert_parent(c.parent_output);
        ai::SubTask s = subtask(ai::SubTaskType::Transcript);
        // The case without a link still has a parent row with speakers, which shows that
        // depends_on decides and not the mere presence of the row.
        if (c.depends)
            s.depends_on = std::string(kParentId);
        auto names = ai::get_speaker_names_from_parent_task(*manager, s);
        // Unreadable or missing parent data gives a value with no names, not an error, so it
        // cannot stop the transcript.
        ASSERT_TRUE(names.has_value()) << names.error().message;
        EXPECT_EQ(*names, c.expected);
    }

    // The names reach the generation.
    exec("DELETE FROM ai_subtasks");
    insert_parent(with_speakers);
    const fs::path input = write_file("m/talk.srt", kSrt);
    ai::SubTask s = transcript_subtask(input, {});
    s.depends_on = std::string(kParentId);
    ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(run(s)));
    // Exactly one call: the lookups in the loop above never reach the generator.
    ASSERT_EQ(settings_.size(), 1u);
    // The parent's names arrive in order with the empty one kept, and they replace the "ignored"
    // marker from the options.
    EXPECT_EQ(settings_[0].speaker_names, (std::vector<std::string>{"Ann", "S2", ""}));
}

TEST_F(TranscriptArmTest, ReadsTheParentsSubtitleFile) {
    const fs::path input = write_file("m/talk.origin.srt", kSrt);
    // The path is pasted into the JSON without escaping, which relies on the test folder having no
    // quotes or backslashes in its path.
    insert_parent(R"({"type":"transcription","srt_path":")" + input.string() +
                  R"(","verbose_json_path":"/m/x.json"})");
    // The subtask gets neither an input nor options of its own, so the subtitle path can only come
    // from the parent's stored output.
    ai::SubTask s = subtask(ai::SubTaskType::Transcript);
    s.depends_on = std::string(kParentId);
    EXPECT_EQ(outcome_text(run(s)), "output " + (dir() / "m/talk.transcript.md").string());
}

TEST_F(TranscriptArmTest, Failures) {
    // Before generation: direct failures.
    EXPECT_EQ(outcome_text(run(subtask(ai::SubTaskType::Transcript))),
              "direct Failed to get input subtitle file path");
    // The text after the colon is the system's own wording for a missing file.
    EXPECT_EQ(outcome_text(run(transcript_subtask(dir() / "gone.srt", {}))),
              "direct Failed to read subtitle file: No such file or directory");
    // A file that is not UTF-8 is the user's to save again: its record's code says so.
    const ai::ArmOutcome cp1252 = run(transcript_subtask(
        write_file("cp1252.srt", "1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9\n"), {}));
    // The byte E9 opens a three-byte sequence in UTF-8, but a newline follows it, so the file
    // cannot be decoded.
    EXPECT_EQ(outcome_text(cp1252),
              "direct Failed to read subtitle file: the file is not UTF-8 text; save it as UTF-8");
    ASSERT_TRUE(std::holds_alternative<ai::DirectFailure>(cp1252));
    // Callers can tell this case by its reason code without reading the message.
    EXPECT_EQ(std::get<ai::DirectFailure>(cp1252).error.service.reason,
              error_handling::kSubtitleNotUtf8Reason);
    // Forgets what the earlier runs reported, so the summary below covers only the next one.
    reporter_.phases.clear();
    // The file is there and readable, but the subtitle reader takes no segments from JSON, and no
    // segments is reported as an empty file.
    const fs::path json = write_file("m/talk.verbose.json", R"({"segments":[]})");
    EXPECT_EQ(outcome_text(run(transcript_subtask(json, {}))), "direct Subtitle file is empty");
    // Only the first phase is seen: the run ends after reading, before the model's phase is
    // announced.
    EXPECT_EQ(reporter_.summary(),
              std::vector<std::string>{"generating@0.30 Generating transcript..."});
    // None of the runs above got as far as the generator.
    EXPECT_TRUE(settings_.empty());

    // After: errors for the runner's handling.
    const fs::path input = write_file("m/talk.srt", kSrt);
    // The stub returns the bare message; the arm adds the prefix seen in the expected text.
    generation_error_ = "Gemini API key not configured";
    EXPECT_EQ(outcome_text(run(transcript_subtask(input, {}))),
              "error Transcript generation failed: Gemini API key not configured");
    // Without this the next run would stop at the generation and never show the folder error.
    generation_error_.reset();

    // A plain file where a folder is needed. Nothing can be created beneath it, whatever the
    // permissions of the account running the test.
    write_file("blocker", "x");
    set_group_output_dir((dir() / "blocker/sub").string());
    EXPECT_EQ(outcome_text(run(transcript_subtask(input, {}))),
              "error Output folder is unavailable");

    // Back to a usable folder, or the long name below would fail for the same reason as the run
    // before it.
    set_group_output_dir((dir() / "m").string());
    // A stem too long for any suffix is cut, so the paid work is saved.
    const fs::path long_input = write_file("m/" + std::string(250, 'x') + ".srt", kSrt);
    // File names are commonly limited to 255 bytes. Keeping 64 back for suffix and counter leaves
    // 191, and with ".transcript.md" the name comes to 205 bytes.
    const std::string cut(255 - 64, 'x');
    EXPECT_EQ(outcome_text(run(transcript_subtask(long_input, {}))),
              "output " + (dir() / "m" / (cut + ".transcript.md")).string());
}

// The TXT goes with the Markdown: a taken TXT name moves the whole set on, and what holds
// the name stays as it was.
TEST_F(TranscriptArmTest, ATakenTextNameMovesTheWholeSet) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    const fs::path users = write_file("m/talk.transcript.txt", "my own notes");
    // Only "txt" is asked for, yet the Markdown file is written as well, so the free name has to
    // suit both.
    const auto outcome = run(transcript_subtask(input, {"txt"}));
    ASSERT_EQ(outcome_text(outcome), "output " + (dir() / "m/talk(1).transcript.md").string());
    EXPECT_EQ(std::get<TranscriptionOutput>(outcome).txt_path, dir() / "m/talk(1).transcript.txt");
    EXPECT_EQ(read_text_file(users), "my own notes");
    // The plain Markdown name was free and is still not used, because the two files must share one
    // stem.
    EXPECT_FALSE(fs::exists(dir() / "m/talk.transcript.md"));
}

// The real generation stands by default; without a stored key it fails before any request.
TEST_F(TranscriptArmTest, DefaultGenerationNeedsAGeminiKey) {
    // Removes the stub that the fixture installed, so this run goes through the real generator.
    vt::reset_transcript_generator();
    const fs::path input = write_file("m/talk.srt", kSrt);
    EXPECT_EQ(outcome_text(run(transcript_subtask(input, {}))),
              "error Transcript generation failed: Gemini API key not configured");
}

// The counters run out: the Unix time takes their place, and a taken Unix name gets a counter
// of its own rather than being overwritten.
TEST(ArmOutputFiles, CounterRunsOutToUnixTime) {
    TempFolder folder;
    // Tries the same name again and again with a fixed Unix time and a counter limit of 2, which
    // makes the sequence of names predictable. On failure it returns an empty string, so the name
    // checks fail too.
    const auto write = [&] {
        auto p = ai::write_new_output_file(folder.path(), "talk", ".en.srt", "new", 1700000000, 2);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
        return p ? p->filename().string() : std::string();
    };
    // The order of these calls matters, since each one finds the names of the earlier ones taken:
    // the plain name, (1), (2), the time, then the time with a counter.
    EXPECT_EQ(write(), "talk.en.srt");
    EXPECT_EQ(write(), "talk(1).en.srt");
    EXPECT_EQ(write(), "talk(2).en.srt");
    EXPECT_EQ(write(), "talk(1700000000).en.srt");
    EXPECT_EQ(write(), "talk(1700000000)(1).en.srt");

    // A dangling link counts as taken and is not written through.
    fs::create_symlink(folder.path() / "target.md", folder.path() / "x.transcript.md");
    auto p = ai::write_new_output_file(folder.path(), "x", ".transcript.md", "doc", 1, 2);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->filename(), "x(1).transcript.md");
    EXPECT_FALSE(fs::exists(folder.path() / "target.md"));
}

// A set of outputs never replaces a file: when any of its names is taken (here a user's own
// VTT beside a free SRT name) the whole set takes the next free name, and the user's file
// keeps every byte.
TEST(ArmOutputFiles, ASetMovesOnTogetherAndLeavesWhatIsThere) {
    TempFolder folder;
    const fs::path users = folder.path() / "ep.fr.vtt";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before they are read back on the next line.
    std::ofstream(users, std::ios::binary) << "WEBVTT\n\nmine\n";
    const std::string before = read_text_file(users);
    // The paths come back in the order of the suffixes given here, which the indexes below rely
    // on.
    auto set = ai::write_new_output_files(folder.path(), "ep",
                                          {{".fr.srt", "srt"}, {".fr.vtt", "vtt"}}, 1700000000);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    ASSERT_EQ(set->size(), 2u);
    EXPECT_EQ((*set)[0].filename(), "ep(1).fr.srt");
    EXPECT_EQ((*set)[1].filename(), "ep(1).fr.vtt");
    EXPECT_EQ(read_text_file((*set)[1]), "vtt");
    EXPECT_EQ(read_text_file(users), before);
    // The SRT name was free, but no file may be left under it: a set is never split between two
    // stems.
    EXPECT_FALSE(fs::exists(folder.path() / "ep.fr.srt"));
}

// A legal name near the file system's limit (82 CJK characters, 246 bytes) gives a stem cut
// at a character boundary that leaves room for every suffix and counter, so the outputs can
// be saved.
TEST(ArmOutputFiles, ALongNameIsCutToFitAtACharacterBoundary) {
    TempFolder folder;
    std::string name;
    // 82 characters of three bytes make 246, and ".zh-TW.srt" would bring that to 256, one over
    // the usual 255-byte limit before any counter is added.
    for (int i = 0; i < 82; ++i)
        name += "\xE8\xA9\xA6";  // 試
    ASSERT_EQ(name.size(), 246u);
    const std::string stem = ai::arm_output_stem("/m/" + name + ".srt");
    EXPECT_LT(stem.size(), name.size());
    // Each character takes three bytes, so a remainder would mean that one was cut in half. The
    // 191 bytes kept for the ASCII name in the Failures test would do that here, since 63
    // characters end at 189.
    EXPECT_EQ(stem.size() % 3, 0u);
    EXPECT_TRUE(name.starts_with(stem));
    // With a counter limit of 1 the three rounds use the plain name, then (1), then the Unix time,
    // so the longer time form has to fit as well.
    for (int i = 0; i < 3; ++i) {
        auto set = ai::write_new_output_files(
            folder.path(), stem, {{".zh-TW.srt", "a"}, {".zh-TW.vtt", "b"}}, 1700000000, 1);
        ASSERT_TRUE(set.has_value()) << set.error().message;
    }
    EXPECT_EQ(ai::arm_output_stem("/m/short.srt"), "short");
}

TEST(ArmOutputFiles, Stems) {
    // The stem names the output files and loses ".origin"; the title is shown to the generator and
    // keeps it.
    struct StemCase {
        std::string input;
        std::string stem;
        std::string title;
    };
    // Repeated ".origin" parts are all removed, while a language part such as ".en" stays. The
    // byte FF never occurs in UTF-8, so that name cannot be used and is treated like an empty one.
    const std::vector<StemCase> cases = {
        {"/m/talk.origin.srt", "talk", "talk.origin"},
        {"/m/a.origin.origin.srt", "a", "a.origin.origin"},
        {"/m/talk.en.srt", "talk.en", "talk.en"},
        {"talk", "talk", "talk"},
        {"/m/\xFF.srt", "output", "Video Transcript"},
        {"", "output", "Video Transcript"},
    };
    for (const StemCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ai::arm_output_stem(c.input), c.stem);
        // Here the caller supplies the fallback, whereas arm_output_stem falls back to "output" by
        // itself.
        EXPECT_EQ(ai::input_file_stem(c.input, "Video Transcript"), c.title);
    }
}

}  // namespace
}  // namespace tarnwick::testing
