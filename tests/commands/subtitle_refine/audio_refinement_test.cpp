/*
 * Runs the audio refinement from first-pass cues to final cues against a fake Gemini server that
 * records the requests it gets. The fixture uploads a generated WAV file and passes its URI on in
 * the options; a test then queues error replies or sets a function that builds the answer, runs
 * the refinement, and checks the result, the log and the requests sent. A queued reply is used
 * before the set answer, which is how a test makes one model fail and the next succeed. Unlike the
 * parser alone, the chain treats a rejected answer as a failed attempt and returns an error when
 * no model is left.
 */
#include "commands/subtitle_refine/audio_refinement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "commands/api_keys/api_key_commands.h"
#include "commands/gemini_files/gemini_files.h"
#include "commands/subtitle_refine/audio_answer_validation.h"
#include "commands/subtitle_refine/long_cue_split.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "commands/subtitle_refine/segment_writers.h"
#include "support/refined_talks.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::subtitle_refine {
namespace TARNWICK_UNITY_ID {

using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using testing::kFlashStream;
using testing::kLiteStream;
using utils::Json;

// 20 s of a 440 Hz tone, 16 kHz mono 16-bit PCM.
void write_wav(const std::filesystem::path& path) {
    // 16,000 samples a second for 20 s make 320,000 samples, or 640,000 bytes of audio data. The
    // sizes in the header are derived from these constants and must change with them.
    constexpr std::uint32_t kRate = 16000;
    constexpr std::uint32_t kSamples = kRate * 20;
    std::ofstream out(path, std::ios::binary);
    // WAV numbers are little-endian. Shifting out the lowest byte first gives that order on any
    // host: 0x12345678 is written as 78 56 34 12.
    auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&out](std::uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    out << "RIFF";
    // The RIFF size leaves out the first 8 bytes, the tag and this field itself. What remains is
    // 36 bytes of header and 640,000 of data, 640,036 in all.
    u32(36 + kSamples * 2);
    // The space after "fmt" belongs to the four-character chunk name; without it the fields that
    // follow would shift by a byte.
    out << "WAVEfmt ";
    u32(16);
    // Format 1 is uncompressed PCM, and the next field is the channel count.
    u16(1);
    u16(1);
    u32(kRate);
    // Bytes per second, then bytes per sample frame, then bits per sample. With one channel of 16
    // bits these are 32,000, 2 and 16, and they have to agree with each other.
    u32(kRate * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(kSamples * 2);
    // The sine goes through a signed 16-bit value first, because converting a negative double
    // straight to an unsigned type is undefined. The amplitude of 8000 stays well inside the
    // 16-bit range.
    for (std::uint32_t i = 0; i < kSamples; ++i)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate))));
}

// The golden files and first_six_joined depend on the order, number and times of the cues in this
// fixture.
std::vector<SubtitleSegment> fixture_cues() {
    return ai_subtitles::parse_srt_to_segments(testing::read_fixture("talk.origin.srt"));
}

// The text "nope" appears in none of the error messages the tests expect: those are built from the
// provider's status word and the HTTP code.
FakeReply api_error(int status, std::string_view google_status) {
    return FakeReply::json(status, FakeGemini::error_body(status, google_status, "nope"));
}

// Gives each test an uploaded audio file and a set of options that refer to it, on top of the
// server, log and context of the harness.
class AudioRefinement : public testing::RefineHarness {
  protected:
    void SetUp() override {
        RefineHarness::SetUp();
        write_wav(media_.path() / "chunk.wav");
        // The file goes through the real upload code, so the URI is one the fake has issued. The
        // fake refuses others, as a later test shows.
        auto file = commands::gemini_files::upload_to_gemini_files(
            testing::kGeminiKey, media_.path() / "chunk.wav", "audio/wav");
        // A fatal failure here keeps the test body from running, so no test goes on without a URI.
        ASSERT_TRUE(file.has_value()) << file.error().full_text();
        uri_ = file->uri;
        // The upload itself sent requests. Dropping them lets the tests count from zero, so that a
        // count of 1 means one refinement request.
        gemini.clear_requests();
    }

