// Inputs, outputs and error records of subtasks: their written forms and reading rules.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "commands/ai_subtitles/model/subtask_error.h"
#include "commands/ai_subtitles/model/subtask_error_builder.h"
#include "commands/ai_subtitles/model/subtask_input.h"
#include "commands/ai_subtitles/model/subtask_output.h"
#include "commands/ai_subtitles/store/verbose_json_path.h"
#include "commands/api_keys/api_key_store.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// Reads a text and writes it back; "" when it does not read (the reason goes to the log of
// the failing expectation).
template <typename T>
std::string rewrite(const std::string& json) {
    // T must offer a static from_json_text, whose result tests as a boolean and carries an error,
    // and a to_json_text on the value. The caller names T in angle brackets, because it cannot be
    // deduced from a string argument.
    auto value = T::from_json_text(json);
    if (!value) {
        ADD_FAILURE() << json << ": " << value.error().text();
        return "";
    }
    return value->to_json_text();
}

// Expects reading to fail and returns the reason. Acceptance adds a non-fatal failure and gives
// "", which also fails the caller's comparison, so the remaining rows still run.
template <typename T>
std::string read_error(const std::string& json) {
    auto value = T::from_json_text(json);
    if (value) {
        ADD_FAILURE() << "accepted: " << json;
        return "";
    }
    return value.error().text();
}

// Keys may come in any order, but the written order is fixed: type first, and inside source the
// from tag before task_id. For a subtitle input, verbose_json_path goes before srt_path, although
// srt_path is the required one.
TEST(SubTaskInputJson, WritesTypeFirstAndDropsUnknownKeys) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The optional verbose_json_path may be absent or null, and both are written back as no key at
    // all. An empty subtitle_path in the last row is a value like any other and is kept, so a
    // caller that needs a real path has to check for "" itself.
    for (const Case& c : {
             // The language key belongs to no field of the media kind, so it is read past without
             // an error and does not return in the output.
             Case{R"({"type":"media","path":"/m/a.mp4","language":"en"})",
                  R"({"type":"media","path":"/m/a.mp4"})"},
             Case{R"({"path":"/m/a.mp4","type":"media"})", R"({"type":"media","path":"/m/a.mp4"})"},
             Case{R"({"source":{"from":"user"},"srt_path":"a.srt","type":"subtitle"})",
                  R"({"type":"subtitle","srt_path":"a.srt","source":{"from":"user"}})"},
             Case{R"({"type":"subtitle","srt_path":"a.srt","verbose_json_path":null,)"
                  R"("source":{"from":"user"}})",
                  R"({"type":"subtitle","srt_path":"a.srt","source":{"from":"user"}})"},
             Case{R"({"type":"subtitle","srt_path":"a.srt","verbose_json_path":"a.verbose.json",)"
                  R"("source":{"task_id":"t1","from":"previous_task"}})",
                  R"({"type":"subtitle","verbose_json_path":"a.verbose.json","srt_path":"a.srt",)"
                  R"("source":{"from":"previous_task","task_id":"t1"}})"},
             // A task id beside "user" is not a field of that variant.
             Case{
                 R"({"type":"subtitle","srt_path":"a.srt","source":{"from":"user","task_id":"t"}})",
                 R"({"type":"subtitle","srt_path":"a.srt","source":{"from":"user"}})"},
             Case{R"({"type":"subtitle_burn","video_path":"v.mp4","subtitle_path":""})",
                  R"({"type":"subtitle_burn","video_path":"v.mp4","subtitle_path":""})"},
         }) {
        EXPECT_EQ(rewrite<SubTaskInput>(c.in), c.out);
    }
}

