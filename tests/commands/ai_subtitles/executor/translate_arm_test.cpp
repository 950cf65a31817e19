// The translate subtask with a stub translation: the names it writes, the files' content, the
// settings it hands on and every way it fails.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/ai_subtitles/executor/arm_fixture.h"
#include "commands/ai_subtitles/executor/translate_arm.h"
#include "commands/ai_subtitles/translation/subtitle_translation.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "database/database.h"
#include "error_handling/user_facing.h"
#include "support/log_capture.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
namespace fs = std::filesystem;
using engine::TranscriptionOutput;
using segmentation::SubtitleSegment;

// The reason alone: the cases that use it put "Failed to read subtitle file: " in front, so the
// arm's prefix and the reader's reason are pinned together.
constexpr std::string_view kNotUtf8 = "the file is not UTF-8 text; save it as UTF-8";

// Reads as two cues, 1.0 to 2.0 "Hello" and 3.0 to 4.5 "World"; the 4,500 end time shows that
// milliseconds survive the way in and out.
const std::string kSrt =
    "1\n00:00:01,000 --> 00:00:02,000\nHello\n\n2\n00:00:03,000 --> 00:00:04,500\nWorld\n";

// Holds copies of what the translator was given, because the id and the target arrive as views and
// the tests look at them after the run has returned.
struct TranslatorCall {
    std::string subtask_id;
    std::string target_language;
    std::vector<SubtitleSegment> segments;
};

// Swaps the real translation for a stub that records each call and marks the text it gives back. A
// test steers the stub through the fields below before calling run(), then checks the outcome, the
// written files, calls_ and the reported phases.
class TranslateArmTest : public ArmTest {
  protected:
    TranslateArmTest() {
        // The stub is installed outside the fixture and captures `this`, so it must not stay in
        // place once the fixture is gone; the destructor takes it out.
        ai::set_subtitle_translator(
            [this](const ai::AiSubtitlesManager&, std::string_view id,
                   const std::vector<SubtitleSegment>& segments, std::string_view target,
                   engine::ProgressReporter& r) -> Result<std::vector<SubtitleSegment>> {
                // Recorded before any failure is returned, so an empty calls_ proves that the arm
                // stopped before it reached the translator, and not that the translator failed.
                calls_.push_back({std::string(id), std::string(target), segments});
                // Stands for the progress of a real translation; it appears as the third of the
                // four reports that WritesTargetNamedFilesAndReportsPhases expects.
                r.report_phase("translating", "Translating subtitles (1/1)", 0.5f,
                               "phases.translating", 1u, 1u);
                // The error is not used up by a call: it fails every later run in the same test
                // until the test resets it.
                if (translate_error_)
                    return std::unexpected(*translate_error_);
                // Starting from a copy keeps the number of cues and their times, so any difference
                // in the output comes from the text alone.
                std::vector<SubtitleSegment> out = segments;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    // left_ picks cues by zero-based index and kept_ by their exact text. Any
                    // other cue gets one "T:" in front of its whole text, so "Hello\nthere"
                    // becomes "T:Hello\nthere" with its second line unmarked.
                    if (!left_.contains(i) && std::ranges::find(kept_, out[i].text) == kept_.end())
                        out[i].text = "T:" + out[i].text;
                }
                return out;
            });
    }
    // Without this the installed lambda would keep a dangling pointer to the destroyed fixture,
    // and a later call would write into freed memory.
    ~TranslateArmTest() override { ai::reset_subtitle_translator(); }

    // The model name is fixed, since the stub has no parameter for it; the tests vary the input,
    // the target and the formats.
    ai::SubTask translate_subtask(const fs::path& input, std::string target,
                                  std::vector<std::string> formats) const {
        ai::SubTask s = subtask(ai::SubTaskType::Translate);
        s.input = subtitle_input(input);
        s.options = ai::SubTaskOptions{
            ai::TranslateOptions{"gemini-x", std::move(target), std::move(formats)}};
        return s;
    }

    // Uses the fixture's one reporter, so the phases of several runs in a test pile up unless the
    // test clears them.
    ai::ArmOutcome run(const ai::SubTask& s) {
        return ai::run_translate_arm(&window_, s, reporter_);
    }

    // Grows with each run of a test; loops that look at the first entry clear it before running.
    std::vector<TranslatorCall> calls_;
    std::optional<Error> translate_error_;
    std::vector<std::string> kept_;  // texts the translator gives back as they came
    std::set<std::size_t> left_;     // cues the translation leaves as they are
};