    // Returns a new object at each call, so a test may change the URI or add words without
    // affecting another call. It sets no word times; the dense-talk test adds its own.
    MultiModalRefinementOptions options() const {
        MultiModalRefinementOptions o;
        o.audio_file_uri = uri_;
        o.audio_mime_type = "audio/wav";
        o.glossary = {{"g1", "GPU", "显卡", true, std::nullopt}};
        o.speakers = {
            {"s1", "Speaker 1", "a calm male voice", std::nullopt, std::nullopt, std::nullopt}};
        return o;
    }

    Result<std::vector<SubtitleSegment>> refine(std::vector<SubtitleSegment> cues,
                                                MultiModalRefinementOptions o) {
        return refine_subtitles_with_audio(std::move(cues), std::move(o), context());
    }

    tarnwick::testing::TempFolder media_;
    std::string uri_;
};

// The first pass echoed, with its first six cues (0 to 9.7 s) joined into one.
std::string first_six_joined(const Json& cues) {
    // Needs at least six cues. The joined cue spans from the first one's start to the sixth one's
    // end, and since it keeps the words in order and adds only spaces, recall stays at 100%.
    Json edited = Json::array();
    std::string text;
    for (std::size_t i = 0; i < 6; ++i)
        text += (i == 0 ? "" : " ") + cues[i]["text"].get<std::string>();
    edited.push_back({{"start", cues[0]["start"]}, {"end", cues[5]["end"]}, {"text", text}});
    for (std::size_t i = 6; i < cues.size(); ++i)
        edited.push_back(cues[i]);
    return FakeGemini::echo_cues(edited);
}

// Covers the whole path once: the split result in both subtitle formats, and the exact request
// that produced it.
TEST_F(AudioRefinement, TheFirstPassIsRefinedAgainstTheUploadedAudioAndWrittenOut) {
    gemini.set_audio_refining_answer(first_six_joined, "STOP", 4);

    auto result = refine(fixture_cues(), options());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    // The 9.7 s cue comes back in pieces; everything else as the first pass had it.
    EXPECT_GT(result->size(), 7U);
    // The bounds show that the long cue was cut, but not into scraps. The golden files below fix
    // the exact cuts.
    EXPECT_LT(result->size(), 12U);
    EXPECT_TRUE(logs.any_line_contains("100.0% content recall"));
    testing::expect_golden("talk.refined.srt", segments_to_srt(*result));
    testing::expect_golden("talk.refined.vtt", segments_to_vtt(*result));

    const auto sent = gemini.requests_to("POST", kLiteStream);
    ASSERT_EQ(sent.size(), 1U);
    // The fake's port changes from run to run; the golden names the file by a placeholder.
    std::string golden_body = sent[0].body;
    // Replaces the first occurrence only. If the URI is missing, find returns npos and replace
    // throws, so the test fails here and not in a confusing golden comparison.
    golden_body.replace(golden_body.find(uri_), uri_.size(), "{FILE_URI}");
    testing::expect_golden("audio_request_body.json", golden_body);
    const Json body = Json::parse(sent[0].body);
    const Json& parts = body["contents"][0]["parts"];
    // The audio part comes first and the prompt text second. There is no role and no separate
    // system instruction, so the instructions have to be in that second part.
    EXPECT_EQ(parts[0], (Json{{"fileData", {{"mimeType", "audio/wav"}, {"fileUri", uri_}}}}));
    EXPECT_FALSE(body["contents"][0].contains("role"));
    EXPECT_FALSE(body.contains("systemInstruction"));
    std::vector<std::string> config_keys;
    for (const auto& item : body["generationConfig"].items())
        config_keys.push_back(item.key());
    // Comparing the full list of keys also catches a setting that is added, not just one that is
    // lost.
    EXPECT_EQ(config_keys,
              (std::vector<std::string>{"maxOutputTokens", "responseMimeType", "responseSchema",
                                        "temperature", "topK", "topP"}));
    EXPECT_EQ(body["safetySettings"].size(), 4U);
    // The file is referred to in its own part alone, and its address must not leak into the prompt
    // text.
    EXPECT_EQ(parts[1]["text"].get<std::string>().find(uri_), std::string::npos);
    EXPECT_EQ(sent[0].header("x-goog-api-key"), std::string(testing::kGeminiKey));
}

