// The chunked translation driver with a scripted batch translator on a real task database:
// batches, context, retries and waits, failures, resumption from a stored record, saves,
// cancellation, and the retry command keeping the record so that a retry sends only the
// batches not yet done.

#include "commands/ai_subtitles/translation/chunked_translation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/ai_subtitles/scheduler/subtask_retry.h"
#include "commands/ai_subtitles/translation/answer_matching.h"
#include "commands/ai_subtitles/translation/batch_translation.h"
#include "commands/ai_subtitles/translation/translation_fixture.h"
#include "commands/gemini_circuit_breaker/gemini_circuit_breaker.h"
#include "database/database.h"
#include "error_handling/user_facing.h"
#include "platform/background_tasks.h"
#include "services/gemini/gemini_answers.h"
#include "support/fake_clock.h"
#include "support/gemini_refusals.h"
#include "support/log_capture.h"
#include "support/time_scale.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace ai = commands::ai_subtitles;
using namespace std::chrono_literals;
using ai::BatchStatus;
using ai::TranslationProgress;
using segmentation::SubtitleSegment;

// A rate-limited failure is one the driver tries again after a wait, so scripts use this text
// where a batch should use up its attempts or recover on a later one.
const std::string kBusy = "API error (429): provider_status=RESOURCE_EXHAUSTED http_status=429";
// How the product words Gemini's refusal of a wrong key.
const std::string kDeniedAnswer =
    "API error (400): provider_status=INVALID_ARGUMENT http_status=400 reason=API_KEY_INVALID";
// Built from the answer text above. Objects at namespace scope in one file are initialised from
// top to bottom, so these constants must stay in this order: the Error objects below copy the
// finished strings.
const std::string kDenied = kDeniedAnswer + " - Invalid API key (Gemini)";
const Error kBusyError(kBusy, ErrorKind::rate_limited);
// The kind, not the text, ends a batch here: with invalid_key the driver makes one call, does not
// wait, and goes on to the next batch.
const Error kDeniedError(kDenied, ErrorKind::invalid_key);

// The progress reported for batches 1 to n of n, as the driver computes it.
std::vector<float> reports_of(std::size_t n) {
    std::vector<float> out;
    for (std::size_t b = 0; b < n; ++b)
        out.push_back(0.5f + 0.3f * static_cast<float>(b) / static_cast<float>(n));
    return out;
}

// A bad_answer failure of a whole batch is not repeated as it was. The driver asks for the batch
// again in halves, at once if some batch is already translated and otherwise later, or not at all
// if nothing gets translated.
Error wrong_answer() {
    return Error("CountMismatch: expected 25, got 24", ErrorKind::bad_answer);
}

// One entry for each call of the translator, whether the driver sent a whole batch or only part of
// one. Parts carry the number of the batch they were cut from, so a halved batch shows up as its
// number repeated.
struct Call {
    std::size_t batch;  // from the batch's first cue
    std::vector<std::string> previous;
};

// Answers every batch with "T:" texts at times moved by half a second, unless the script
// names an error for that batch's attempt.
class ScriptedTranslator {
  public:
    // batch -> one entry per attempt; an empty entry succeeds; attempts past the list succeed.
    std::map<std::size_t, std::vector<std::optional<Error>>> script;
    // Grows with each call and is also what the attempt count is worked out from, so clearing it
    // restarts every batch's script at its first entry.
    std::vector<Call> calls;
    // Runs parallel to calls: entry i is the glossary that call i was given.
    std::vector<std::vector<ai::GlossaryItem>> glossaries;
    // Called before each answer (to cancel in the middle of a batch).
    std::function<void(std::size_t batch)> on_call;
    // Batches answered with their source texts: "not translated" until the run may take that
    // as right.
    std::set<std::size_t> echoes;
    // Batches answered with their source texts whenever that would be taken as right.
    std::set<std::size_t> lazy;

    // The returned function holds a pointer to this object and reads its state at each call. The
    // object must outlive the run, and changes made to the script or to the sets during a run take
    // effect at the next call.
    ai::BatchTranslator fn() {
        return [this](const std::vector<SubtitleSegment>& batch, std::string_view,
                      const std::vector<ai::GlossaryItem>& glossary,
                      const std::vector<std::string>& previous, bool echo_may_be_right,
                      bool /*withheld_before*/) -> Result<std::vector<SubtitleSegment>> {
            const std::size_t b = std::stoul(batch.front().text.substr(5)) / 25;
            // Counted before this call is recorded, so a batch's first call is attempt 0. Calls
            // for its halves count too: with one scripted error the whole batch fails as attempt 0
            // and its halves succeed as attempts 1 and 2.
            std::size_t attempt = 0;
            for (const Call& c : calls)
                attempt += c.batch == b ? 1 : 0;
            calls.push_back({b, previous});
            glossaries.push_back(glossary);
            // Runs after the call is recorded and before the answer is chosen, so a cancel set
            // here arrives while the batch is under way and the call still appears in batches().
            if (on_call)
                on_call(b);
            const auto it = script.find(b);
            // Three ways lead past this to a normal answer: no script for the batch, a script
            // already used up, or an empty entry for this attempt.
            if (it != script.end() && attempt < it->second.size() && it->second[attempt])
                return std::unexpected(*it->second[attempt]);
            // Without leave to repeat the source, a lazy batch falls through and is translated,
            // which is how asking it again can succeed. A batch in echoes never gets that far.
            if (lazy.contains(b) && echo_may_be_right)
                return batch;
            if (echoes.contains(b)) {
                // The flag is the driver's word on whether a repeat may count as an answer. While
                // it is false, a repeated source is reported as the not-translated failure instead
                // of being returned.
                if (!echo_may_be_right)
                    return std::unexpected(ai::not_translated_error());
                return batch;
            }
            std::vector<SubtitleSegment> out;
            // The times are moved on purpose. The expected results carry the input's times, so a
            // driver that took the times from the answer instead of only its texts would fail the
            // comparison.
            for (const SubtitleSegment& s : batch)
                out.push_back({s.start + 0.5, s.end + 0.5, "T:" + s.text});
            return out;
        };
    }
    std::vector<std::size_t> batches() const {
        std::vector<std::size_t> out;
        for (const Call& c : calls)
            out.push_back(c.batch);
        return out;
    }
};

// The expected result: input times, "T:" texts for translated batches, source texts else.
std::vector<SubtitleSegment> expected_cues(std::size_t n, const std::vector<std::size_t>& failed) {
    // Starts from the source cues, so a failed batch needs no step of its own: its cues are simply
    // left alone. Cue i belongs to batch i / 25, so with batch 1 failed, cues 25 to 49 keep their
    // source text.
    std::vector<SubtitleSegment> cues = numbered_cues(n);
    for (std::size_t i = 0; i < n; ++i)
        if (std::find(failed.begin(), failed.end(), i / 25) == failed.end())
            cues[i].text = "T:" + cues[i].text;
    return cues;
}

// Keeps only the driver's own lines, in the order they were logged, so that messages from other
// code cannot disturb a check on order.
std::vector<std::string> translate_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.message.starts_with("[Sub:Translate]"))
            out.push_back(r.message);
    return out;
}