// Lines left in the source language are named and offered whatever their share: 28 of 300
// as surely as most of a file; a site kept as it is is not among them.
TEST_F(TranslateArmTest, EveryLineLeftInTheSourceIsNamedAndOffered) {
    std::string srt;
    // Cue i starts at 2*i seconds and lasts half a second, so the cues never overlap; the last, i
    // = 299, starts at 598 s, written 00:09:58. The number in the file and in the text is i + 1.
    for (int i = 0; i < 300; ++i)
        srt += fmt::format("{}\n00:{:02}:{:02},000 --> 00:{:02}:{:02},500\n{}\n\n", i + 1,
                           (2 * i) / 60, (2 * i) % 60, (2 * i) / 60, (2 * i) % 60,
                           i == 299 ? std::string("Sous-titres : www.example.com")
                                    : fmt::format("Je ne sais pas, ligne {}.", i + 1));
    const fs::path input = write_file("m/film.srt", srt);
    // Gives the indexes 3, 13, 23 up to 273: 28 different cues, a little over 9 percent of the
    // file, none of them the last one.
    for (std::size_t i = 0; i < 28; ++i)
        left_.insert(10 * i + 3);
    // The site line comes back unchanged too, which makes 29 untouched cues, yet the count
    // expected below stays at 28.
    left_.insert(299);
    const auto outcome = run(translate_subtask(input, "ja", {"srt"}));
    ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(outcome)) << outcome_text(outcome);
    const auto& out = std::get<TranscriptionOutput>(outcome);
    ASSERT_EQ(out.warning_codes.size(), 1u);
    EXPECT_EQ(out.warning_codes[0].code, "TRANSLATION_UNFINISHED");
    const auto& params = out.warning_codes[0].params;
    // The total still includes the site line; that line is left out of the unfinished count and
    // not out of the file's size.
    EXPECT_EQ(params["count"], 28);
    EXPECT_EQ(params["total"], 300);
    // The first untouched cue has index 3 and so carries the number 4 in its text; the warning
    // quotes it in curly quotes.
    EXPECT_NE(params["lines"].get<std::string>().find("\u201CJe ne sais pas, ligne 4.\u201D"),
              std::string::npos)
        << params.dump();
    ASSERT_TRUE(out.warning.has_value());
    // The readable warning must carry the same two numbers as the coded one, since both describe
    // the same result.
    EXPECT_TRUE(out.warning->starts_with("28 of 300 lines are still in the source language: "))
        << *out.warning;
}