// The end of a message tells how far reading got. Faults in the tag name the whole enum, as in
// "internally tagged enum SubTaskInput". Once the tag is known, faults name the chosen variant, as
// in "struct variant SubTaskInput::Media".
TEST(SubTaskInputJson, RefusesMalformedInputs) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A repeated type is refused even when both values agree. The tag of the nested source is
    // named from, not type, and its faults are reported against InputSource. A previous_task
    // source without task_id is an error, whereas the user source needs nothing more.
    for (const Case& c : {
             Case{R"({"path":"p"})", "missing field `type` in internally tagged enum SubTaskInput"},
             Case{
                 R"({"type":"Media","path":"p"})",
                 "unknown variant `Media`, expected one of `media`, `subtitle`, `subtitle_burn` at "
                 "`type` in internally tagged enum SubTaskInput"},
             Case{R"("media")",
                  "invalid type: string \"media\", expected internally tagged enum SubTaskInput"},
             Case{R"({"type":"media","type":"media","path":"p"})",
                  "duplicate field `type` in internally tagged enum SubTaskInput"},
             Case{R"({"type":"media"})",
                  "missing field `path` in struct variant SubTaskInput::Media"},
             Case{R"({"type":"media","path":7})",
                  "invalid type: integer `7`, expected a string at `path` in struct variant "
                  "SubTaskInput::Media"},
             Case{R"({"type":"subtitle","srt_path":"a.srt"})",
                  "missing field `source` in struct variant SubTaskInput::Subtitle"},
             Case{R"({"type":"subtitle","source":{"from":"user"}})",
                  "missing field `srt_path` in struct variant SubTaskInput::Subtitle"},
             Case{R"({"type":"subtitle","srt_path":"a.srt","source":"user"})",
                  "invalid type: string \"user\", expected internally tagged enum InputSource at "
                  "`source` in struct variant SubTaskInput::Subtitle"},
             Case{R"({"type":"subtitle","srt_path":"a.srt","source":{"from":"previous_task"}})",
                  "missing field `task_id` in struct variant InputSource::FromPreviousTask"},
             Case{R"({"type":"subtitle","srt_path":"a.srt","source":{"from":"User"}})",
                  "unknown variant `User`, expected one of `previous_task`, `user` at `from` in "
                  "internally tagged enum InputSource"},
             Case{R"({"type":"subtitle_burn","video_path":"v.mp4"})",
                  "missing field `subtitle_path` in struct variant SubTaskInput::SubtitleBurn"},
         }) {
        // Compares the message in full, so a change in the reader's wording shows up here in many
        // rows at once.
        EXPECT_EQ(read_error<SubTaskInput>(c.json), c.error) << c.json;
    }
}