TEST_F(AudioRefinement, BothModelsGetThePromptAndSchemaAndOnlyTheirOwnSettingsDiffer) {
    // The queued 500 meets the first model's request; the second model then gets the echo answer
    // and succeeds.
    gemini.enqueue("POST", std::string(kLiteStream), api_error(500, "INTERNAL"));
    gemini.set_audio_refining_answer(FakeGemini::echo_cues);

    auto result = refine(fixture_cues(), options());

    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto lite = gemini.requests_to("POST", kLiteStream);
    const auto flash = gemini.requests_to("POST", kFlashStream);
    // One request each: the 500 is not retried on the same model before the chain moves on.
    ASSERT_EQ(lite.size(), 1U);
    ASSERT_EQ(flash.size(), 1U);
    Json a = Json::parse(lite[0].body);
    Json b = Json::parse(flash[0].body);
    EXPECT_EQ(a["contents"], b["contents"]);
    EXPECT_EQ(a["generationConfig"]["responseSchema"], b["generationConfig"]["responseSchema"]);
    EXPECT_NE(a["generationConfig"]["temperature"], b["generationConfig"]["temperature"]);
    EXPECT_TRUE(logs.has_message(
        "[Sub:Refine] Multimodal: Model Gemini 2.5 Flash-Lite failed: API error (500): "
        "provider_status=INTERNAL http_status=500. Trying fallback..."));
    EXPECT_TRUE(logs.has_message("[Sub:Refine] Multimodal: Trying refine model (2/4)"));
}

// A case describes either a success or a failure. The loop looks at error_prefix first and calls
// expected only when it is empty, so a failing case may leave expected unset, but a succeeding one
// must supply it: calling an empty std::function throws.
struct AnswerCase {
    std::string name;
    std::vector<SubtitleSegment> first_pass;
    FakeGemini::AudioAnswer answer;
    std::string finish_reason = "STOP";
    // Success: the cues expected; failure: the error's beginning.
    std::function<std::vector<SubtitleSegment>(const std::vector<SubtitleSegment>&)> expected{};
    std::optional<std::string> error_prefix{};
    std::optional<std::string> log_line{};
};

std::vector<AnswerCase> answer_cases() {
    // 1,000 characters of which the answer keeps 653.
    const std::vector<SubtitleSegment> letters = {{0.0, 4.0, std::string(1000, 'a')}};
    // Rejected answers come back inside the chain's "All models ... failed" message with the last
    // reason at its end. The prose answer cannot be read at all, and its error begins with the
    // parser's own message instead.
    return {
        {"recall too low",
         letters,
         [](const Json&) {
             // Doubled braces are how fmt writes a literal brace; the single pair in the middle
             // takes the text. 653 of 1,000 letters give the 65.3% in the expected error.
             return fmt::format(R"([{{"start":0.0,"end":4.0,"text":"{}"}}])",
                                std::string(653, 'a'));
         },
         // A rejected answer is a failed attempt: the next model is asked, then the
         // pipeline keeps the first pass.
         "STOP",
         {},
         "All models in refine chain failed (multimodal). Last error: Content recall too low: "
         "65.3% < 70.0%",
         std::nullopt},
        {"empty answer",
         fixture_cues(),
         [](const Json&) { return std::string("[]"); },
         "STOP",
         {},
         "All models in refine chain failed (multimodal). Last error: Refinement returned no "
         "cues",
         std::nullopt},
        {"cut mid-object at the token limit", fixture_cues(),
         [](const Json& cues) {
             // Cuts the answer just before the last cue's "text" member, leaving an object with
             // times but no text and no closing brace. Repair drops it, so the expected result is
             // the first pass without its last cue.
             std::string text = FakeGemini::echo_cues(cues);
             return text.substr(0, text.rfind("\"text\""));
         },
         "MAX_TOKENS",
         [](const std::vector<SubtitleSegment>& fp) {
             return std::vector<SubtitleSegment>(fp.begin(), fp.end() - 1);
         },
         std::nullopt, std::nullopt},
        {"a start written as text",
         fixture_cues(),
         [](const Json& cues) {
             // The cues arrive as const, so the change is made on a copy. One start turned from a
             // number into a string is enough to reject the whole answer.
             Json edited = cues;
             edited[3]["start"] = "5.1";
             return edited.dump();
         },
         "STOP",
         {},
         "All models in refine chain failed (multimodal). Last error: Missing or invalid "
         "'start' field",
         std::nullopt},
        {"prose only",
         fixture_cues(),
         [](const Json&) { return std::string("I listened, and the subtitles look fine to me."); },
         "STOP",
         {},
         "Failed to parse refinement response: ",
         std::nullopt},
    };
}