TEST_F(TranslateArmTest, WritesTargetNamedFilesAndReportsPhases) {
    const fs::path input = write_file("m/talk.origin.srt", kSrt);
    // Has to be alive before the run, because the message checked at the end is logged while the
    // arm works.
    LogCapture logs;
    const auto outcome = run(translate_subtask(input, "zh-CN", {"srt", "vtt"}));

    const fs::path srt = dir() / "m/talk.zh-CN.srt";
    const fs::path vtt = dir() / "m/talk.zh-CN.vtt";
    // outcome_text gives "output " and the SRT's path for a success, "direct " and a message for a
    // DirectFailure, and "error " and a message for a failure after the translation. Comparing the
    // whole text checks the kind and the content at once.
    ASSERT_EQ(outcome_text(outcome), "output " + srt.string());
    const auto& out = std::get<TranscriptionOutput>(outcome);
    EXPECT_EQ(out.vtt_path, vtt);
    EXPECT_FALSE(out.txt_path.has_value());
    // This path is built on the input's full stem and keeps the ".origin" that the names of the
    // translated files drop.
    EXPECT_EQ(out.verbose_json_path, dir() / "m/talk.origin.verbose.json");

    // The expected files come from the writers themselves, so this test pins which cues and times
    // are written and leaves the exact file format to others.
    const std::vector<SubtitleSegment> translated = {{1.0, 2.0, "T:Hello"}, {3.0, 4.5, "T:World"}};
    EXPECT_EQ(read_file(srt), commands::subtitle_refine::segments_to_srt(translated));
    EXPECT_EQ(read_file(vtt), commands::subtitle_refine::segments_to_vtt(translated));

    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].subtask_id, kSubtaskId);
    EXPECT_EQ(calls_[0].target_language, "zh-CN");
    // The translator gets the parsed cues with their times in seconds, 00:00:04,500 as 4.5, and
    // the text without any mark from the stub.
    EXPECT_EQ(calls_[0].segments,
              (std::vector<SubtitleSegment>{{1.0, 2.0, "Hello"}, {3.0, 4.5, "World"}}));

    // The order matters as much as the texts: the arm reports twice before it calls the
    // translator, the stub adds its own report, and saving comes last with a higher share.
    EXPECT_EQ(reporter_.summary(),
              (std::vector<std::string>{"translating@0.30 Translating subtitles...",
                                        "translating@0.50 LLM translating subtitles...",
                                        "translating@0.50 Translating subtitles (1/1)",
                                        "saving@0.90 Saving translation results..."}));
    EXPECT_EQ(reporter_.phases[0].label, "phases.translating");
    EXPECT_EQ(reporter_.phases[3].label, "phases.saving");
    // The arm's opening report has no step count, unlike the stub's report with its step 1 of 1.
    EXPECT_FALSE(reporter_.phases[0].current_step.has_value());
    EXPECT_TRUE(logs.has_message("[Sub:Translate] Starting subtitle translation"));
}

TEST_F(TranslateArmTest, NamesAndFormats) {
    // Every case works in a folder of its own, a/ to f/, so the listing afterwards holds the
    // input, the files placed beforehand and the output, with nothing from another case.
    struct NameCase {
        std::string name;
        std::string input;  // relative to the fixture folder
        std::string target;
        std::vector<std::string> formats;
        std::vector<std::string> existing;  // files there before the run
        std::vector<std::string> expected;  // the folder's names afterwards
    };
    // In the first case the plain name is blocked by an SRT and "(1)" by a VTT, so "(2)" is the
    // first number free for both. The expected lists are compared in order, and "(" sorts before
    // ".", which puts the numbered names first.
    const std::vector<NameCase> cases = {
        {"SRT and the next VTT taken: (2) for both, nothing replaced",
         "a/talk.origin.srt",
         "zh-CN",
         {"srt", "vtt"},
         {"talk.zh-CN.srt", "talk(1).zh-CN.vtt"},
         {"talk(1).zh-CN.vtt", "talk(2).zh-CN.srt", "talk(2).zh-CN.vtt", "talk.origin.srt",
          "talk.zh-CN.srt"}},
        {"VTT in capitals is not asked for",
         "b/talk.srt",
         "en",
         {"srt", "VTT"},
         {},
         {"talk.en.srt", "talk.srt"}},
        {"no formats still writes the SRT",
         "c/talk.srt",
         "en",
         {},
         {},
         {"talk.en.srt", "talk.srt"}},
        {"every .origin dropped",
         "d/a.origin.origin.srt",
         "fr",
         {"srt"},
         {},
         {"a.fr.srt", "a.origin.origin.srt"}},
        {"other language part kept",
         "e/talk.en.srt",
         "fr",
         {"srt"},
         {},
         {"talk.en.fr.srt", "talk.en.srt"}},
        {"vtt input", "f/talk.vtt", "de", {"srt"}, {}, {"talk.de.srt", "talk.vtt"}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The WebVTT sample leaves out the hours in its times, which that format allows, so the
        // last case also covers the short form.
        const fs::path input = write_file(c.input, fs::path(c.input).extension() == ".vtt"
                                                       ? "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n"
                                                       : kSrt);
        // The content "old" can't come from the arm, so reading it back afterwards shows that the
        // file was not overwritten.
        for (const std::string& e : c.existing)
            write_file((fs::path(c.input).parent_path() / e).string(), "old");
        const auto outcome = run(translate_subtask(input, c.target, c.formats));
        ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(outcome)) << outcome_text(outcome);
        EXPECT_EQ(names_in(input.parent_path()), c.expected);
        // What was there before keeps its content.
        for (const std::string& e : c.existing)
            EXPECT_EQ(read_file(input.parent_path() / e), "old") << e;
    }
}