// Each row is checked in both directions: the record must give exactly this text, and the text
// must read back as an equal record. Leaving out an unset field is thereby shown to lose nothing.
TEST(SubTaskOutputJson, WritesOptionalPathsOnlyWhenPresent) {
    struct Case {
        SubTaskOutput output;
        const char* json;
    };
    using O = SubTaskOutput;
    // The records are built by position, so the order of the struct members matters here. Swapping
    // two path members of the same type would still compile and would put the paths under the
    // wrong keys. After the variant come the warning and then its codes, both belonging to the
    // record as a whole.
    for (
        const Case& c : {
            // Both {} entries are unset optional paths and get no key. The flag first_pass_kept is
            // left at its default here and gets no key either; the third row sets it and expects
            // it written as true.
            Case{
                O{O::Transcription{"a.verbose.json", "a.srt", {}, {}}},
                R"({"type":"transcription","verbose_json_path":"a.verbose.json","srt_path":"a.srt"})"},
            Case{
                O{O::Transcription{"a.verbose.json", "a.srt", "a.vtt", "a.txt"}},
                R"({"type":"transcription","verbose_json_path":"a.verbose.json","srt_path":"a.srt",)"
                R"("vtt_path":"a.vtt","txt_path":"a.txt"})"},
            // A fallback whose answers were kept for refining again says so.
            Case{
                O{O::Transcription{"a.verbose.json", "a.srt", {}, {}, true}},
                R"({"type":"transcription","verbose_json_path":"a.verbose.json","srt_path":"a.srt",)"
                R"("first_pass_kept":true})"},
            // A degraded result carries its warning last, beside the tag.
            Case{
                O{O::Transcription{"a.verbose.json", "a.srt", "a.vtt", {}},
                  "Refinement failed (Gemini is unavailable); first-pass subtitles saved"},
                R"({"type":"transcription","verbose_json_path":"a.verbose.json","srt_path":"a.srt",)"
                R"("vtt_path":"a.vtt","warning":"Refinement failed (Gemini is unavailable); )"
                R"(first-pass subtitles saved"})"},
            // Its codes follow it, one per sentence, for the interface's words.
            Case{
                O{O::Refinement{"r.srt"},
                  "Audio upload failed for 1 of 2 chunks; they were refined from the transcription "
                  "alone",
                  {tarnwick::utils::Notice{"AUDIO_UPLOAD_PARTIAL", {{"failed", 1}, {"total", 2}}}}},
                R"({"type":"refinement","refined_srt_path":"r.srt","warning":"Audio upload failed )"
                R"(for 1 of 2 chunks; they were refined from the transcription alone",)"
                R"("warning_codes":[{"code":"AUDIO_UPLOAD_PARTIAL","params":{"failed":1,"total":2}}]})"},
            Case{O{O::Translation{"t.srt", "fr"}, "3 cues kept"},
                 R"({"type":"translation","translated_srt_path":"t.srt","target_language":"fr",)"
                 R"("warning":"3 cues kept"})"},
            Case{O{O::Refinement{"r.srt"}}, R"({"type":"refinement","refined_srt_path":"r.srt"})"},
            Case{O{O::Translation{"t.srt", "fr"}},
                 R"({"type":"translation","translated_srt_path":"t.srt","target_language":"fr"})"},
            Case{O{O::Transcript{"t.md", {}, {}}},
                 R"({"type":"transcript","markdown_path":"t.md"})"},
            Case{
                O{O::Transcript{"t.md", "t.docx", "t.txt"}},
                R"({"type":"transcript","markdown_path":"t.md","docx_path":"t.docx","txt_path":"t.txt"})"},
            Case{O{O::SubtitleBurn{"o.mp4", "v.mp4", "s.srt", {}}},
                 R"({"type":"subtitle_burn","output_video_path":"o.mp4","video_path":"v.mp4",)"
                 R"("subtitle_path":"s.srt"})"},
            Case{O{O::SubtitleBurn{"o.mp4", "v.mp4", "s.srt", 61.5}},
                 R"({"type":"subtitle_burn","output_video_path":"o.mp4","video_path":"v.mp4",)"
                 R"("subtitle_path":"s.srt","duration":61.5})"},
            Case{O{O::SubtitleBurn{"o.mp4", "v.mp4", "s.srt",
                                   std::numeric_limits<double>::quiet_NaN()}},
                 R"({"type":"subtitle_burn","output_video_path":"o.mp4","video_path":"v.mp4",)"
                 R"("subtitle_path":"s.srt","duration":null})"},
        }) {
        // An exact text comparison, which also pins the key order and how numbers look: 61.5 is
        // written without quotes or padding.
        EXPECT_EQ(c.output.to_json_text(), c.json);
        // What is written reads back as the same record (a non-finite duration as none).
        auto back = SubTaskOutput::from_json_text(c.json);
        // Fatal, because the checks below dereference back. A row that cannot be read ends the
        // whole test.
        ASSERT_TRUE(back) << back.error().text();
        // The accessor gives a null pointer when the record holds another variant, so for the
        // other kinds the condition below stops at its first test.
        const auto* burn = c.output.subtitle_burn();
        // NaN needs its own path: it is not equal to itself, and JSON has no number for it, so it
        // is written as null. The tests run from left to right, each guarding the next: the
        // variant, then the optional, then the number inside it.
        if (burn && burn->duration && std::isnan(*burn->duration)) {
            // The null written for NaN reads as no duration, so this one value does not survive
            // storage.
            EXPECT_FALSE(back->subtitle_burn()->duration);
        } else {
            // For the other rows whole records are compared, the warning and its codes included.
            EXPECT_EQ(*back, c.output) << c.json;
        }
    }
}

// Reading tolerates a tag in last place, a whole number for a floating-point field, missing
// warnings and keys of other variants. It does not tolerate a known key holding the wrong type.
TEST(SubTaskOutputJson, ReadsLeniently) {
    auto burn = SubTaskOutput::from_json_text(
        R"({"duration":61,"subtitle_path":"s","video_path":"v","output_video_path":"o","type":"subtitle_burn"})");
    ASSERT_TRUE(burn) << burn.error().text();
    // The optional is compared directly with 61.0. An unset one would be unequal, so no separate
    // check for presence is needed. The integer 61 in the text has become a double.
    EXPECT_EQ(burn->subtitle_burn()->duration, 61.0);
    // Rows written before the warning existed read as having none.
    EXPECT_FALSE(burn->warning);
    // The warning sits beside the tag and not inside the variant, so it is found even when it
    // stands before type.
    auto warned = SubTaskOutput::from_json_text(
        R"({"warning":"w","type":"subtitle_burn","subtitle_path":"s","video_path":"v","output_video_path":"o"})");
    ASSERT_TRUE(warned) << warned.error().text();
    EXPECT_EQ(warned->warning, "w");
    // A present warning must be a string. The number 7 makes the whole record unreadable instead
    // of being dropped.
    EXPECT_FALSE(SubTaskOutput::from_json_text(R"({"type":"refinement","refined_srt_path":"r",)"
                                               R"("warning":7})"));
    // An entry in warning_codes needs its code. One bad entry refuses the record, so the list is
    // never silently shortened.
    EXPECT_FALSE(SubTaskOutput::from_json_text(R"({"type":"refinement","refined_srt_path":"r",)"
                                               R"("warning_codes":[{"params":{}}]})"));
    // A field of another variant is ignored, not an error.
    EXPECT_EQ(rewrite<SubTaskOutput>(R"({"type":"transcription","srt_path":"a.srt",)"
                                     R"("verbose_json_path":"a.v.json","refined_srt_path":"x"})"),
              R"({"type":"transcription","verbose_json_path":"a.v.json","srt_path":"a.srt"})");
}