TEST_F(AudioRefinement, AnswersAreValidatedRepairedOrReplacedByTheFirstPass) {
    for (const AnswerCase& c : answer_cases()) {
        SCOPED_TRACE(c.name);
        // All cases run within one test and share the log, so it is cleared before each; otherwise
        // a line from an earlier case could satisfy a later check.
        logs.clear();
        gemini.set_audio_refining_answer(c.answer, c.finish_reason);

        auto result = refine(c.first_pass, options());

        if (c.error_prefix) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().message.starts_with(*c.error_prefix))
                << result.error().message;
            // Stored with the subtask: the fault, never the model's own words.
            EXPECT_EQ(result.error().message.find("I listened"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(*result, c.expected(c.first_pass));
        if (c.log_line) {
            EXPECT_TRUE(logs.has_message(*c.log_line)) << *c.log_line;
        }
        // Reaching the token limit is logged but does not fail the attempt: the complete cues
        // above were still accepted.
        if (c.finish_reason == "MAX_TOKENS") {
            EXPECT_TRUE(
                logs.any_line_contains("[Sub:Refine] Multimodal streaming response hit "
                                       "MAX_TOKENS (length: "));
        }
    }
}

// A dense technical talk, every sentence edited as a good refiner edits it (one word every
// 0.3 s). Its letters share little with the first pass ("twenty five percent" is "25%"), its
// words a great deal.
TEST_F(AudioRefinement, ADenseTalkEditedInEverySentenceKeepsTheModelsText) {
    std::vector<SubtitleSegment> first_pass;
    MultiModalRefinementOptions o = options();
    Json answer = Json::array();
    for (const tarnwick::testing::HeardSentence& s : tarnwick::testing::kDenseTalkSentences) {
        // Each word takes 0.3 s, so the number of words so far gives the sentence's start. If the
        // first sentence has 10 words, they start at 0.0 to 2.7, it ends at 2.95 and the next one
        // starts at 3.0. The model's cue for it then runs from 0.2 to 3.15, past the start of the
        // next sentence.
        const double from = 0.3 * static_cast<double>(o.words.size());
        std::istringstream heard{std::string(s.heard)};
        for (std::string w; heard >> w;) {
            const double t = 0.3 * static_cast<double>(o.words.size());
            o.words.push_back({w, t, t + 0.25});
        }
        // Taken after the loop, so it is the end of this sentence's last word. A sentence without
        // words would wrongly get the end of the one before.
        const double to = o.words.back().end;
        first_pass.push_back({from, to, std::string(s.heard)});
        // Timed by ear, a little late.
        answer.push_back({{"start", from + 0.2}, {"end", to + 0.2}, {"text", s.refined}});
    }
    // The answer is captured by reference and has to outlive the refinement call below. It ignores
    // the cues passed in, since the edited sentences are fixed.
    gemini.set_audio_refining_answer([&](const Json&) { return answer.dump(); });

    auto result = refine(first_pass, o);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::vector<std::string> texts;
    for (const SubtitleSegment& cue : *result)
        texts.push_back(cue.text);
    std::vector<std::string> refined;
    for (const tarnwick::testing::HeardSentence& s : tarnwick::testing::kDenseTalkSentences)
        refined.emplace_back(s.refined);
    // Compares texts alone; the times may be corrected. Equal lists also mean that no sentence was
    // split, joined or put back to what was heard.
    EXPECT_EQ(texts, refined);
    // One request means the first model's edits were accepted, with no second model asked.
    EXPECT_EQ(gemini.requests_to("POST", kLiteStream).size(), 1U);
}

// A busy model leaves the next to answer; a key the service refuses ends the chain there, with
// that refusal: every later model would meet it too.
TEST_F(AudioRefinement, ARefusedKeyEndsTheChainWithItsRefusal) {
    // Each error waits at its own model's endpoint, so the first model is busy and the second
    // refuses the key.
    gemini.enqueue("POST", std::string(kLiteStream), api_error(503, "UNAVAILABLE"));
    gemini.enqueue("POST", std::string(kFlashStream), api_error(401, "UNAUTHENTICATED"));

    auto result = refine(fixture_cues(), options());

    ASSERT_FALSE(result.has_value());
    // The refusal comes through as it is, without the "All models ... failed" wrapper, and with a
    // kind of its own that callers can test for.
    EXPECT_EQ(result.error().message,
              "API error (401): provider_status=UNAUTHENTICATED http_status=401 - Invalid API key "
              "(Gemini)");
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_key);
    EXPECT_EQ(gemini.request_count(), 2U);
}

