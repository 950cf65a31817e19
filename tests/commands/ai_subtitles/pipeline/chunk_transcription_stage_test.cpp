#include "commands/ai_subtitles/pipeline/chunk_transcription_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/api_keys/key_store_fixture.h"
#include "support/checksum_fixture.h"
#include "support/fake_servers.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
namespace tc = transcription_core;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::RecordedPart;
using testing::RecordedRequest;

// Records the reports; its cancel is sticky, as the executor's is.
class StickyReporter final : public engine::ProgressReporter {
  public:
    // Keeps only the message. The lock lets reports arrive on one thread while another reads the
    // list.
    void report_phase(std::string_view, std::string_view message, std::optional<float>,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {
        std::lock_guard lock(mu_);
        messages_.emplace_back(message);
    }
    void report_error(std::string_view) override {}
    // Atomic because a test may cancel from the thread that answers requests while the stage asks
    // from its own.
    bool is_cancelled() override { return cancelled_.load(); }

    void cancel() { cancelled_.store(true); }
    // Returns a copy made under the lock, so the caller can look at it while reports go on.
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    std::atomic<bool> cancelled_{false};
};

// What the fake service answers for one chunk.
enum class Reply { Words, Failure, TextOnly, SegmentsOnly, Silent };

// The body of a successful answer. `Failure` has none, since `answer` builds the refusal itself,
// and gives an empty string here.
std::string answer_body(Reply reply) {
    switch (reply) {
        case Reply::Words:
            // The times count from the start of the chunk, as the service knows nothing of the
            // whole recording.
            return R"({"text":" Hi.","segments":[{"start":1.5,"end":2.0,"text":" Hi."}],)"
                   R"("words":[{"word":"Hi.","start":1.5,"end":2.0}]})";
        case Reply::TextOnly:
            return R"({"text":" Hi."})";
        case Reply::SegmentsOnly:
            // There is a segment but no word, so this is not silence: the stage counts such a
            // chunk as missing. `Silent` below has blank text and no segments.
            return R"({"text":"","segments":[{"start":0.0,"end":1.0,"text":" "}],"words":[]})";
        case Reply::Silent:
            return R"({"text":"  ","segments":[],"words":[]})";
        case Reply::Failure:
            break;
    }
    return {};
}

// The chunk files are named "chunk_<index>.m4a"; the service reads the index back from the
// file part's name.
std::size_t chunk_index_of(const RecordedRequest& request) {
    const std::string& name = request.part("file")->filename;
    // Six is the length of "chunk_". For "chunk_12.m4a" the dot is at 8, so two characters are
    // taken and the result is 12.
    return std::stoul(name.substr(6, name.find('.') - 6));
}

class ChunkStage : public api_keys::KeyStoreFixture {
  protected:
    // `origins_` is declared after `fakes_`, so the servers exist before the service addresses are
    // pointed at them and outlive that redirection.
    ChunkStage() : origins_(fakes_) {}

    ExtractedChunkList chunks(std::size_t n) const {
        ExtractedChunkList list;
        for (std::size_t i = 0; i < n; ++i) {
            const fs::path path = folder_.path() / ("chunk_" + std::to_string(i) + ".m4a");
            testing::write_file(path, "audio " + std::to_string(i));
            list.push_back({i, path, tc::ChunkWindow{i, i * 300.0, (i + 1) * 300.0}});
        }
        return list;
    }

    // Stores the key encrypted, the form in which the stage accepts it; the test of keys also
    // stores one in plain text to see it refused.
    void store_key(const std::string& provider, const std::string& key) {
        put("api_keys." + provider + ".key", encrypted(key));
    }