// Drives run_chunked_translation with scripted parts in place of the model, the clock and the
// progress display, while the record goes to a real database row. The members are public because a
// TEST_F body is a derived class and could not reach protected ones through the
// ChunkedTranslation& that the table cases receive.
class ChunkedTranslation : public TranslationDbTest {
  public:
    // Fetches the translator function and the sleeper anew on each call, so a test may replace
    // either between runs. The sleeper is only lent and must live until the run returns.
    Result<std::vector<SubtitleSegment>> run(const std::vector<SubtitleSegment>& cues) {
        return ai::run_chunked_translation(manager(), kTranslateSubtask, cues, "zh-TW", reporter,
                                           {translator.fn(), sleeper.get()});
    }
    // A stored record for n cues whose listed batches succeeded ("T:" lines) or failed.
    void store_record(std::size_t n, const std::vector<std::size_t>& succeeded,
                      const std::vector<std::size_t>& failed) {
        // The record is tied to these cues, this language and this batch size. A run uses it only
        // if it is given the same input, so the language here has to match the one that run()
        // passes.
        TranslationProgress p = TranslationProgress::fresh_for(numbered_cues(n), "zh-TW", 25);
        const auto cues = numbered_cues(n);
        for (std::size_t b : succeeded) {
            auto& e = p.batch_results[b];
            e.status = BatchStatus::Success;
            // The range leaves out end_line. For 60 cues batch 2 covers cues 50 to 59, so ten
            // lines are stored.
            for (auto i = e.start_line; i < e.end_line; ++i)
                e.translated_lines.push_back("T:" + cues[i].text);
            p.completed_batches += 1;
            // Ends up as the last batch listed, not the highest one, so callers list succeeded
            // batches in rising order. The run's "Resuming from batch" line shows this value plus
            // one.
            p.last_completed_batch = static_cast<std::int32_t>(b);
        }
        for (std::size_t b : failed) {
            // A failed batch keeps its error but no lines, and it does not add to
            // completed_batches, so a resumed run sends it again.
            p.batch_results[b].status = BatchStatus::Failed;
            p.batch_results[b].error = kBusy;
        }
        store_output(p.to_json_text());
    }
    std::vector<float> progress_values() const {
        std::vector<float> out;
        // A report without a progress value becomes -1, which no expected list contains, so it
        // shows up as a mismatch instead of being dropped.
        for (const auto& p : reporter.phases())
            out.push_back(p.progress.value_or(-1.0f));
        return out;
    }

    ScriptedTranslator translator;
    // Held by pointer so that a test can start with an empty list of waits by putting a new
    // sleeper in its place.
    std::unique_ptr<FakeSleeper> sleeper = std::make_unique<FakeSleeper>();
    RecordingProgress reporter;
};