TEST_F(AudioRefinement, AFileTheServiceNeverIssuedIsRefused) {
    // With this answer set, the run would succeed if the fake did not check the URI, so the
    // failure must come from the unknown file.
    gemini.set_audio_refining_answer(FakeGemini::echo_cues);
    auto o = options();
    o.audio_file_uri = gemini.origin() + "/v1beta/files/file-999";

    auto result = refine(fixture_cues(), o);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "All models in refine chain failed (multimodal). Last error: API error (400): "
              "provider_status=INVALID_ARGUMENT http_status=400");
    // A 400 does not end the chain as a refused key does: a second model was asked before the run
    // gave up.
    EXPECT_EQ(gemini.request_count(), 2U);
}

TEST_F(AudioRefinement, NoCuesMeansNoRequestEvenWithoutAKey) {
    // With the key gone, the two calls below show the order of the checks: an empty cue list
    // returns at once, and the key is looked up only when there is something to refine.
    ASSERT_TRUE(api_keys::delete_api_key("gemini").has_value());
    auto empty = refine({}, options());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(gemini.request_count(), 0U);

    auto keyless = refine(fixture_cues(), options());
    ASSERT_FALSE(keyless.has_value());
    EXPECT_EQ(keyless.error().message, "Gemini API key not configured");
    EXPECT_EQ(gemini.request_count(), 0U);
}

TEST_F(AudioRefinement, ACancelledRunTriesNoFurtherModel) {
    // A 503 would normally pass the work to the next model, which has a good answer waiting.
    // Without the cancellation this run would succeed.
    gemini.enqueue("POST", std::string(kLiteStream), api_error(503, "UNAVAILABLE"));
    gemini.set_audio_refining_answer(FakeGemini::echo_cues);
    // The user stops while the first model's request is under way.
    RefineContext ctx{[this] { return gemini.request_count() >= 1; }, &sleeper};

    auto result = refine_subtitles_with_audio(fixture_cues(), options(), ctx);

    ASSERT_FALSE(result.has_value());
    // The cancellation is reported in place of the 503 that came before it.
    EXPECT_EQ(result.error().message, "Cancelled");
    EXPECT_EQ(gemini.request_count(), 1U);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::subtitle_refine