    // Each chunk answered by its entry; a failure names its chunk in the error code.
    void answer(testing::FakeWhisper& whisper, std::vector<Reply> replies) {
        whisper.set_answer([replies](const RecordedRequest& r) {
            const std::size_t i = chunk_index_of(r);
            if (replies.at(i) != Reply::Failure)
                return FakeReply::json(200, answer_body(replies.at(i)));
            // The error code carries the chunk's number, so a test can tell from the final message
            // which chunk's failure was chosen.
            FakeReply refused =
                testing::FakeWhisper::invalid_request("no", "chunk_" + std::to_string(i));
            // The lowest chunk fails last, so the error text cannot come from finishing order.
            if (i == 0)
                refused.delay = 150ms;
            return refused;
        });
    }

    Result<std::vector<ChunkPipelineData>> run(const ExtractedChunkList& list,
                                               std::string_view model,
                                               const ChunkAudioUris& uris = {}) {
        // Uses the fixture's reporter, whose cancel cannot be undone. A test that cancels more
        // than once needs its own.
        return transcribe_chunks_per_chunk(list, uris, model, reporter_);
    }

    testing::FakeProviders fakes_;
    testing::ScopedServiceOrigins origins_;
    testing::TempFolder folder_;
    StickyReporter reporter_;
};

constexpr std::string_view kGroqMissing =
    "Groq API key not configured. Please set it in Settings first.";
constexpr std::string_view kOpenAiMissing =
    "OpenAI API key not configured. Please set it in Settings first.";

TEST_F(ChunkStage, ProviderAndKeyComeFromTheSpeechModel) {
    enum class Key { Encrypted, Plaintext, Blank, None };
    struct Case {
        std::string model;
        std::string provider;  // whose key is stored
        Key key;
        std::string served_by;  // "groq", "openai", or "" for no request
        std::string model_sent;
        std::string error;
        std::string warning;
    };
    // An "openai:" prefix in any case selects that service; "gemini:x" goes to Groq with the model
    // x, and a bare "whisper-1" to Groq with its turbo model. Only the selected service's key
    // counts, so a stored Groq key does not help an OpenAI model. A plaintext key is refused with
    // a warning, while a blank or absent one gives the same error without it.
    const std::vector<Case> cases = {
        {"gemini:x", "groq", Key::Encrypted, "groq", "x", "", ""},
        {"OpenAI:whisper-1", "openai", Key::Encrypted, "openai", "whisper-1", "", ""},
        {"whisper-1", "groq", Key::Encrypted, "groq", "whisper-large-v3-turbo", "", ""},
        {"openai:whisper-1", "groq", Key::Encrypted, "", "", std::string(kOpenAiMissing), ""},
        {"groq:whisper-large-v3", "groq", Key::Plaintext, "", "", std::string(kGroqMissing),
         "[API:Get] Refusing to use plaintext API key for groq"},
        {"groq:whisper-large-v3", "groq", Key::Blank, "", "", std::string(kGroqMissing), ""},
        {"openai:whisper-1", "openai", Key::None, "", "", std::string(kOpenAiMissing), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " / " + c.provider);
        fakes_.groq.clear_requests();
        fakes_.openai.clear_requests();
        // Removes the key of the case before, which would otherwise let a case that expects a
        // missing key succeed.
        ASSERT_TRUE(pool().execute("DELETE FROM preferences").has_value());
        const std::string secret = "sk-" + c.provider + "-1";
        const std::string pref = "api_keys." + c.provider + ".key";
        if (c.key == Key::Encrypted)
            store_key(c.provider, secret);
        if (c.key == Key::Plaintext)
            put(pref, secret);
        if (c.key == Key::Blank)
            put(pref, "   ");
        testing::LogCapture logs;

        const auto result = run(chunks(2), c.model);

        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->size(), 2u);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
        }
        if (c.warning.empty()) {
            EXPECT_FALSE(logs.any_line_contains("[API:Get]"));
        } else {
            EXPECT_TRUE(logs.has_message(c.warning));
        }
        const auto groq = fakes_.groq.requests();
        const auto openai = fakes_.openai.requests();
        // Either both chunks were sent to the service or nothing was: a missing key is noticed
        // before the first request.
        EXPECT_EQ(groq.size(), c.served_by == "groq" ? 2u : 0u);
        EXPECT_EQ(openai.size(), c.served_by == "openai" ? 2u : 0u);
        for (const auto* sent : {&groq, &openai}) {
            for (const RecordedRequest& r : *sent) {
                EXPECT_EQ(r.header("authorization"), "Bearer " + secret);
                EXPECT_EQ(r.header("user-agent"), "Mozilla/5.0 Tarnwick/1.0");
                ASSERT_NE(r.part("model"), nullptr);
                EXPECT_EQ(r.part("model")->content, c.model_sent);
                // No language or prompt was asked for, so the fields must be left out of the form
                // altogether, not sent empty.
                EXPECT_EQ(r.part("language"), nullptr);
                EXPECT_EQ(r.part("prompt"), nullptr);
            }
        }
    }
}