TEST_F(TranslateArmTest, GroupOutputFolderIsCreated) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    // Neither "out" nor "out/deep" exists yet, so both levels have to be made. The name still
    // comes from the input, which lies in another folder.
    set_group_output_dir((dir() / "out/deep").string());
    const auto outcome = run(translate_subtask(input, "en", {"srt"}));
    EXPECT_EQ(outcome_text(outcome), "output " + (dir() / "out/deep/talk.en.srt").string());
}

TEST_F(TranslateArmTest, OptionsOfAnotherKindUseDefaults) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    ai::SubTask s = subtask(ai::SubTaskType::Translate);
    s.input = subtitle_input(input);
    // Options of the wrong kind are not an error: the arm logs it and goes on with English as the
    // target and the SRT as the one output.
    s.options = ai::SubTaskOptions{ai::TranscriptOptions{}};
    LogCapture logs;
    const auto outcome = run(s);
    EXPECT_EQ(outcome_text(outcome), "output " + (dir() / "m/talk.en.srt").string());
    EXPECT_FALSE(std::get<TranscriptionOutput>(outcome).vtt_path.has_value());
    EXPECT_TRUE(logs.has_message("[Sub:Translate] No translate options found, using defaults"));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].target_language, "en");
}

TEST_F(TranslateArmTest, TargetLanguageMustBeATag) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    // The target becomes part of a file name, so separators, dots, blanks, line ends and the empty
    // string are refused. The last entry has 36 letters, one more than the longest tag accepted
    // below.
    const std::vector<std::string> bad = {"../../etc/x",       "a/b", "", "en us", "zh.CN", "en\n",
                                          std::string(36, 'a')};
    for (const std::string& target : bad) {
        SCOPED_TRACE(target);
        EXPECT_EQ(outcome_text(run(translate_subtask(input, target, {"srt"}))),
                  "direct Invalid target language: " + target);
    }
    // The check comes before the first progress report and before the translator, and it leaves no
    // new file in the folder.
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(reporter_.phases.empty());
    EXPECT_EQ(names_in(dir() / "m"), std::vector<std::string>{"talk.srt"});
    // Both "-" and "_" may join the parts of a tag, and a tag may have more than two parts.
    for (std::string_view ok : {"en", "zh-CN", "pt_BR", "zh-Hant-TW"})
        EXPECT_TRUE(ai::is_language_tag(ok)) << ok;
    EXPECT_TRUE(ai::is_language_tag(std::string(35, 'a')));
}