// The run's failure says how much failed before the first batch failure's words, and is that
// failure in kind and service, so its record is worded from what failed.
TEST_F(ChunkedTranslation, AFailedRunKeepsTheFirstFailuresKindAndService) {
    // Filled with more than the message holds, so that comparing the service at the end shows the
    // whole detail was carried over from the batch's failure.
    ServiceDetail busy;
    busy.provider = "gemini";
    busy.http_status = 429;
    busy.quota = QuotaScope::per_minute;
    struct Case {
        std::string name;
        std::size_t cues;
        std::map<std::size_t, std::vector<std::optional<Error>>> script;
        std::string error;
        // The batch failure whose kind and service the run's own error must carry, while the run's
        // message is expected to differ from it.
        Error first;
    };
    // Gemini's refusal of a wrong key, as its error reader makes it of the answer.
    const Error refused = gemini_answer_error(FakeGemini::refused_key(),
                                              services::gemini::Address::model, kDeniedAnswer);
    // Ties the hand-written text to what the real error reader produces. If the wording changes,
    // the test stops here with a clear cause instead of failing in each comparison below.
    ASSERT_EQ(refused.message, kDenied);
    ASSERT_EQ(refused.kind, ErrorKind::invalid_key);
    const Error limited(kBusy, ErrorKind::rate_limited, busy);
    // With 20 cues there is a single batch, so its failure means that all batches failed. With 26
    // the second batch holds only cue 26, and three rate-limited tries use up its attempts, which
    // gives "1 of 26 cues".
    const std::vector<Case> cases = {
        {"every batch failed",
         20,
         {{0, {refused}}},
         "All 1 batches failed. First error: " + kDenied,
         refused},
        {"some cues failed",
         26,
         {{1, {limited, limited, limited}}},
         "1 of 26 cues could not be translated: " + kBusy,
         limited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The breaker is shared by the whole process, and while it is open the driver does not
        // retry. Failures left over from another test would cut short the three attempts the
        // second case counts on.
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        translator = {};
        translator.script = c.script;
        store_output(std::nullopt);
        auto result = run(numbered_cues(c.cues));
        // Comes before the first ASSERT, because a failing ASSERT leaves the test body at once and
        // would otherwise pass the breaker's state on to the next test.
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(result.error().kind, c.first.kind);
        EXPECT_EQ(result.error().service, c.first.service);
    }
}

// Each case prepares the stored record and the script, runs the driver once, and compares the
// calls, waits, reports, log lines and result. A new case has to fill in all of these, because an
// empty list of batches, waits or reports means that none may occur.
TEST_F(ChunkedTranslation, Runs) {
    struct Case {
        std::string name;
        std::size_t cues;
        // Runs after everything has been reset, so what it stores or scripts is what the run
        // finds.
        std::function<void(ChunkedTranslation&)> before;  // stored record, script
        // Counts from 0, while log lines and error texts count from 1: batch 1 here is "Batch 2"
        // in the log. Calls for halves and quarters appear as the number of their batch.
        std::vector<std::size_t> batches;                 // batch of each call, in order
        // Only the waits between attempts. The first attempt has none before it and the last has
        // none after it, so three failing attempts give two waits.
        std::vector<std::chrono::milliseconds> waits;
        // One value each time the driver takes up a batch, 0.5 + 0.3 * batch / count; retries and
        // halves asked straight away add none. A batch put off and taken up again later reports a
        // second time, so the values can go back down.
        std::vector<float> progress;
        // Empty means the run must succeed, and the result is then compared cue by cue.
        std::optional<std::string> error;
        // Used in two ways: after a success these batches must hold their source texts, and after
        // a failure they must be stored as Failed. Left empty in a failing case, it checks nothing
        // about the record.
        std::vector<std::size_t> failed;  // batches whose source cues stand in the result
        // Other lines may stand between these. Only their presence and order are checked.
        std::vector<std::string> log;     // lines that must appear, in this order
    };
    const std::vector<Case> cases = {
        {"26 cues: a batch of 25 and one of 1",
         26,
         {},
         {0, 1},
         {},
         {0.5f, 0.65f},
         std::nullopt,
         {},
         {"[Sub:Translate] Starting chunked translation (2 batches)",
          "[Sub:Translate] Processing translation batch 1/2",
          "[Sub:Translate] Processing translation batch 2/2",
          "[Sub:Translate] Chunked translation complete (2/2 batches succeeded)"}},
        {"a permanent error ends the batch at once, and the run fails with the count",
         26,
         [](ChunkedTranslation& t) { t.translator.script[0] = {kDeniedError}; },
         {0, 1},
         {},
         {0.5f, 0.65f},
         "25 of 26 cues could not be translated: " + kDenied,
         {0},
         {"[Sub:Translate] Batch 1: attempt 1 failed: " + kDenied,
          "[Sub:Translate] Batch 1 failed: " + kDenied,
          "[Sub:Translate] Chunked translation complete (1/2 batches succeeded)"}},
        {"retryable errors: three attempts after 1 s and 2 s",
         26,
         [](ChunkedTranslation& t) {
             // Three entries fill all three attempts; with two, the third call would succeed. The
             // waits are 1 s and 2 s, and after the third failure the batch is given up without
             // another wait.
             t.translator.script[1] = {kBusyError, kBusyError, kBusyError};
         },
         {0, 1, 1, 1},
         {1s, 2s},
         {0.5f, 0.65f},
         "1 of 26 cues could not be translated: " + kBusy,
         {1},
         {"[Sub:Translate] Batch 2: attempt 1 failed: " + kBusy,
          "[Sub:Translate] Retrying translation batch 2/2 (2/3) after 1s",
          "[Sub:Translate] Batch 2: attempt 2 failed: " + kBusy,
          "[Sub:Translate] Retrying translation batch 2/2 (3/3) after 2s",
          "[Sub:Translate] Batch 2: attempt 3 failed: " + kBusy,
          "[Sub:Translate] Batch 2 failed: " + kBusy}},
        {"a retry that succeeds",
         26,
         [](ChunkedTranslation& t) { t.translator.script[0] = {kBusyError}; },
         {0, 0, 1},
         {1s},
         {0.5f, 0.65f},
         std::nullopt,
         {},
         {"[Sub:Translate] Chunked translation complete (2/2 batches succeeded)"}},
        {"60 cues, the second batch fails: the later one is still translated",
         60,
         [](ChunkedTranslation& t) { t.translator.script[1] = {kDeniedError}; },
         {0, 1, 2},
         {},
         {0.5f, 0.6f, 0.7f},
         "25 of 60 cues could not be translated: " + kDenied,
         {1},
         {"[Sub:Translate] Chunked translation complete (2/3 batches succeeded)"}},
        {"an answer no model made usable is not asked for again",
         26,
         [](ChunkedTranslation& t) {
             // Batch 1 is translated by then, so a failing batch would normally be asked again in
             // halves. This one holds only cue 26 and cannot be divided, so it fails after a
             // single call.
             t.translator.script[1] = {
                 Error("BlankText: cue 1 has no text", ErrorKind::bad_answer)};
         },
         {0, 1},
         {},
         {0.5f, 0.65f},
         "1 of 26 cues could not be translated: BlankText: cue 1 has no text",
         {1},
         {}},
        // Batch 4 is asked before the run stops; answered, batch 3 follows in halves, then
        // batches 1 and 2.
        {"two unusable batches at the start: one further on is asked, and the run goes on",
         100,
         [](ChunkedTranslation& t) {
             const Error wrong("CountMismatch: expected 25, got 24", ErrorKind::bad_answer);
             // Batch 1 first fails as busy, which costs the 1 s wait, and then with an unusable
             // answer. That makes two batches without an answer and none translated, so index 3 is
             // tried next. Its success lets index 2 be halved at once and sends 0 and 1 back in
             // halves at the end, when their scripts are used up.
             t.translator.script = {{0, {wrong}}, {1, {kBusyError, wrong}}, {2, {wrong}}};
         },
         {0, 1, 1, 3, 2, 2, 2, 0, 0, 1, 1},
         {1s},
         {0.5f, 0.575f, 0.725f, 0.65f, 0.5f, 0.575f},
         std::nullopt,
         {},
         {"[Sub:Translate] 2 batches got no usable answer; asking batch 4 further on",
          "[Sub:Translate] Batch 3: asking cues 51-62 and 63-75 apart",
          "[Sub:Translate] Batch 1: asking cues 1-12 and 13-25 apart",
          "[Sub:Translate] Chunked translation complete (4/4 batches succeeded)"}},
        {"three hard batches at the start: the one further on is the fourth",
         150,
         [](ChunkedTranslation& t) {
             // After 0 and 1 fail, index 4 of the six is asked, reported as 0.5 + 0.3 * 4 / 6 =
             // 0.7. The run then returns to 2 and goes on with 3 and 5, leaving out 4, which is
             // already done.
             for (std::size_t b : {0, 1, 2})
                 t.translator.script[b] = {wrong_answer()};
         },
         {0, 1, 4, 2, 2, 2, 3, 5, 0, 0, 1, 1},
         {},
         {0.5f, 0.55f, 0.7f, 0.6f, 0.65f, 0.75f, 0.5f, 0.55f},
         std::nullopt,
         {},
         {"[Sub:Translate] Chunked translation complete (6/6 batches succeeded)"}},
        {"a model that has translated nothing stops once the batch further on fails too",
         100,
         [](ChunkedTranslation& t) {
             // Batch 2 is never asked: the trial of index 3 is the third failure with nothing
             // translated, and the run ends there without halving anything.
             for (std::size_t b : {0, 1, 2, 3})
                 t.translator.script[b] = {wrong_answer()};
         },
         {0, 1, 3},
         {},
         {0.5f, 0.575f, 0.725f},
         "Translation stopped after 3 batches without a usable answer. First error: "
         "CountMismatch: expected 25, got 24",
         {},
         {"[Sub:Translate] Stopping: 3 batches got no usable answer"}},
        {"once a batch is translated, a failing one is asked again in halves",
         50,
         [](ChunkedTranslation& t) { t.translator.script[1] = {wrong_answer()}; },
         {0, 1, 1, 1},
         {},
         {0.5f, 0.65f},
         std::nullopt,
         {},
         {"[Sub:Translate] Batch 2: asking cues 26-37 and 38-50 apart"}},
        // The chain failed the whole batch, its half and its quarter, then the next batch:
        // its halves are not asked.
        {"a chain that keeps failing stops a run that translated at the next failed batch",
         150,
         [](ChunkedTranslation& t) {
             // The three entries cover the whole batch, its first half and that half's first
             // quarter. Batch 1 uses all three and is given up, and batch 2 then fails whole right
             // after it, which ends the run. Its remaining entries and batches 3 to 5 are not
             // reached.
             for (std::size_t b : {1, 2, 3, 4, 5})
                 t.translator.script[b] = {wrong_answer(), wrong_answer(), wrong_answer()};
         },
         {0, 1, 1, 1, 2},
         {},
         {0.5f, 0.55f, 0.6f},
         "Translation stopped after 2 batches without a usable answer. First error: "
         "CountMismatch: expected 25, got 24",
         {},
         {"[Sub:Translate] Stopping: 2 batches got no usable answer"}},
        {"a batch no model answered before any was translated is asked in halves at the end",
         75,
         [](ChunkedTranslation& t) { t.translator.script[0] = {wrong_answer()}; },
         {0, 1, 2, 0, 0},
         {},
         {0.5f, 0.6f, 0.7f, 0.5f},
         std::nullopt,
         {},
         {"[Sub:Translate] Batch 1 got no usable answer; asking it again in halves once the run "
          "has translated a batch",
          "[Sub:Translate] Batch 1: asking cues 1-12 and 13-25 apart",
          "[Sub:Translate] Chunked translation complete (3/3 batches succeeded)"}},
        {"with nothing translated, a batch no model answered fails with its answer's fault",
         25,
         [](ChunkedTranslation& t) { t.translator.script[0] = {wrong_answer()}; },
         {0},
         {},
         {0.5f},
         "All 1 batches failed. First error: CountMismatch: expected 25, got 24",
         {},
         {}},
        {"unusable batches apart do not stop the run",
         225,
         [](ChunkedTranslation& t) {
             // These batches fail just as thoroughly, but each is followed by one that succeeds,
             // so the run does not stop. Each is lost whole after three calls, which makes 3 * 25
             // = 75 cues.
             for (std::size_t b : {1, 4, 7})
                 t.translator.script[b] = {wrong_answer(), wrong_answer(), wrong_answer()};
         },
         {0, 1, 1, 1, 2, 3, 4, 4, 4, 5, 6, 7, 7, 7, 8},
         {},
         {0.5f, 0.5333333f, 0.5666667f, 0.6f, 0.6333333f, 0.6666667f, 0.7f, 0.7333333f, 0.7666667f},
         "75 of 225 cues could not be translated: CountMismatch: expected 25, got 24",
         {},
         {"[Sub:Translate] Chunked translation complete (6/9 batches succeeded)"}},
        {"a retry asks the batches never asked, then the failed ones",
         100,
         [](ChunkedTranslation& t) { t.store_record(100, {0}, {1}); },
         {2, 3, 1},
         {},
         {0.65f, 0.725f, 0.575f},
         std::nullopt,
         {},
         {}},
        {"a batch kept as its source waits for a translated one, then counts as right",
         50,
         [](ChunkedTranslation& t) { t.translator.echoes = {0}; },
         {0, 1, 0},
         {},
         {0.5f, 0.65f, 0.5f},
         std::nullopt,
         {0},
         {"[Sub:Translate] Batch 1 came back as its source; deciding once the run has "
          "translated a batch"}},
        {"with nothing translated, batches kept as their source fail as not translated",
         50,
         [](ChunkedTranslation& t) {
             // No batch is translated, so a repeated source never becomes acceptable. Neither
             // batch is asked a second time, and both end with the not-translated failure.
             t.translator.echoes = {0, 1};
         },
         {0, 1},
         {},
         {0.5f, 0.65f},
         "All 2 batches failed. First error: " + std::string(ai::kNotTranslated),
         {},
         {}},
        {"no retry while the circuit breaker is open",
         26,
         [](ChunkedTranslation& t) {
             // These failures open the breaker before the run starts. It holds back only the
             // retry: batch 0 gets one attempt and no wait, yet batch 1 is still asked and
             // translated.
             for (int i = 0; i < 3; ++i)
                 commands::gemini_circuit_breaker::record_gemini_failure(
                     Error("API error (503): provider_status=UNAVAILABLE http_status=503",
                           ErrorKind::unavailable));
             t.translator.script[0] = {Error("down", ErrorKind::unavailable)};
         },
         {0, 1},
         {},
         {0.5f, 0.65f},
         "25 of 26 cues could not be translated: down",
         {0},
         {}},
        {"every batch fails",
         60,
         [](ChunkedTranslation& t) {
             // None of these failures is an unusable answer, so they do not set off the early stop
             // and all three batches are asked. The run reports the failure of the earliest batch,
             // although the other two share a different one.
             t.translator.script = {
                 {0, {Error("first")}}, {1, {kDeniedError}}, {2, {kDeniedError}}};
         },
         {0, 1, 2},
         {},
         {0.5f, 0.6f, 0.7f},
         "All 3 batches failed. First error: first",
         {},
         {}},
        {"a stored record: only the failed batch is translated",
         60,
         [](ChunkedTranslation& t) {
             // Only the batch that is sent gets a report, and it keeps its place in the whole
             // file: 0.5 + 0.3 * 2 / 3 = 0.7.
             t.store_record(60, {0, 1}, {2});
         },
         {2},
         {},
         {0.7f},
         std::nullopt,
         {},
         {"[Sub:Translate] Resuming from batch 2",
          "[Sub:Translate] Processing translation batch 3/3"}},
        {"a stored record that is complete: no call, no report",
         60,
         [](ChunkedTranslation& t) {
             // With nothing to send, the result is built from the stored lines alone. This is the
             // one case where the stored output must stay exactly as it was.
             t.store_record(60, {0, 1, 2}, {});
         },
         {},
         {},
         {},
         std::nullopt,
         {},
         {"[Sub:Translate] Resuming from batch 3",
          "[Sub:Translate] Chunked translation complete (3/3 batches succeeded)"}},
        {"a stored record for other input is not used",
         60,
         [](ChunkedTranslation& t) {
             // The record claims that batches 0 and 1 are done, but for a file of 26 cues. Using
             // it here would put its single-line batch 1 in place of 25 cues, so the driver starts
             // over with all three.
             t.store_record(26, {0, 1}, {});
         },
         {0, 1, 2},
         {},
         {0.5f, 0.6f, 0.7f},
         std::nullopt,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The breaker outlives a case, and one case opens it on purpose. Without the reset, the
        // cases that expect retries would depend on their place in the table.
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        translator = {};
        sleeper = std::make_unique<FakeSleeper>();
        reporter = {};
        // Must come before the case's own setup, which may store a record; in the other order that
        // record would be erased.
        store_output(std::nullopt);
        if (c.before)
            c.before(*this);
        // Taken after the setup, so it holds the record the case stored, if it stored one.
        const std::optional<std::string> before = stored_output();
        LogCapture logs;
        auto result = run(numbered_cues(c.cues));

        EXPECT_EQ(translator.batches(), c.batches);
        EXPECT_EQ(sleeper->waits(), c.waits);
        const std::vector<float> progress = progress_values();
        // Stops the test on a different count, because the loop below reads both lists at the same
        // index.
        ASSERT_EQ(progress.size(), c.progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i)
            EXPECT_NEAR(progress[i], c.progress[i], 1e-6) << i;
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, expected_cues(c.cues, c.failed));
        }
        commands::gemini_circuit_breaker::gemini_circuit_breaker().reset();
        const auto lines = translate_lines(logs);
        auto at = lines.begin();
        for (const std::string& want : c.log) {
            // Each search starts where the previous one ended, which is what checks the order.
            // Once a line is missing, the position stays at the end and every later line of the
            // case is reported too, so only the first message points to the cause.
            at = std::find(at, lines.end(), want);
            EXPECT_NE(at, lines.end()) << "missing or out of order: " << want;
        }
        // Saved after every translated batch, never otherwise.
        if (c.batches.empty()) {
            // A run that sends nothing must not write the row at all, not even with an equal
            // record.
            EXPECT_EQ(stored_output(), before);
        } else if (c.error) {
            // A failed run still leaves its record behind. The Failed marks are what a later run
            // reads to know which batches to send again.
            const TranslationProgress saved = stored_progress();
            for (std::size_t b : c.failed)
                EXPECT_EQ(saved.batch_results[b].status, BatchStatus::Failed);
        }
    }
}