TEST_F(ChunkStage, ChunksWithoutWordsDecideTheOutcome) {
    using R = Reply;
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::string error;  // empty: the run goes on
    };
    // The common start of the refusal's text; each case adds the chunk's number and the service.
    const std::string refused = "API error (400 Bad Request): http_status=400 error_code=chunk_";
    const std::string kGroq = " provider=groq";
    // Silence counts as done only when some other chunk has words. With no words at all the run
    // fails as a whole, with the lowest failed chunk's error, or "Unknown error" if none failed.
    // With words but some chunks missing, the message counts those chunks, lists their windows
    // (chunk 1 is 05:00 to 10:00) and gives the reason of the lowest one, even when a higher one
    // was refused outright.
    const std::vector<Case> cases = {
        {"silent chunks are done", {R::Words, R::Silent, R::Words, R::Silent, R::Silent}, ""},
        {"all silent", {R::Silent, R::Silent, R::Silent}, "Transcription failed: Unknown error"},
        {"all failed: the lowest chunk's error",
         {R::Failure, R::Failure, R::Failure},
         "Transcription failed: " + refused + "0" + kGroq},
        {"silent and failed, no words",
         {R::Silent, R::Failure},
         "Transcription failed: " + refused + "1" + kGroq},
        {"one failed chunk of one", {R::Failure}, "Transcription failed: " + refused + "0" + kGroq},
        // (No part is asked after the refused one, so the refusal comes last.)
        {"text or segments without words are missing",
         {R::Words, R::TextOnly, R::SegmentsOnly, R::Failure},
         "3 of 4 parts failed (05:00\u201310:00, 10:00\u201315:00, 15:00\u201320:00): the "
         "answer had no word timings"},
        {"a silent chunk counts as succeeded",
         {R::Failure, R::Silent, R::Words},
         "1 of 3 parts failed (00:00\u201305:00): " + refused + "0" + kGroq},
    };
    store_key("groq", "gsk-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(fakes_.groq.whisper(), c.replies);
        const auto result = run(chunks(c.replies.size()), "groq:whisper-large-v3");
        if (!c.error.empty()) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error().message;
        ASSERT_EQ(result->size(), c.replies.size());
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            EXPECT_EQ((*result)[i].chunk_index, i);
            // A silent chunk keeps its place with empty lists, so the result has one entry for
            // each chunk and the index matches the position.
            EXPECT_EQ((*result)[i].words.empty(), c.replies[i] == R::Silent);
            EXPECT_EQ((*result)[i].segments.empty(), c.replies[i] == R::Silent);
        }
    }
}

// A transcription with no words says so before the first failed chunk's words, and keeps that
// chunk's kind and service, so its record is worded from what failed.
TEST_F(ChunkStage, ANoWordsFailureKeepsTheFirstFailedChunksKindAndService) {
    using R = Reply;
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        std::string provider;
        int status;
    };
    // With only silence there is no failed chunk to take a service from, so the provider stays
    // empty and the status 0.
    const std::vector<Case> cases = {
        {"a refused chunk", {R::Silent, R::Failure}, "groq", 400},
        {"nothing but silence", {R::Silent, R::Silent}, "", 0},
    };
    store_key("groq", "gsk-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(fakes_.groq.whisper(), c.replies);
        const auto result = run(chunks(c.replies.size()), "groq:whisper-large-v3");
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with("Transcription failed: "));
        EXPECT_EQ(result.error().kind, ErrorKind::other);
        EXPECT_EQ(result.error().service.provider, c.provider);
        EXPECT_EQ(result.error().service.http_status, c.status);
    }
}