TEST_F(TranslateArmTest, FailuresBeforeTheTranslationAreDirect) {
    // A failure before the translation comes back as a DirectFailure. The reason stays empty
    // unless a case names one, so the plain failures are also checked for carrying no reason.
    struct FailCase {
        std::string name;
        std::optional<std::string> content;  // none: the file does not exist
        std::string file;
        std::string expected;
        std::size_t reports;           // progress reports made before the failure
        std::string_view reason = {};  // the failure's reason: the code of its record
    };
    using error_handling::kAssNotTranslatedReason;
    using error_handling::kSubtitleNotUtf8Reason;
    // In the cp1252 text E9 is followed by a blank, and in the GBK text C4 by E3; neither is a
    // valid UTF-8 sequence. The header-only WebVTT can be read but has no cue. The ASS and SSA
    // files are refused by kind, although the first has a Dialogue line, and the extension's case
    // makes no difference.
    const std::vector<FailCase> cases = {
        {"missing file", std::nullopt, "gone.srt",
         "direct Failed to read subtitle file: No such file or directory", 1},
        {"cp1252", std::string("1\n00:00:01,000 --> 00:00:02,000\ncaf\xE9 \x93ok\x94\n"),
         "cp1252.srt", "direct Failed to read subtitle file: " + std::string(kNotUtf8), 1,
         kSubtitleNotUtf8Reason},
        {"GBK", std::string("1\n00:00:01,000 --> 00:00:02,000\n\xC4\xE3\xBA\xC3\n"), "gbk.srt",
         "direct Failed to read subtitle file: " + std::string(kNotUtf8), 1,
         kSubtitleNotUtf8Reason},
        {"WEBVTT header only", std::string("WEBVTT\n"), "empty.vtt",
         "direct Subtitle file is empty", 1},
        {"ASS input",
         std::string("[Events]\nFormat: Start, End, Text\n"
                     "Dialogue: 0:00:01.00,0:00:02.00,x\n"),
         "a.ass", "direct " + std::string(ai::kAssNotTranslated), 1, kAssNotTranslatedReason},
        {"SSA input, in capitals", std::string("[Script Info]\n"), "b.SSA",
         "direct " + std::string(ai::kAssNotTranslated), 1, kAssNotTranslatedReason},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reporter is shared by the whole loop; without clearing it the second case would
        // count the first one's report as well.
        reporter_.phases.clear();
        // Without content the path is used as it is and nothing is written, which gives the
        // missing file.
        const fs::path input = c.content ? write_file(c.file, *c.content) : dir() / c.file;
        const ai::ArmOutcome outcome = run(translate_subtask(input, "en", {"srt"}));
        EXPECT_EQ(outcome_text(outcome), c.expected);
        if (const auto* direct = std::get_if<ai::DirectFailure>(&outcome)) {
            EXPECT_EQ(direct->error.service.reason, c.reason);
        }
        EXPECT_EQ(reporter_.phases.size(), c.reports);
    }
    EXPECT_TRUE(calls_.empty());

    // A subtask with no input set has its own message, since there is no path that could be read.
    ai::SubTask no_input = subtask(ai::SubTaskType::Translate);
    EXPECT_EQ(outcome_text(run(no_input)), "direct Failed to get input subtitle file path");
}