// Each variant insists on its own required paths and fields, and the message names the first thing
// that stops the reading.
TEST(SubTaskOutputJson, RefusesMalformedOutputs) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A transcription needs both of its paths, so the first two rows leave out one each. A
    // duration given as "61" is refused, as strings are not turned into numbers. An array is
    // refused as well, even with its values in field order, because only an object can carry the
    // tag.
    for (
        const Case& c : {
            Case{R"({"type":"transcription","verbose_json_path":"v"})",
                 "missing field `srt_path` in struct variant SubTaskOutput::Transcription"},
            Case{
                R"({"type":"transcription","srt_path":"a.srt"})",
                "missing field `verbose_json_path` in struct variant SubTaskOutput::Transcription"},
            Case{R"({"type":"translation","translated_srt_path":"t"})",
                 "missing field `target_language` in struct variant SubTaskOutput::Translation"},
            Case{R"({"type":"Transcription"})",
                 "unknown variant `Transcription`, expected one of `transcription`, `refinement`, "
                 "`translation`, `transcript`, `subtitle_burn` at `type` in internally tagged enum "
                 "SubTaskOutput"},
            Case{R"({"type":"subtitleBurn"})",
                 "unknown variant `subtitleBurn`, expected one of `transcription`, `refinement`, "
                 "`translation`, `transcript`, `subtitle_burn` at `type` in internally tagged enum "
                 "SubTaskOutput"},
            Case{R"({"type":"subtitle_burn","output_video_path":"o","video_path":"v",)"
                 R"("subtitle_path":"s","duration":"61"})",
                 "invalid type: string \"61\", expected f64 at `duration` in struct variant "
                 "SubTaskOutput::SubtitleBurn"},
            // The translation progress that shares the column is no output.
            Case{R"({"total_batches":4,"completed_batches":1,"batches":[]})",
                 "missing field `type` in internally tagged enum SubTaskOutput"},
            Case{R"(["transcription","v","s",null,null])",
                 "invalid type: sequence, expected internally tagged enum SubTaskOutput"},
        }) {
        EXPECT_EQ(read_error<SubTaskOutput>(c.json), c.error) << c.json;
    }
}

// The result is the same path with its ending swapped, so the file lies beside the subtitles in
// the same folder.
TEST(VerboseJsonPath, ReplacesOnlyATrailingSrt) {
    struct Case {
        const char* srt;
        const char* verbose;
    };
    // The ending must be ".srt" in lower case, and it is replaced once: "/m/a.srt.srt" loses its
    // last four characters and becomes "/m/a.srt.verbose.json". Any other path in the table, the
    // empty one included, comes back unchanged, so the result can equal the input.
    for (const Case& c : {
             Case{"/m/a.origin.srt", "/m/a.origin.verbose.json"},
             // A folder whose name holds ".srt" is the folder the file lies in: keep it.
             Case{"/m/x.srt.d/a.srt", "/m/x.srt.d/a.verbose.json"},
             Case{"/m/a.srt.srt", "/m/a.srt.verbose.json"},
             Case{"/m/talk.md", "/m/talk.md"},
             Case{"/m/a.SRT", "/m/a.SRT"},
             Case{"", ""},
         }) {
        EXPECT_EQ(verbose_json_path_for(c.srt), c.verbose) << c.srt;
    }
}

TEST(VerboseJsonPath, TranscriptionOutputOfAResultPath) {
    // One result path gives the whole transcription record: the path itself, and the JSON path
    // derived from it. The language part ".zh-CN" stays, since nothing but the last ending is
    // swapped. The other optional paths remain unset, as the expected text shows.
    auto out = transcription_output_for("/m/x.srt.d/talk.zh-CN.srt");
    EXPECT_EQ(out.to_json_text(),
              R"({"type":"transcription","verbose_json_path":"/m/x.srt.d/talk.zh-CN.verbose.json",)"
              R"("srt_path":"/m/x.srt.d/talk.zh-CN.srt"})");
    // Bytes that are not UTF-8 become U+FFFD, so the stored text is always valid JSON text.
    auto odd = transcription_output_for(std::string("/m/\xff.srt"));
    // The single byte FF becomes the three bytes EF BF BD, so the stored path is longer than the
    // given one and no longer names the same bytes. In these literals the dot ends the hex escape;
    // a following letter from a to f would be taken as part of it.
    EXPECT_EQ(odd.transcription()->srt_path, "/m/\xEF\xBF\xBD.srt");
}