// A model that answers later batches with their source: those batches are asked again in
// halves, where a repeat is not taken, until the chain leaves one as it was.
TEST_F(ChunkedTranslation, BatchesLeftInTheSourceAreAskedAgain) {
    // The added words come after the number, so the scripted translator can still read which batch
    // a call belongs to.
    std::vector<SubtitleSegment> cues = numbered_cues(100);
    for (SubtitleSegment& cue : cues)
        cue.text += " est partie";
    struct Case {
        std::string name;
        // Both sets repeat the source on the first pass, once batch 0 has been translated and a
        // repeat is allowed. When asked again in halves, lazy batches give in and are translated,
        // while batches in echoes repeat themselves again.
        std::set<std::size_t> lazy, echoes;
        std::vector<std::size_t> batches;
        std::set<std::size_t> left;  // batches whose source texts stand in the result
    };
    // In the first case each of the three batches costs two more calls, one for each half. In the
    // second the first half of batch 1 comes back untranslated, so a single further call settles
    // all three. In both of the echoing cases the run still succeeds with those batches in their
    // source text.
    const std::vector<Case> cases = {
        {"asked again, the batches are translated",
         {1, 2, 3},
         {},
         {0, 1, 2, 3, 1, 1, 2, 2, 3, 3},
         {}},
        {"the chain repeats the first batch asked again: the rest is not asked",
         {},
         {1, 2, 3},
         {0, 1, 2, 3, 1},
         {1, 2, 3}},
        {"a quarter of the file repeated is asked again once", {}, {3}, {0, 1, 2, 3, 3}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        translator = {};
        translator.lazy = c.lazy;
        translator.echoes = c.echoes;
        store_output(std::nullopt);
        auto result = run(cues);
        // Batches left in the source do not make the run fail here, because batch 0 was
        // translated.
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(translator.batches(), c.batches);
        for (std::size_t i = 0; i < cues.size(); ++i) {
            const bool left = c.left.contains(i / 25);
            EXPECT_EQ((*result)[i].text, (left ? "" : "T:") + cues[i].text) << i;
        }
    }
}

TEST_F(ChunkedTranslation, ReportsSaysWhichBatchOfHowMany) {
    ASSERT_TRUE(run(numbered_cues(26)).has_value());
    // One report for each batch, checked with ASSERT because the next line reads the second entry.
    ASSERT_EQ(reporter.phases().size(), 2u);
    const ReportedPhase& second = reporter.phases()[1];
    EXPECT_EQ(second.phase, "translating");
    EXPECT_EQ(second.message, "Translating subtitles (2/2)");
    EXPECT_EQ(second.label, "phases.translating");
    EXPECT_EQ(second.current_step, 2u);
    EXPECT_EQ(second.total_steps, 2u);

    const TranslationProgress saved = stored_progress();
    EXPECT_EQ(saved.completed_batches, 2u);
    // The two counters differ by design: completed_batches is a number of batches, 2, while
    // last_completed_batch is an index from 0, so 1.
    EXPECT_EQ(saved.last_completed_batch, 1);
    // Only the texts are stored, without times. On a resumed run the times have to come from the
    // cues passed in.
    EXPECT_EQ(saved.batch_results[1].translated_lines, std::vector<std::string>{"T:Line 26"});
}

TEST_F(ChunkedTranslation, ContextComesFromTheLastSuccessfulBatch) {
    // A permanent error costs exactly one call, so with 90 cues there are four calls and call i
    // belongs to batch i, which the indexes below rely on.
    translator.script[2] = {kDeniedError};
    ASSERT_FALSE(run(numbered_cues(90)).has_value());
    ASSERT_EQ(translator.calls.size(), 4u);
    EXPECT_TRUE(translator.calls[0].previous.empty());
    // The context is made of translations, not source lines, and holds the last five of batch 1,
    // which covers cues 26 to 50.
    const std::vector<std::string> last_of_second = {"T:Line 46", "T:Line 47", "T:Line 48",
                                                     "T:Line 49", "T:Line 50"};
    EXPECT_EQ(translator.calls[2].previous, last_of_second);
    // Batch 3 failed: batch 4 gets batch 2's lines.
    EXPECT_EQ(translator.calls[3].previous, last_of_second);

    // On a record as stored: a successful batch without lines ends the search; fewer than
    // five lines are all given.
    TranslationProgress p = TranslationProgress::fresh(100, 25);
    p.batch_results[0].status = BatchStatus::Success;
    p.batch_results[0].translated_lines = {"a", "b"};
    // No batch comes before the first, so its context is empty even though batch 0 itself has
    // lines.
    EXPECT_EQ(ai::get_previous_context(p, 0), std::vector<std::string>{});
    // Batches 2 and 1 are still pending in this record, so the search goes back past both of them
    // to batch 0.
    EXPECT_EQ(ai::get_previous_context(p, 3), (std::vector<std::string>{"a", "b"}));
    p.batch_results[1].status = BatchStatus::Success;
    // Batch 1 now counts as successful but has no lines. The search stops at it and gives no
    // context, rather than going back to the older lines of batch 0.
    EXPECT_EQ(ai::get_previous_context(p, 3), std::vector<std::string>{});
}

TEST_F(ChunkedTranslation, GlossaryOfTheGroupWithoutNotes) {
    // The terms cover an ordinary translation, one to be kept as it is, and one whose translation
    // is NULL. The last is dropped on its own, without costing the run the other terms.
    exec(
        "INSERT INTO ai_glossary_terms (id, task_group_id, term, translation, keep_original, "
        "notes, created_at) VALUES ('t1', 'group-translate', 'Tarnwick', '塔恩维克', 0, NULL, 1), "
        "('t2', 'group-translate', 'GPU', 'GPU', 1, 'hardware', 1), "
        "('t4', 'group-translate', 'Untranslated', NULL, 0, NULL, 1)");
    // The term of this second group must not turn up in any call, which shows that the glossary is
    // chosen by the group of the subtask being run.
    insert_group("other-group");
    exec(
        "INSERT INTO ai_glossary_terms (id, task_group_id, term, translation, keep_original, "
        "created_at) VALUES ('t3', 'other-group', 'x', 'y', 0, 1)");
    LogCapture logs;
    ASSERT_TRUE(run(numbered_cues(26)).has_value());
    // The term without a translation is skipped, the others kept.
    EXPECT_TRUE(logs.any_line_contains("[Sub:Translate] Glossary term skipped (Untranslated)"));
    // The last field is empty for t2 although its row has the note 'hardware': notes are not
    // passed on to the translator.
    const std::vector<ai::GlossaryItem> expected = {
        {"t1", "Tarnwick", "塔恩维克", false, std::nullopt},
        {"t2", "GPU", "GPU", true, std::nullopt},
    };
    // Two batches, two calls, and both must get the same full glossary, not only the first.
    ASSERT_EQ(translator.glossaries.size(), 2u);
    EXPECT_EQ(translator.glossaries[0], expected);
    EXPECT_EQ(translator.glossaries[1], expected);

    // A glossary that cannot be read is an empty one.
    exec("ALTER TABLE ai_glossary_terms RENAME TO glossary_gone");
    // Renaming the table makes the query itself fail, which is not the same as a group without
    // terms. It has to come last in this test, since nothing after it could read the glossary.
    EXPECT_TRUE(ai::get_glossary_for_translation(pool(), kTranslateGroup).empty());
}

TEST_F(ChunkedTranslation, FailuresBeforeTheFirstBatch) {
    // The driver looks up the subtask's group before it sends anything, so an unknown id fails
    // with the query's own error and costs no model call.
    auto no_subtask = ai::run_chunked_translation(manager(), "missing", numbered_cues(3), "en",
                                                  reporter, {translator.fn(), sleeper.get()});
    ASSERT_FALSE(no_subtask.has_value());
    EXPECT_EQ(no_subtask.error().message,
              "Failed to get group_id for subtask missing: no rows returned by a query that "
              "expected to return at least one row");

    // Taken while the database is still there, so that the failure below comes from the run and
    // not from setting up the manager.
    const ai::AiSubtitlesManager kept = manager();
    database::DB().reset();
    auto no_db = ai::run_chunked_translation(kept, kTranslateSubtask, numbered_cues(3), "en",
                                             reporter, {translator.fn(), sleeper.get()});
    ASSERT_FALSE(no_db.has_value());
    EXPECT_EQ(no_db.error().message, "Database not initialized");
    // Covers both runs above: neither may reach the translator.
    EXPECT_TRUE(translator.calls.empty());
}

TEST_F(ChunkedTranslation, AFailedSaveEndsTheRun) {
    // From here on each attempt to store the record fails. The refusal is not lifted, so it also
    // applies to the second run below.
    refuse_output_writes("no room");
    auto result = run(numbered_cues(60));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to save progress: no room");
    // The run stops after the first batch although that batch was translated: going on would mean
    // paying for batches whose results could not be resumed.
    EXPECT_EQ(translator.batches(), std::vector<std::size_t>{0});

    // Also after a batch that failed.
    translator = {};
    // A failed batch is recorded as well. When that write fails, the run reports the save and not
    // the batch's own error, and it does not go on to batch 1.
    translator.script[0] = {kDeniedError};
    result = run(numbered_cues(60));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to save progress: no room");
    EXPECT_EQ(translator.batches(), std::vector<std::size_t>{0});
}

TEST_F(ChunkedTranslation, ACancelEndsTheRunAtOnceAndSavesNothingMore) {
    struct Case {
        std::string name;
        std::function<void(ChunkedTranslation&)> script;
        std::vector<std::size_t> batches;
    };
    const std::vector<Case> cases = {
        {"cancelled while batch 2 is under way: its answer is not kept",
         [](ChunkedTranslation& t) {
             // Also sets the flag to false during batch 0, so the cancel takes effect only in the
             // middle of batch 1, once batch 0 has been saved.
             t.translator.on_call = [&t](std::size_t b) { t.reporter.cancelled = b == 1; };
         },
         {0, 1}},
        {"cancelled during a failing attempt: no wait, no further attempt",
         [](ChunkedTranslation& t) {
             // A busy failure would normally lead to a 1 s wait and a second call. The cancel has
             // to be noticed before both.
             t.translator.script[1] = {kBusyError};
             t.translator.on_call = [&t](std::size_t b) { t.reporter.cancelled = b == 1; };
         },
         {0, 1}},
        {"the batch call says it was cancelled",
         [](ChunkedTranslation& t) {
             // The reporter is not cancelled here, so the kind of the error is the only sign. It
             // must end the run instead of being stored as a failure of batch 1.
             t.translator.script[1] = {Error("Cancelled", ErrorKind::cancelled)};
         },
         {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        translator = {};
        // Also clears the cancelled flag that the previous case set; otherwise this run would
        // start out cancelled.
        reporter = {};
        sleeper = std::make_unique<FakeSleeper>();
        store_output(std::nullopt);
        c.script(*this);
        auto result = run(numbered_cues(60));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Cancelled");
        // The kind is checked besides the text, because it is what lets calling code tell a cancel
        // from a failure.
        EXPECT_TRUE(result.error().is(ErrorKind::cancelled));
        EXPECT_EQ(translator.batches(), c.batches);
        EXPECT_TRUE(sleeper->waits().empty());
        // Only batch 1's record, saved before the cancel.
        const TranslationProgress saved = stored_progress();
        EXPECT_EQ(saved.last_completed_batch, 0);
        // Batch 1 was sent, but it stays Pending rather than Failed, and no lines are kept for it,
        // so a later run asks for it like a batch never tried.
        EXPECT_EQ(saved.batch_results[1].status, BatchStatus::Pending);
    }
}

// CancellableSleeper splits one wait into steps of at most 100 ms on the inner sleeper and asks
// the cancel check before each, so a cancel is noticed within one step however long the wait is.
TEST(CancellableWaits, ACancelEndsAWaitWithinOneStep) {
    struct Case {
        std::string name;
        std::chrono::milliseconds wait;
        std::size_t cancel_after;  // steps; 0: never
        std::vector<std::chrono::milliseconds> steps;
    };
    // The last step is only what remains: 250 ms becomes 100, 100 and 50, so the total is not
    // rounded up.
    const std::vector<Case> cases = {
        {"waited out in steps", 250ms, 0, {100ms, 100ms, 50ms}},
        {"cancelled after two steps of a 2 s wait", 2000ms, 2, {100ms, 100ms}},
        {"cancelled before it starts", 1000ms, 1, {100ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSleeper inner;
        // The check counts the steps already taken. With cancel_after 2 it is false at zero and
        // one steps and true at two, so two steps run out of the twenty that 2 s would take.
        ai::CancellableSleeper waits(
            inner, [&] { return c.cancel_after > 0 && inner.waits().size() >= c.cancel_after; });
        waits.sleep_for(c.wait);
        EXPECT_EQ(inner.waits(), c.steps);
    }
    FakeSleeper inner;
    ai::CancellableSleeper already(inner, [] { return true; });
    already.sleep_for(1000ms);
    // The check is asked before the first step too, so a wait that begins after a cancel does not
    // sleep at all.
    EXPECT_TRUE(inner.waits().empty());
}

TEST_F(ChunkedTranslation, AnAnswerOfTheWrongLengthIsAFailedAttempt) {
    ai::BatchTranslator short_answer = [](const std::vector<SubtitleSegment>& batch,
                                          std::string_view, const std::vector<ai::GlossaryItem>&,
                                          const std::vector<std::string>&, bool,
                                          bool) -> Result<std::vector<SubtitleSegment>> {
        // Returns the batch without its last cue. The driver has to compare the counts itself:
        // this answer is a successful result, not an error.
        return std::vector<SubtitleSegment>(batch.begin(), batch.end() - 1);
    };
    LogCapture logs;
    auto result = ai::run_chunked_translation(manager(), kTranslateSubtask, numbered_cues(3), "en",
                                              reporter, {short_answer, sleeper.get()});
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(
        logs.has_message("[Sub:Translate] Batch 1: attempt 1 failed: CountMismatch: expected 3, "
                         "got 2"));
}

// A film one of whose lines every model withholds completes with that line untranslated, named,
// within ten requests for its batch (two models, then two a halving at most); the chain stands
// in for the requests: a call that does not know the cues withheld asks two models, one that
// does asks one.
TEST_F(ChunkedTranslation, AWithheldLineStandsAloneAndIsKept) {
    // Positions in the file counted from 0, all within the first batch: both of its ends, and
    // places close to the cut between cues 12 and 13, where its two halves meet.
    for (const std::size_t withheld_line : {0u, 6u, 12u, 13u, 23u, 24u}) {
        SCOPED_TRACE(withheld_line);
        store_output("");
        std::size_t requests = 0;
        const ai::BatchTranslator withholding =
            [&](const std::vector<SubtitleSegment>& batch, std::string_view,
                const std::vector<ai::GlossaryItem>&, const std::vector<std::string>&, bool,
                bool withheld_before) -> Result<std::vector<SubtitleSegment>> {
            const bool holds = std::any_of(batch.begin(), batch.end(), [&](const auto& c) {
                return c.text == "Line " + std::to_string(withheld_line + 1);
            });
            // Counts the requests the real chain would make: a refusal met for the first time
            // costs two models, while a part known to hold withheld cues costs one. Parts that are
            // answered cost one in either case.
            requests += holds && !withheld_before ? 2 : 1;
            if (holds)
                return std::unexpected(services::gemini::blocked_error("RECITATION"));
            std::vector<SubtitleSegment> out;
            for (const SubtitleSegment& c : batch)
                out.push_back({c.start, c.end, "T:" + c.text});
            return out;
        };
        const auto cues = numbered_cues(30);
        auto result = ai::run_chunked_translation(manager(), kTranslateSubtask, cues, "zh-TW",
                                                  reporter, {withholding, sleeper.get()});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        std::vector<SubtitleSegment> expected = expected_cues(30, {});
        expected[withheld_line].text = cues[withheld_line].text;
        // Compares every cue, so it also shows that the lines next to the withheld one were
        // translated and not given up along with it.
        EXPECT_EQ(*result, expected);
        // Two batches: the second costs one request, the first at most ten.
        EXPECT_LE(requests, 1u + 10u);
        const auto kept = ai::take_withheld_lines(kTranslateSubtask);
        ASSERT_EQ(kept.size(), 1u);
        // The position is that of the line in the whole file, counted from 0, not its place within
        // the part that was finally refused.
        EXPECT_EQ(kept[0].line, withheld_line);
        EXPECT_EQ(kept[0].reason, "RECITATION");
        // Taking the list also empties it, so a second call finds nothing and one run's lines
        // cannot be reported twice.
        EXPECT_TRUE(ai::take_withheld_lines(kTranslateSubtask).empty());
    }
}

// The service withholding every answer: the run fails with its reason, of its own code, at a
// cost bounded by its batches; a prompt refused whole is never asked in parts; a batch whose
// halves are both withheld is not narrowed further.
TEST_F(ChunkedTranslation, AFileTheServiceWithholdsWholeFailsWithItsReason) {
    for (const bool prompt : {false, true}) {
        // The sizes give a single short batch, two batches, four full ones, and 54 batches, the
        // last of which holds 7 cues.
        for (const std::size_t n : {7u, 30u, 100u, 1332u}) {
            SCOPED_TRACE(fmt::format("{} cues{}", n, prompt ? ", prompt refused" : ""));
            store_output("");
            std::size_t requests = 0;
            std::size_t parts = 0;  // calls for fewer cues than a batch
            const ai::BatchTranslator withholding =
                [&](const std::vector<SubtitleSegment>& batch, std::string_view,
                    const std::vector<ai::GlossaryItem>&, const std::vector<std::string>&, bool,
                    bool withheld_before) -> Result<std::vector<SubtitleSegment>> {
                requests += withheld_before ? 1 : 2;
                const std::size_t first = std::stoul(batch.front().text.substr(5)) - 1;
                // A call is for a part if it starts off a batch boundary or is shorter than the
                // batch starting there. For 30 cues, the call for cues 26 to 30 has all five that
                // are left and is not a part. Cues 1 to 12 are too few, and 13 to 25 start at
                // index 12, so both of those are.
                parts +=
                    first % 25 != 0 || batch.size() < std::min<std::size_t>(n - first, 25) ? 1 : 0;
                return std::unexpected(services::gemini::blocked_error("SAFETY", prompt));
            };
            auto result =
                ai::run_chunked_translation(manager(), kTranslateSubtask, numbered_cues(n), "zh-TW",
                                            reporter, {withholding, sleeper.get()});
            ASSERT_FALSE(result.has_value());
            // Unlike other failures, this one gives no count of batches or cues. The refusal's
            // reason, taken from the answer, stands in the message itself.
            EXPECT_EQ(result.error().message, "Gemini refused to translate this file (SAFETY)");
            EXPECT_EQ(error_handling::get_user_friendly_error(result.error()).code,
                      "TRANSLATION_REFUSED");
            const std::size_t batches = (n + 24) / 25;
            // Two requests for each batch, plus a fixed allowance for the halves. For 1332 cues
            // that is at most 2 * 54 + 4 = 112, so the cost grows with the number of batches and
            // not with the number of cues.
            EXPECT_LE(requests, 2 * batches + 4);
            // Halves are asked once, of the first batch, and never of a refused prompt.
            EXPECT_EQ(parts, prompt ? 0u : 2u);
            // Nothing was translated, so the lines are not listed as withheld one by one; the
            // run's error speaks for all of them.
            EXPECT_TRUE(ai::take_withheld_lines(kTranslateSubtask).empty());
        }
    }
}

// A run that failed after a line was withheld: its retry reuses that batch and still names the
// line, which it does not ask again.
TEST_F(ChunkedTranslation, ARetryStillNamesTheLinesAnEarlierRunWithheld) {
    // Captured by reference, so changing it later changes how the same translator answers in the
    // second run.
    bool second_batch_down = true;
    std::size_t asked_for_line = 0;
    const ai::BatchTranslator translate =
        [&](const std::vector<SubtitleSegment>& batch, std::string_view,
            const std::vector<ai::GlossaryItem>&, const std::vector<std::string>&, bool,
            bool) -> Result<std::vector<SubtitleSegment>> {
        const auto has = [&batch](std::string_view text) {
            return std::any_of(batch.begin(), batch.end(),
                               [text](const auto& c) { return c.text == text; });
        };
        // Refuses every batch or part that holds the line, so the driver has to narrow it down to
        // that single cue and keep its source text.
        if (has("Line 7")) {
            ++asked_for_line;
            return std::unexpected(services::gemini::blocked_error("RECITATION"));
        }
        // A permanent error, so batch 1 fails after one call. The first run fails as a whole, but
        // its record already holds batch 0 as done.
        if (second_batch_down && has("Line 26"))
            return std::unexpected(kDeniedError);
        std::vector<SubtitleSegment> out;
        for (const SubtitleSegment& c : batch)
            out.push_back({c.start, c.end, "T:" + c.text});
        return out;
    };
    const auto cues = numbered_cues(30);
    auto failed = ai::run_chunked_translation(manager(), kTranslateSubtask, cues, "zh-TW", reporter,
                                              {translate, sleeper.get()});
    ASSERT_FALSE(failed.has_value());
    // How many calls the narrowing takes is the driver's business, so the test notes the number
    // and later checks only that it has not grown.
    const std::size_t asked_first = asked_for_line;

    second_batch_down = false;
    auto retried = ai::run_chunked_translation(manager(), kTranslateSubtask, cues, "zh-TW",
                                               reporter, {translate, sleeper.get()});
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    EXPECT_EQ((*retried)[6].text, "Line 7");
    // No further call held the line, so batch 0 came from the stored record, including the
    // decision to leave this line as it was.
    EXPECT_EQ(asked_for_line, asked_first);
    const auto kept = ai::take_withheld_lines(kTranslateSubtask);
    // The list was not emptied between the two runs, yet the line appears once: the retry must not
    // add a second entry for it.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].line, 6u);
    EXPECT_EQ(kept[0].text, "Line 7");
}

// An answer cut at the output limit is asked again in halves until it fits; a single cue cut
// off fails as it is, never as a parse error.
TEST_F(ChunkedTranslation, ACutOffAnswerHalvesTheBatch) {
    // Makes a translator that can answer at most the given number of cues at a time and reports
    // longer requests as cut off.
    const auto cut_off = [](std::size_t fits) {
        return [fits](const std::vector<SubtitleSegment>& batch, std::string_view,
                      const std::vector<ai::GlossaryItem>&, const std::vector<std::string>&, bool,
                      bool) -> Result<std::vector<SubtitleSegment>> {
            if (batch.size() > fits) {
                ServiceDetail detail;
                detail.provider = "gemini";
                detail.http_status = 200;
                detail.reason = "MAX_TOKENS";
                // Also a bad_answer, but one the driver halves straight away, with nothing
                // translated yet. Other unusable answers have to wait until some batch has
                // succeeded, so the cut-off has to be recognised apart from them.
                return std::unexpected(
                    Error(std::string(ai::kAnswerCutOff), ErrorKind::bad_answer, detail));
            }
            std::vector<SubtitleSegment> out;
            for (const SubtitleSegment& c : batch)
                out.push_back({c.start, c.end, "T:" + c.text});
            return out;
        };
    };
    store_output("");
    // With room for 7 cues, the 25 are cut into 12 and 13, which are still too long. Their halves
    // of 6 or 7 cues fit, so two rounds of halving are enough.
    auto halved = ai::run_chunked_translation(manager(), kTranslateSubtask, numbered_cues(25),
                                              "zh-TW", reporter, {cut_off(7), sleeper.get()});
    ASSERT_TRUE(halved.has_value()) << halved.error().message;
    EXPECT_EQ(*halved, expected_cues(25, {}));

    store_output("");
    // With room for none, even a single cue is cut off. Halving cannot go further then, and the
    // run has to end instead of asking for ever.
    auto never = ai::run_chunked_translation(manager(), kTranslateSubtask, numbered_cues(3),
                                             "zh-TW", reporter, {cut_off(0), sleeper.get()});
    ASSERT_FALSE(never.has_value());
    // Searches within the message, because the driver may put its own count of failures in front
    // of the batch's error.
    EXPECT_NE(never.error().message.find(ai::kAnswerCutOff), std::string::npos)
        << never.error().message;
}

// A batch whose tries take longer than its bound gives up with its failure whatever tries are
// left, and the run goes on with the next batch.
TEST_F(ChunkedTranslation, ABatchGivesUpAtItsBound) {
    // All three tries are scripted to fail, so if the limit were not kept, batch 0 would appear
    // three times in the calls.
    translator.script[0] = {kBusyError, kBusyError, kBusyError};
    // Each call of batch 1 stands for a chain that sat out six minutes of waits.
    translator.on_call = [this](std::size_t b) {
        // The six minutes go through the fake sleeper, so the driver sees them as passed without
        // the test having to wait.
        if (b == 0)
            sleeper->sleep_for(std::chrono::minutes(6));
    };
    // The first call takes 360 s, which is below 600, so a second is made. After the wait and that
    // second call about 721 s have gone, so the third is not made, and batch 1 is asked as usual.
    auto result = ai::run_chunked_translation(manager(), kTranslateSubtask, numbered_cues(30),
                                              "zh-TW", reporter, {translator.fn(), sleeper.get()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "25 of 30 cues could not be translated: Translation batch 1 gave up after 600 s "
              "without an answer");
    // Giving up counts as the service being unavailable, not as the rate limit that each single
    // try met.
    EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(translator.batches(), (std::vector<std::size_t>{0, 0, 1}));
}

TEST_F(ChunkedTranslation, ARetrySendsOnlyTheBatchesNotYetDone) {
    // Batch 3 of 4 fails for good: the run fails and keeps its record.
    translator.script[2] = {kDeniedError};
    // Kept for both runs: the stored record is used only if the second run is given the same
    // input.
    const auto cues = numbered_cues(100);
    auto failed = run(cues);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "25 of 100 cues could not be translated: " + kDenied);
    EXPECT_TRUE(failed.error().is(ErrorKind::invalid_key));
    ASSERT_EQ(translator.batches(), (std::vector<std::size_t>{0, 1, 2, 3}));
    // The driver is called directly in this test, so the status that the retry command starts from
    // is set by hand.
    exec("UPDATE ai_subtasks SET status = 'failed', error = '{}' WHERE id = 'subtask-translate'");

    auto retried = ai::retry_ai_subtask(nullptr, std::string(kTranslateSubtask));
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    // The retry's scheduler pass finds no runner and leaves the row pending.
    ASSERT_TRUE(platform::background_tasks().wait_idle_for(testing::must_happen_limit()));
    EXPECT_EQ(column<std::string>("ai_subtasks", "status", std::string(kTranslateSubtask)),
              "pending");
    EXPECT_FALSE(column<std::string>("ai_subtasks", "error", std::string(kTranslateSubtask)));
    // The retry resets status and error but must keep the output: this record is what lets the
    // next run leave out the three finished batches.
    EXPECT_EQ(stored_progress().batch_results[2].status, BatchStatus::Failed);

    // Clears the script, so batch 2 succeeds this time, and the list of calls, so it shows only
    // the second run.
    translator = {};
    reporter = {};
    auto result = run(cues);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(translator.batches(), std::vector<std::size_t>{2});
    // The whole file has to be right: the lines of batches 0, 1 and 3 come from the record and
    // those of batch 2 from the new call.
    EXPECT_EQ(*result, expected_cues(100, {}));
}

TEST_F(ChunkedTranslation, RetryClearsEveryOtherOutput) {
    // Its output is a well-formed translation record, yet it must be cleared: looking like such a
    // record is not enough for an output to be kept.
    insert_subtask({.id = "transcribe-1",
                    .group_id = std::string(kTranslateGroup),
                    .status = "failed",
                    .output = TranslationProgress::fresh(3, 25).to_json_text()});
    // The opposite case: the translate subtask itself, holding an output that is not a record of
    // batches.
    const std::string finished =
        R"({"type":"transcription","srt_path":"/m/a.en.srt","verbose_json_path":"/m/a.json"})";
    exec("UPDATE ai_subtasks SET status = 'failed' WHERE id = 'subtask-translate'");
    // An empty second value means the row keeps the output it was inserted with. Only the
    // translate subtask gets its output replaced just before its retry.
    for (const auto& [id, output] : {std::pair<std::string, std::string>{"transcribe-1", ""},
                                     {std::string(kTranslateSubtask), finished}}) {
        if (!output.empty())
            store_output(output);
        ASSERT_TRUE(ai::retry_ai_subtask(nullptr, id).has_value());
        ASSERT_TRUE(platform::background_tasks().wait_idle_for(testing::must_happen_limit()));
        // The column must be NULL again, which is checked after the background work has ended so
        // that nothing can still write to it.
        EXPECT_FALSE(column<std::string>("ai_subtasks", "output", id).has_value()) << id;
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