// Files as real sources write them: each must reach the model whole.
TEST_F(TranslateArmTest, ReadsFilesAsPlayersDo) {
    struct ReadCase {
        std::string name;
        std::string file;
        std::string content;
        std::vector<SubtitleSegment> expected;
    };
    // Writes the byte-order mark FF FE and then each unit with its low byte first, so U+4F60
    // becomes 60 4F.
    const auto utf16le = [](std::u16string_view text) {
        std::string out = "\xFF\xFE";
        for (char16_t c : text) {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
        return out;
    };
    // In the first file a new timing line has to end the cue before it, and the settings after the
    // time must not end up in the text. The SRT's tags and angle brackets go to the translator
    // unchanged. The UTF-16 file has CRLF line ends, and no "\r" may remain in the text.
    const std::vector<ReadCase> cases = {
        {"WebVTT cues without blank lines between them",
         "yt.vtt",
         "WEBVTT\nKind: captions\nLanguage: en\n\n"
         "00:00:01.000 --> 00:00:02.000 align:start position:0%\none\n"
         "00:00:02.000 --> 00:00:03.000 align:start position:0%\ntwo\n"
         "00:00:03.000 --> 00:00:04.000 align:start position:0%\nthree\n",
         {{1.0, 2.0, "one"}, {2.0, 3.0, "two"}, {3.0, 4.0, "three"}}},
        {"speaker marks, an italic word and a lone angle bracket",
         "alice.srt",
         "1\n00:00:01,000 --> 00:00:02,000\n>> ALICE: <i>Hi</i>, 2 < 3\n",
         {{1.0, 2.0, ">> ALICE: <i>Hi</i>, 2 < 3"}}},
        {"UTF-16 with a byte-order mark",
         "wide.srt",
         utf16le(u"1\r\n00:00:01,000 --> 00:00:02,000\r\nCaf\u00e9 \u4f60\u597d\r\n"),
         {{1.0, 2.0, "Caf\u00e9 \u4f60\u597d"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case then has exactly one call, so the first entry belongs to the file just read.
        calls_.clear();
        const fs::path input = write_file("read/" + c.file, c.content);
        const auto outcome = run(translate_subtask(input, "en", {"srt"}));
        ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(outcome)) << outcome_text(outcome);
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].segments, c.expected);
    }
}

// WebVTT in, WebVTT out: the file's STYLE and REGION blocks, its voices and classes go into
// the translated WebVTT (and none of them into the SRT), a ruby's reading is not sent inside
// its line (and stays on a line that came back as it went), and an SRT's ASS placement becomes
// a WebVTT setting instead of text.
TEST_F(TranslateArmTest, AWebVttKeepsItsMarkupAndItsBlocks) {
    // The first cue has one voice around its whole text, the second a class inside the line, the
    // next two have ruby readings, and the last has two voices.
    const fs::path input =
        write_file("w/talk.vtt",
                   "WEBVTT\n\n"
                   "STYLE\n::cue(.yellow) { color: yellow; }\n\n"
                   "REGION\nid:fred\nwidth:40%\n\n"
                   "00:00:01.000 --> 00:00:02.000 region:fred\n<v Roger>Hello\nthere\n\n"
                   "00:00:03.000 --> 00:00:04.000\nSay <c.yellow>hi</c> now\n\n"
                   "00:00:05.000 --> 00:00:06.000\n<ruby>漢<rt>kan</rt>字<rt>ji</rt></ruby>\n\n"
                   "00:00:06.000 --> 00:00:07.000\n<ruby>田中<rt>tanaka</rt></ruby>\n\n"
                   "00:00:07.000 --> 00:00:08.000\n<v Anna>Yes\n<v Bob>No\n");
    // The stub gives this one text back unchanged, so the fourth cue can show what happens to a
    // reading when its line did not change.
    kept_ = {"田中"};
    ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(
        run(translate_subtask(input, "de", {"srt", "vtt"}))));
    ASSERT_EQ(calls_.size(), 1u);
    // A voice around the whole cue is taken off before sending, while two voices in one cue stay
    // in the text and get their closing tags. The class tag is sent as part of its line.
    EXPECT_EQ(calls_[0].segments,
              (std::vector<SubtitleSegment>{{1.0, 2.0, "Hello\nthere"},
                                            {3.0, 4.0, "Say <c.yellow>hi</c> now"},
                                            {5.0, 6.0, "漢字"},
                                            {6.0, 7.0, "田中"},
                                            {7.0, 8.0, "<v Anna>Yes</v>\n<v Bob>No</v>"}}));
    // The place of "T:" shows which markup was sent: inside the first cue's voice, which was put
    // back afterwards, but before the voices of the last cue, which were in the text. The changed
    // ruby line loses its readings, and the unchanged one gets its back.
    EXPECT_EQ(read_file(dir() / "w/talk.de.vtt"),
              "WEBVTT\n\n"
              "STYLE\n::cue(.yellow) { color: yellow; }\n\n"
              "REGION\nid:fred\nwidth:40%\n\n"
              "00:00:01.000 --> 00:00:02.000 region:fred\n<v Roger>T:Hello\nthere</v>\n\n"
              "00:00:03.000 --> 00:00:04.000\nT:Say <c.yellow>hi</c> now\n\n"
              "00:00:05.000 --> 00:00:06.000\nT:漢字\n\n"
              "00:00:06.000 --> 00:00:07.000\n<ruby>田中<rt>tanaka</rt></ruby>\n\n"
              "00:00:07.000 --> 00:00:08.000\nT:<v Anna>Yes</v>\n<v Bob>No</v>\n\n");
    EXPECT_EQ(read_file(dir() / "w/talk.de.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nT:Hello\nthere\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nT:Say hi now\n\n"
              "3\n00:00:05,000 --> 00:00:06,000\nT:漢字\n\n"
              "4\n00:00:06,000 --> 00:00:07,000\n田中\n\n"
              "5\n00:00:07,000 --> 00:00:08,000\nT:Yes\nNo\n\n");

    // If the placement tag had been sent as text, it would stand after the stub's "T:" in the
    // output; instead the first cue alone gets line:0.
    const fs::path srt = write_file("s/top.srt",
                                    "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}Top line\n\n"
                                    "2\n00:00:03,000 --> 00:00:04,000\nPlain\n");
    ASSERT_TRUE(std::holds_alternative<TranscriptionOutput>(
        run(translate_subtask(srt, "de", {"srt", "vtt"}))));
    EXPECT_EQ(read_file(dir() / "s/top.de.vtt"),
              "WEBVTT\n\n"
              "00:00:01.000 --> 00:00:02.000 line:0\nT:Top line\n\n"
              "00:00:03.000 --> 00:00:04.000\nT:Plain\n\n");
}

TEST_F(TranslateArmTest, NoDatabaseFailsBeforeTranslating) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    // Takes the database away before the run, so the manager that the translation needs can't be
    // set up. The failure is a direct one, and no translation is started.
    database::DB().reset();
    EXPECT_EQ(outcome_text(run(translate_subtask(input, "en", {"srt"}))),
              "direct Failed to initialize manager: [DB_ERROR] Failed to get database: "
              "Database not initialized");
    EXPECT_TRUE(calls_.empty());
}