// Covers both extremes of the record, one with every optional part empty and one with all the
// parts given here filled in. The flag is_recoverable is not optional and is written even when
// false.
TEST(SubTaskErrorJson, WritesOptionalPartsOnlyWhenPresent) {
    // By position: code, message, user_message, user_actions, is_recoverable and failed_chunks.
    // The empty list of actions counts as absent, and so do the two unset optionals.
    SubTaskError bare{
        "INTERRUPTED", "Task was interrupted when the app closed previously", {}, {}, false, {}};
    EXPECT_EQ(bare.to_json_text(),
              R"({"code":"INTERRUPTED","message":"Task was interrupted when the app closed )"
              R"(previously","is_recoverable":false})");

    // The start of the chunk is given as the integer 60 but stored as floating point, hence 60.0
    // in the text below, while chunk_index stays a whole number.
    SubTaskError full{"NETWORK_ERROR",
                      "connection reset",
                      "The network dropped",
                      {"Check the connection", "Retry"},
                      true,
                      std::vector<FailedChunkInfo>{{3, "1:00-2:00", 60, 120.5, "timeout"}}};
    EXPECT_EQ(full.to_json_text(),
              R"({"code":"NETWORK_ERROR","message":"connection reset","user_message":"The )"
              R"(network dropped","user_actions":["Check the connection","Retry"],)"
              R"("is_recoverable":true,"failed_chunks":[{"chunk_index":3,"time_range":"1:00-2:00",)"
              R"("start_seconds":60.0,"end_seconds":120.5,"error":"timeout"}]})");

    // Omitted parts must read back as the values that caused the omission, or the bare record
    // would not equal itself after the trip.
    for (const SubTaskError& e : {bare, full}) {
        auto back = SubTaskError::from_json_text(e.to_json_text());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, e);
    }
}