TEST_F(ChunkStage, ARetryAsksOnlyForTheChunksThatWereMissing) {
    using R = Reply;
    store_key("groq", "gsk-1");
    const fs::path media = folder_.path() / "talk.wav";
    testing::write_file(media, "media");
    // The store is set up for this media file and this model. Passing the same one to both runs is
    // what lets the second find the answers of the first.
    const tc::KeptChunks kept =
        pipeline_kept_chunks(folder_.path() / "kept", media, "groq:whisper-large-v3");

    // A text without words is as missing as a refusal, so it is not kept either. (The refusal
    // comes last: no part is asked after it.)
    answer(fakes_.groq.whisper(), {R::Words, R::TextOnly, R::Silent, R::Failure});
    const auto first =
        transcribe_chunks_per_chunk(chunks(4), {}, "groq:whisper-large-v3", reporter_, &kept);
    ASSERT_FALSE(first.has_value());

    // Forgets the first run's requests, so that only those of the retry are counted below.
    fakes_.groq.clear_requests();
    // Chunk 2 would now be answered with words. That its words stay empty at the end shows that
    // the kept silence was used and the chunk not asked for again.
    answer(fakes_.groq.whisper(), {R::Words, R::Words, R::Words, R::Words});
    const auto retried =
        transcribe_chunks_per_chunk(chunks(4), {}, "groq:whisper-large-v3", reporter_, &kept);
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    std::vector<std::size_t> asked;
    for (const RecordedRequest& r : fakes_.groq.requests())
        asked.push_back(chunk_index_of(r));
    // Requests run side by side and may arrive in any order.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::size_t>{1, 3}));
    ASSERT_EQ(retried->size(), 4u);
    // The times of a kept chunk are right as well: chunk 0 starts at 0, so they equal the ones in
    // the answer.
    EXPECT_EQ((*retried)[0].words,
              (std::vector<services::whisper::WhisperWord>{{1.5, 2.0, "Hi."}}));
    EXPECT_TRUE((*retried)[2].words.empty());
}

TEST_F(ChunkStage, TimesMoveToTheMediaTimelineAndUrisFollowTheirChunk) {
    store_key("openai", "sk-1");
    answer(fakes_.openai.whisper(), {Reply::Words, Reply::Words, Reply::Words});
    // The addresses are keyed by chunk index and not by position. Chunk 1 has none and must get no
    // value, and index 7 belongs to no chunk and must be ignored.
    const ChunkAudioUris uris = {{2, "files/two"}, {0, "files/zero"}, {7, "files/other"}};

    const auto result = run(chunks(3), "openai:whisper-1", uris);

    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->size(), 3u);
    const std::optional<std::string> expected_uri[] = {"files/zero", std::nullopt, "files/two"};
    for (std::size_t i = 0; i < 3; ++i) {
        const ChunkPipelineData& chunk = (*result)[i];
        // Every answer says 1.5 to 2.0, so each chunk's start has to be added: the word of chunk 2
        // ends up at 601.5 to 602.0.
        const double start = static_cast<double>(i) * 300.0;
        EXPECT_EQ(chunk.chunk_index, i);
        EXPECT_EQ(chunk.window, (tc::ChunkWindow{i, start, start + 300.0}));
        EXPECT_EQ(chunk.audio_uri, expected_uri[i]);
        EXPECT_EQ(
            chunk.segments,
            (std::vector<services::whisper::WhisperSegment>{{start + 1.5, start + 2.0, " Hi."}}));
        EXPECT_EQ(chunk.words,
                  (std::vector<services::whisper::WhisperWord>{{start + 1.5, start + 2.0, "Hi."}}));
    }
}