TEST_F(TranslateArmTest, FailuresAfterTheTranslationAreArmErrors) {
    const fs::path input = write_file("m/talk.srt", kSrt);

    // A failure is named as the translation's; a cancellation stays the runner's own text, so
    // that the row stays cancelled.
    const std::vector<std::pair<Error, std::string>> ends = {
        {Error("All 1 batches failed. First error: boom"),
         "error Subtitle translation failed: All 1 batches failed. First error: boom"},
        {Error("12 of 60 cues could not be translated: busy", ErrorKind::unavailable),
         "error Subtitle translation failed: 12 of 60 cues could not be translated: busy"},
        {Error("Cancelled", ErrorKind::cancelled), "error Cancelled"},
    };
    for (const auto& [error, text] : ends) {
        translate_error_ = error;
        EXPECT_EQ(outcome_text(run(translate_subtask(input, "en", {"srt"}))), text);
    }
    // Needed for the cases below, which must get past the translation to reach the saving step.
    translate_error_.reset();

    // The output folder lies under a file.
    write_file("blocker", "x");
    // "blocker" is a regular file, so no folder can be made below it. The translation has already
    // run by then, which is why the result is "error" and not "direct".
    set_group_output_dir((dir() / "blocker/sub").string());
    EXPECT_EQ(outcome_text(run(translate_subtask(input, "en", {"srt"}))),
              "error Output folder is unavailable");

    // A stem too long for the file system is cut, so the paid work is saved.
    set_group_output_dir((dir() / "m").string());
    // The input's name has 254 bytes and fits a limit of 255, but with ".en.srt" in place of
    // ".srt" it would need 257. The stem is therefore cut to 255 - 64 = 191, which gives an output
    // name of 198.
    const fs::path long_input = write_file("m/" + std::string(250, 'x') + ".srt", kSrt);
    EXPECT_EQ(outcome_text(run(translate_subtask(long_input, "en", {"srt"}))),
              "output " + (dir() / "m" / (std::string(255 - 64, 'x') + ".en.srt")).string());
}

// An existing VTT (a user's own file, here even a folder) is never replaced: the SRT and
// the VTT move on to the next free name together.
TEST_F(TranslateArmTest, ATakenVttNameMovesTheWholeSet) {
    const fs::path input = write_file("m/talk.srt", kSrt);
    // Takes the name of the VTT and leaves that of the SRT free, so a move of the SRT can have no
    // other cause than the VTT.
    const fs::path users = write_file("m/talk.en.vtt", "WEBVTT\n\nmine\n");
    const auto outcome = run(translate_subtask(input, "en", {"srt", "vtt"}));
    ASSERT_EQ(outcome_text(outcome), "output " + (dir() / "m/talk(1).en.srt").string());
    EXPECT_EQ(std::get<TranscriptionOutput>(outcome).vtt_path, dir() / "m/talk(1).en.vtt");
    EXPECT_EQ(read_file(users), "WEBVTT\n\nmine\n");
    // The free SRT name must stay unused; otherwise the two files of one run would have different
    // stems.
    EXPECT_FALSE(fs::exists(dir() / "m/talk.en.srt"));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