// The record names the service the error's detail names (Gemini for its cooldown, the
// provider of a missing key), never one its text names.
TEST(SubTaskErrorJson, NamesTheServiceOfTheErrorsDetailNeverOfItsText) {
    // Sets three fields and leaves the rest of the detail at its defaults. The reason may be left
    // out, as for the refused key, where the status alone is given.
    const auto detail = [](std::string provider, int status, std::string reason = "") {
        ServiceDetail d;
        d.provider = std::move(provider);
        d.http_status = status;
        d.reason = std::move(reason);
        return d;
    };
    // An unset provider means that the record must name no service. A missing name is thus
    // expected as such, not as an empty string.
    struct Case {
        const char* name;
        Error error;
        std::optional<std::string> provider;
    };
    // The first two rows set text against detail: the text says provider=openai while the detail
    // says groq, and then the other way round. The cooldown has an empty provider, so "gemini"
    // must come from its reason. The last two carry no detail and name nobody, although one text
    // mentions three services. A named vector is needed because the first row is used again after
    // the loop.
    const std::vector<Case> cases = {
        {"refused key",
         Error("API error (401 Unauthorized): http_status=401 provider=openai",
               ErrorKind::invalid_key, detail("groq", 401)),
         "groq"},
        {"account quota",
         Error("API error (429 Too Many Requests): provider=groq", ErrorKind::rate_limited,
               detail("openai", 429, "insufficient_quota")),
         "openai"},
        {"cooldown",
         Error("Gemini service cooldown is active, skipping Gemini request for about 120s.",
               ErrorKind::unavailable, detail("", 0, "GEMINI_COOLDOWN")),
         "gemini"},
        {"missing key",
         Error("OpenAI API key not configured. Please set it in Settings first.", ErrorKind::other,
               detail("openai", 0, "API_KEY_NOT_CONFIGURED")),
         "openai"},
        {"text names a service", Error("Gemini said provider=groq via whisper"), std::nullopt},
        {"local failure", Error("the file is not UTF-8 text; save it as UTF-8"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SubTaskError error = build_subtask_error(c.error);
        // Compares two optionals, so a provider that should be absent but is set to "" fails too.
        EXPECT_EQ(error.provider, c.provider);
        // The original text is kept word for word in message even when it contradicts the provider
        // beside it.
        EXPECT_EQ(error.message, c.error.message);
        // The provider has to survive storage as well, since a record may be read again long after
        // the error itself is gone.
        auto back = SubTaskError::from_json_text(error.to_json_text());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->provider, c.provider);
    }
    // Written only when known, last.
    EXPECT_TRUE(build_subtask_error(cases.front().error)
                    .to_json_text()
                    .ends_with(R"(,"provider":"groq"})"));
}

// A speech service's used-up day keeps the reset it sent, so the page can hold back a retry
// until then; a limit that waiting clears, or a quota with no reset, keeps none.
TEST(SubTaskErrorJson, AUsedUpQuotaKeepsWhenItResets) {
    // Keeps the text, kind and status the same for every row, so a different result can only come
    // from the provider, the scope of the quota or the delay.
    const auto limit = [](std::string provider, QuotaScope quota,
                          std::optional<std::chrono::milliseconds> delay) {
        ServiceDetail d;
        d.provider = std::move(provider);
        d.http_status = 429;
        d.quota = quota;
        d.retry_delay = delay;
        return Error("API error (429 Too Many Requests)", ErrorKind::rate_limited, d);
    };
    // A fixed time handed to build_subtask_error makes the expected values exact. With the real
    // clock the sums below could not be written down in advance.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    using std::chrono::milliseconds;
    // The field retry_at holds an absolute time in whole seconds, not a delay, so it still means
    // the same when the record is read later.
    struct Case {
        const char* name;
        Error error;
        std::optional<std::int64_t> retry_at;
    };
    // Worked from now = 1,800,000,000. A delay of 7,500,000 ms is 7,500 s and gives 1,800,007,500.
    // A delay of 1,200 ms is 1.2 s, which rounds up to 2 and gives 1,800,000,002; rounding down
    // would name a time before the reset. The per-minute row does have a delay, yet keeps none,
    // because its scope is not the day.
    const std::vector<Case> cases = {
        {"groq's day, reset in 2 h 5 min",
         limit("groq", QuotaScope::per_day, milliseconds(7'500'000)), 1'800'007'500},
        {"a part second rounds up", limit("openai", QuotaScope::per_day, milliseconds(1'200)),
         1'800'000'002},
        {"day used up, no reset sent", limit("groq", QuotaScope::per_day, std::nullopt),
         std::nullopt},
        {"per-minute limit", limit("groq", QuotaScope::per_minute, milliseconds(30'000)),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument stands in for the current time; the other tests leave it out, as
        // their rows do not depend on it.
        const SubTaskError row = build_subtask_error(c.error, now);
        EXPECT_EQ(row.retry_at, c.retry_at);
        auto back = SubTaskError::from_json_text(row.to_json_text());
        ASSERT_TRUE(back) << back.error().text();
        // Whole records are compared, so retry_at is covered together with the fields that this
        // table does not list.
        EXPECT_EQ(*back, row);
    }
}

// The program's own failures are worded by their reason and kind, whatever their text reads
// like: a key that is missing or does not decrypt, a wrapped failure that kept the inner one's
// fields, and a local failure whose words sound like a service's.
TEST(SubTaskErrorJson, OwnFailuresAreWordedFromTheirValue) {
    // Leaves the HTTP status unset, as these failures arise before any service has answered.
    const auto reason = [](std::string provider, std::string code) {
        ServiceDetail d;
        d.provider = std::move(provider);
        d.reason = std::move(code);
        return d;
    };
    // Built apart from the table because it needs a status, which the helper above does not set.
    // It has no reason either, so its row must be worded from the kind and the provider.
    ServiceDetail groq_down;
    groq_down.provider = "groq";
    groq_down.http_status = 503;
    // Each row pins four separate results: the code for programs, the sentence for people, the
    // actions offered and whether the failure counts as recoverable.
    struct Case {
        const char* name;
        Error error;
        std::string code;
        std::string user_message;
        std::vector<std::string> actions;
        bool recoverable;
    };
    // The wrapped outage becomes SPEECH_SERVICE_UNAVAILABLE through its unavailable kind, and
    // "groq" is shown as "Groq" in the sentence. The last row has no kind or detail, though its
    // text holds "network", "timeout", "503" and "api key not configured". It must fall through to
    // UNKNOWN_ERROR, whose sentence is "Processing failed: " followed by the text. It is not
    // recoverable, yet it still offers "Retry task".
    const std::vector<Case> cases = {
        {"missing key",
         Error("Groq API key not configured. Please set it in Settings first.", ErrorKind::other,
               reason("groq", "API_KEY_NOT_CONFIGURED")),
         "API_KEY_NOT_CONFIGURED",
         "API key not configured",
         {"Set up API key in Settings"},
         false},
        {"undecryptable key",
         Error("The stored API key could not be read: Encrypted payload is too short",
               ErrorKind::other, reason("", "API_KEY_UNREADABLE")),
         "API_KEY_UNREADABLE",
         "The stored API key could not be read",
         {"Set up API key in Settings"},
         false},
        {"wrapped outage",
         Error("Whisper transcription failed: Transcription failed: boom", ErrorKind::unavailable,
               groq_down),
         "SPEECH_SERVICE_UNAVAILABLE",
         "The speech service is temporarily unavailable (Groq). Please try again in a few "
         "minutes.",
         {"Try again in a few minutes"},
         true},
        {"local failure with service words",
         Error("Failed to read /media/network timeout 503/a.srt: api key not configured"),
         "UNKNOWN_ERROR",
         "Processing failed: Failed to read /media/network timeout 503/a.srt: api key not "
         "configured",
         {"Retry task"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No time is passed here, since none of these rows carries a quota.
        const SubTaskError row = build_subtask_error(c.error);
        EXPECT_EQ(row.code, c.code);
        // The expected text is wrapped in an optional so that both sides have the same type; a
        // record without a user message then fails the comparison instead of being dereferenced.
        EXPECT_EQ(row.user_message, std::optional<std::string>(c.user_message));
        EXPECT_EQ(row.user_actions, c.actions);
        EXPECT_EQ(row.is_recoverable, c.recoverable);
        // Whatever sentence the user sees, the technical message stays the original text.
        EXPECT_EQ(row.message, c.error.message);
    }
}

// A reason the program gives its own failures decides the row whatever the text says; the
// cooldown's row names Gemini, which it refused without asking.
TEST(SubTaskErrorJson, AReasonDecidesTheRowOverTheText) {
    // The service has a default, so rows whose detail names none can leave it out. Provider is
    // what the record must say, service is what the error is given, and the two differ for the
    // cooldown.
    struct Case {
        std::string_view reason;
        std::string code;
        std::optional<std::string> provider;
        bool recoverable;
        std::string_view service = {};  // the detail's service, when it names one
    };
    // Most reasons pass straight through as the code, but GEMINI_COOLDOWN becomes
    // GEMINI_UNAVAILABLE. The cooldown row also gets "gemini" although its detail names no
    // service. The unreadable key appears twice to show that a provider is recorded when the
    // detail gives one and stays unset when it does not.
    for (const Case& c : {
             Case{"GEMINI_COOLDOWN", "GEMINI_UNAVAILABLE", "gemini", true},
             Case{"SUBTITLE_BURN_FAILED", "SUBTITLE_BURN_FAILED", std::nullopt, true},
             Case{"FFMPEG_AUDIO_ENCODER_UNAVAILABLE", "FFMPEG_AUDIO_ENCODER_UNAVAILABLE",
                  std::nullopt, false},
             // The translation's refusals of its input: no retry mends the file.
             Case{"SUBTITLE_NOT_UTF8", "SUBTITLE_NOT_UTF8", std::nullopt, false},
             Case{"SUBTITLE_ASS_NOT_TRANSLATED", "SUBTITLE_ASS_NOT_TRANSLATED", std::nullopt,
                  false},
             // The key store's reason for a key that does not decrypt, with its service.
             Case{api_keys::kApiKeyUnreadableReason, "API_KEY_UNREADABLE", "groq", false,
                  "groq"},
             Case{api_keys::kApiKeyUnreadableReason, "API_KEY_UNREADABLE", std::nullopt,
                  false},
         }) {
        SCOPED_TRACE(c.reason);
        // The same misleading text goes into every row. If it were read, each record would name
        // groq and look like a timeout, so the expected codes and unset providers prove that the
        // reason wins.
        Error error("provider=groq request timed out", ErrorKind::other);
        error.service.reason = std::string(c.reason);
        // An empty name in the detail must come out as an unset provider, not as an empty string.
        error.service.provider = std::string(c.service);
        const SubTaskError row = build_subtask_error(error);
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.provider, c.provider);
        EXPECT_EQ(row.message, error.message);
        // Recoverability follows from the reason too: all rows share the kind other, yet some are
        // recoverable and some are not.
        EXPECT_EQ(row.is_recoverable, c.recoverable);
    }
}

// A record needs just code and message. Missing actions read as an empty list and a missing
// is_recoverable as false.
TEST(SubTaskErrorJson, ReadsDefaultsAndRefusesBadParts) {
    auto minimal = SubTaskError::from_json_text(
        R"({"message":"m","code":"X","retry_limit":3,"user_message":null,"failed_chunks":null})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    // The unknown retry_limit is ignored, and null for user_message or failed_chunks reads as
    // unset. The extra parentheses keep the preprocessor from splitting the braced list at its
    // commas.
    EXPECT_EQ(*minimal, (SubTaskError{"X", "m", {}, {}, false, {}}));

    struct Case {
        const char* json;
        const char* error;
    };
    // A fragment with no braces of its own. Each use puts chunk_index before it and closes the
    // object after it, so the tests differ in nothing but the field at fault.
    const std::string chunk = R"("time_range":"0:00-0:30","start_seconds":0,"end_seconds":30)";
    // Null is refused for user_actions and is_recoverable, although leaving them out is fine.
    // These two have plain defaults, unlike the optional fields that accept null above.
    for (const Case& c : {
             Case{R"({"code":"X"})", "missing field `message` in struct SubTaskError"},
             Case{R"({"code":"X","message":"m","user_actions":null})",
                  "invalid type: null, expected a sequence at `user_actions` in struct "
                  "SubTaskError"},
             Case{R"({"code":"X","message":"m","is_recoverable":null})",
                  "invalid type: null, expected a boolean at `is_recoverable` in struct "
                  "SubTaskError"},
             Case{R"({"code":"X","message":"m","is_recoverable":"true"})",
                  "invalid type: string \"true\", expected a boolean at `is_recoverable` in struct "
                  "SubTaskError"},
         }) {
        EXPECT_EQ(read_error<SubTaskError>(c.json), c.error) << c.json;
    }
    // The added "}]}" closes the chunk, the list and the record, so the JSON is well formed and
    // the one fault is the missing error field.
    EXPECT_EQ(
        read_error<SubTaskError>(R"({"code":"X","message":"m","failed_chunks":[{"chunk_index":0,)" +
                                 chunk + "}]}"),
        "missing field `error` in struct FailedChunkInfo");
    // A fault in one chunk refuses the whole record. The index -1 is a whole number outside the
    // range, hence "invalid value", and the message names the chunk's struct instead of
    // SubTaskError.
    EXPECT_EQ(
        read_error<SubTaskError>(
            R"({"code":"X","message":"m","failed_chunks":[{"chunk_index":-1,)" + chunk +
            R"(,"error":"e"}]})"),
        "invalid value: integer `-1`, expected u64 at `chunk_index` in struct FailedChunkInfo");
    // A fraction is the wrong kind of number for an index, so this is an "invalid type"; 1.5 is
    // neither rounded nor cut.
    EXPECT_EQ(read_error<SubTaskError>(
                  R"({"code":"X","message":"m","failed_chunks":[{"chunk_index":1.5,)" + chunk +
                  R"(,"error":"e"}]})"),
              "invalid type: floating point `1.5`, expected u64 at `chunk_index` in struct "
              "FailedChunkInfo");
}

// Turns the error policy's result into a stored record: code, user message, actions and
// recoverability are copied, while the technical message comes from the second argument.
TEST(SubTaskErrorJson, FromTheErrorPolicy) {
    error_handling::UserFriendlyError mapped;
    mapped.code = "RATE_LIMITED";
    // Differs from the text passed to from_user_friendly below, so the test can tell which of the
    // two ends up in the record.
    mapped.message = "429 Too Many Requests";
    mapped.user_message = "Too many requests";
    mapped.user_actions = {"Wait a minute"};
    mapped.retry_limit = 3;
    mapped.is_recoverable = true;
    auto e = SubTaskError::from_user_friendly(mapped, "HTTP 429: slow down");
    // The record has the passed text as its message, and failed_chunks stays unset because the
    // policy's result had none.
    EXPECT_EQ(e, (SubTaskError{"RATE_LIMITED",
                               "HTTP 429: slow down",
                               "Too many requests",
                               {"Wait a minute"},
                               true,
                               {}}));

    // The same mapped object is used again with just the chunks added, so this part tests nothing
    // but how they are carried over.
    mapped.failed_chunks =
        std::vector<error_handling::FailedChunkInfo>{{2, "0:30-1:00", 30, 60, "x"}};
    e = SubTaskError::from_user_friendly(mapped, "m");
    // Fatal, because reaching into an unset optional on the next line would be undefined
    // behaviour.
    ASSERT_TRUE(e.failed_chunks);
    // All five values of the chunk must arrive in their own fields; the start and end differ, 30
    // and 60, so a swap of the two would show.
    EXPECT_EQ(e.failed_chunks->at(0), (FailedChunkInfo{2, "0:30-1:00", 30, 60, "x"}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