TEST_F(ChunkStage, AtMostThreeRequestsInFlight) {
    store_key("groq", "gsk-1");
    fakes_.groq.whisper().set_delay(80ms);
    // The first two are answered only once both are asked (the delay lets a fourth show).
    fakes_.groq.whisper().gather(2);

    const auto result = run(chunks(9), "groq:whisper-large-v3");

    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->size(), 9u);
    EXPECT_EQ(fakes_.groq.request_count(), 9u);
    // The upper bound is the rule under test. The lower one guards the test itself, which would
    // also pass if the requests were sent one after another.
    EXPECT_LE(fakes_.groq.whisper().max_in_flight(), 3u);
    EXPECT_GE(fakes_.groq.whisper().max_in_flight(), 2u);
    ASSERT_FALSE(reporter_.messages().empty());
    // The last message must count all nine chunks, in whatever order they finished.
    EXPECT_EQ(reporter_.messages().back(), "Transcribing (9/9)");
}

TEST_F(ChunkStage, CancelReachesRequestsUnderWayAndTheirRetries) {
    struct Case {
        std::string name;
        FakeReply reply;
        // How soon after the cancel the run is over: before what it would sit out otherwise,
        // the product's own timers, which no time scale touches. A held request ends at the
        // latest by its two-minute limit; a 500 is retried after a back-off of seconds (2 s
        // less a fifth at the least).
        std::chrono::milliseconds ended_within;
    };
    // The first reply never comes, so the cancel must break off an open request. The second is a
    // server error, so the cancel must cut short the wait before the next try.
    const std::vector<Case> cases = {
        {"held request", FakeReply{.never_answer = true}, 60s},
        {"waiting to retry", testing::FakeWhisper::server_error(), 1500ms},
    };
    store_key("groq", "gsk-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes_.groq.clear_requests();
        // The fake gives the cancel as the third of the chunks' requests arrives, before it
        // answers it, and counts what comes after: however late a loaded machine runs the
        // test's own thread, no retry can slip in between. (Shared: the fake keeps its answer
        // after the case.)
        struct Seen {
            // A reporter for each case, since its cancel is sticky and would stop the next case
            // before it began.
            StickyReporter reporter;
            std::mutex mu;
            std::vector<std::string> chunks;
            std::size_t after_cancel = 0;
            std::chrono::steady_clock::time_point cancelled_at;
        };
        const auto seen = std::make_shared<Seen>();
        fakes_.groq.whisper().set_answer([seen, reply = c.reply](const RecordedRequest& r) {
            std::lock_guard lock(seen->mu);
            // Asked before anything is recorded, so a request that arrives after the cancel is
            // counted and does not enter the list of chunks.
            if (seen->reporter.is_cancelled()) {
                ++seen->after_cancel;
                return reply;
            }
            const RecordedPart* file = r.part("file");
            const std::string chunk = file != nullptr ? file->filename : "";
            // Counts different chunks and not requests: a retry of the first chunk must not pass
            // for the third. Three different names mean that all three places for parallel
            // requests have been used.
            if (std::find(seen->chunks.begin(), seen->chunks.end(), chunk) == seen->chunks.end())
                seen->chunks.push_back(chunk);
            if (seen->chunks.size() == 3) {
                // Taken before the cancel is given, so the measured time cannot come out too
                // short.
                seen->cancelled_at = std::chrono::steady_clock::now();
                seen->reporter.cancel();
            }
            return reply;
        });

        // Runs on a thread of its own so that the wait below can have a limit; called directly, a
        // cancel that did not work would hold up the test.
        auto running = std::async(std::launch::async, [&] {
            return transcribe_chunks_per_chunk(chunks(9), {}, "groq:whisper-large-v3",
                                               seen->reporter);
        });
        ASSERT_EQ(running.wait_for(testing::must_happen_limit()), std::future_status::ready);
        const auto result = running.get();
        const auto ended = std::chrono::steady_clock::now();

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Cancelled");
        {
            std::lock_guard lock(seen->mu);
            EXPECT_LT(ended - seen->cancelled_at, c.ended_within);
        }
        // Nothing is sent after the cancel, not even once the run is over.
        std::this_thread::sleep_for(testing::scaled(200ms));
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->after_cancel, 0u);
        // Of the nine chunks only the three under way were ever sent; no waiting one took a freed
        // place.
        EXPECT_EQ(seen->chunks.size(), 3u);
    }
}

TEST_F(ChunkStage, CancelBeforeTheFirstLaunchSendsNothing) {
    store_key("groq", "gsk-1");
    // The key is valid, so the cancel is the only thing that can stop the run here.
    reporter_.cancel();
    const auto result = run(chunks(2), "groq:whisper-large-v3");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Cancelled");
    EXPECT_EQ(fakes_.groq.request_count(), 0u);
}

TEST(ChunkResults, AChunkWhoseTaskDiedIsMissing) {
    ExtractedChunkList list;
    for (std::size_t i = 0; i < 4; ++i)
        list.push_back({i, "chunk.m4a", tc::ChunkWindow{i, i * 300.0, (i + 1) * 300.0}});
    // An answer with a single word, enough for a chunk to count as transcribed.
    const auto words = [](std::uint64_t i) {
        return tc::ChunkTranscriptionResult{
            i, services::whisper::WhisperVerboseJson{
                   .words = std::vector<services::whisper::WhisperWord>{{1.0, 2.0, "a"}}}};
    };
    // Chunk 1 is left out, as if its task had ended without handing anything back. Results carry
    // their index, so the gap is found by index and not by position: the message names 05:00 to
    // 10:00, the window of chunk 1.
    std::vector<tc::ChunkTranscriptionResult> results;
    results.push_back(words(0));
    results.push_back(words(2));
    results.push_back(words(3));

    const auto one_died = collect_chunk_results(list, std::move(results), {});
    ASSERT_FALSE(one_died.has_value());
    EXPECT_EQ(one_died.error().message,
              "1 of 4 parts failed (05:00\u201310:00): its task ended without a result");

    // With no result at all there is neither a word nor an error to quote, so this ends like a
    // recording of nothing but silence and does not list every window.
    const auto all_died = collect_chunk_results(list, {}, {});
    ASSERT_FALSE(all_died.has_value());
    EXPECT_EQ(all_died.error().message, "Transcription failed: Unknown error");
}

// What the recogniser says it heard stays with each chunk, for refinement to read it in.
TEST(ChunkResults, EachChunkKeepsTheLanguageItsAnswerNamed) {
    ExtractedChunkList list;
    for (std::size_t i = 0; i < 2; ++i)
        list.push_back({i, "chunk.m4a", tc::ChunkWindow{i, i * 300.0, (i + 1) * 300.0}});
    std::vector<tc::ChunkTranscriptionResult> results;
    // The first answer names a language and the second does not. The second chunk must stay
    // without one and not take over its neighbour's.
    results.push_back({0, services::whisper::WhisperVerboseJson{
                              .words = std::vector<services::whisper::WhisperWord>{{1, 2, "ja"}},
                              .language = "german"}});
    results.push_back(
        {1, services::whisper::WhisperVerboseJson{
                .words = std::vector<services::whisper::WhisperWord>{{1, 2, "nein"}}}});
    const auto chunks = collect_chunk_results(list, std::move(results), {});
    ASSERT_TRUE(chunks.has_value());
    ASSERT_EQ(chunks->size(), 2u);
    EXPECT_EQ((*chunks)[0].language, std::optional<std::string>("german"));
    EXPECT_EQ((*chunks)[1].language, std::nullopt);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
