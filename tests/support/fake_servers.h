#pragma once

// Loopback fakes of the outside services. Each service has its own server type on its own
// address (Gemini 127.0.0.1, OpenAI 127.0.0.2, Groq 127.0.0.3), on a port the system
// picks. Every request is recorded; answers come from canned replies queued per route,
// then from the route's handler, else a 404. Each server stops by itself after a few
// minutes without a request, and every wait inside it (delays, held requests) ends when it
// stops. Delays and holds are lengthened by the suites' time scale (time_scale.h), so that what
// a test holds stays held while a loaded machine catches up.
//
// Later fakes extend these: add routes in the constructor of a service type, or script
// a test's answers with `route` and `enqueue`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_gemini_refine.h"
#include "support/time_scale.h"
#include "utils/json_text.h"

namespace httplib {
class Server;
}

namespace tarnwick::testing {

struct ChaosMix;
class ChaosMonkey;
class FakeGeminiFiles;

struct RecordedPart {
    std::string name{};
    std::string filename{};
    std::string content_type{};
    std::string content{};
};

struct RecordedRequest {
    std::string method{};
    std::string path{};                                          // without the query
    std::string target{};                                        // as sent, query included
    std::vector<std::pair<std::string, std::string>> headers{};  // names lower-cased
    std::vector<std::pair<std::string, std::string>> params{};   // query (and form) parameters
    std::string body{};                                          // empty for multipart forms
    std::vector<RecordedPart> parts{};  // multipart/form-data fields, in the order sent
    std::chrono::steady_clock::time_point received_at{};  // when the fake read the request

    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
    const RecordedPart* part(std::string_view name) const;
};

struct FakeReply {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // When not empty the body goes out chunked, one piece at a time, `gap` apart.
    std::vector<std::string> pieces{};
    std::chrono::milliseconds gap{0};
    // Wait before answering.
    std::chrono::milliseconds delay{0};
    // Hold the request without answering until the server stops (when the test ends, or
    // after kMaxIdle without a request).
    bool never_answer = false;
    // Announce the whole body but send only this many bytes, then drop the connection.
    // With `pieces`: drop the connection after them, without the closing chunk.
    std::optional<std::size_t> drop_after{};
    // With `pieces`: called on the server's thread before each piece after the first, with
    // its index, so a test can hold the stream at a known point (its wait must be bounded).
    std::function<void(std::size_t)> before_piece{};
    // With `pieces`: start over after the last, for as long as the client reads.
    bool repeat_pieces = false;
    // A `body` announced whole and sent at about this many bytes a second, a tenth of that
    // every tenth of a second (a slow link).
    std::optional<std::size_t> bytes_per_second{};
    // A `body` whose sending stops for `stall` once this many bytes of it are out (a link
    // that hangs mid-body).
    std::optional<std::size_t> stall_after{};
    std::chrono::milliseconds stall{0};

    static FakeReply json(int status, std::string body);
    static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
    // A server-sent-event stream; each piece goes out as it is, `gap` apart.
    static FakeReply event_stream(std::vector<std::string> pieces,
                                  std::chrono::milliseconds gap = {});
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeServer {
  public:
    // How long a server lives without a request (times the time scale); held requests are
    // released at the latest then.
    static constexpr std::chrono::seconds kMaxIdle{180};

    explicit FakeServer(std::string host);
    virtual ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    // "http://<host>:<port>"
    std::string origin() const;

    // Answers `method path`; a path ending in "*" matches every path with that prefix.
    // The route added last wins.
    void route(std::string method, std::string path, FakeHandler handler);
    // Queues one reply for `method path`, used before the route's handler; queued replies
    // go out in order.
    void enqueue(std::string method, std::string path, FakeReply reply);
    // Queues `times` copies of a reply used only for requests whose body (or, for a multipart
    // upload, a part's file name or content) contains `body_contains`; these go before the
    // replies queued with `enqueue`.
    void enqueue_matching(std::string method, std::string path, std::string body_contains,
                          FakeReply reply, std::size_t times = 1);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    std::size_t request_count() const;
    void clear_requests();
    // Waits (bounded, `limit` times the time scale) until at least `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = kMustHappenWithin);

    // From now on every request to `method path` (a path ending in "*" as for `route`) is held
    // after it is recorded, its answer unsent, until release() or the server stops: a test
    // that must act while the product waits in such a request is never raced by an answer.
    void hold(std::string method, std::string path);
    // Lets every request held so far go on to its answer, and holds none from now on.
    void release();

    // Stops listening and releases held requests. Also done by the destructor.
    void stop();

    // Seeded failures in place of some answers (see fake_chaos.h), from now on; replaces an
    // earlier mix. Queued replies and handlers still make the answer that a draw may spoil.
    void enable_chaos(std::uint64_t seed, const ChaosMix& mix);
    void disable_chaos();
    // The answers each kind of draw made so far, by kind name; empty without chaos.
    std::map<std::string, std::size_t> chaos_counts() const;

  protected:
    // Stops, then waits until the listener (and every request it was answering) has ended.
    // A derived server whose answer() reads its own members calls it from its destructor.
    void stop_and_join();

    // The reply to a recorded request: the first queued one, else the route's handler's,
    // else unrouted(). Called on the server's threads, several at once.
    virtual FakeReply answer(const RecordedRequest& request);
    // What the service answers a request no route serves: by default a plain-text 404; a
    // service fake answers in its own words.
    virtual FakeReply unrouted(const RecordedRequest& request) const;
    // Sleeps up to `d`, cut short when the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds d);
    // Waits while a hold covers `request`; false when the server stopped.
    bool wait_while_held(const RecordedRequest& request);

  private:
    struct Route {
        std::string method;
        std::string path;
        FakeHandler handler;
    };
    struct Queued {
        std::string method;
        std::string path;
        std::deque<FakeReply> replies;
        std::string body_contains{};  // empty: every request of the route
    };

    static bool matches(std::string_view pattern, std::string_view path);
    std::shared_ptr<ChaosMonkey> chaos_monkey() const;

    std::string host_;
    int port_ = -1;
    std::unique_ptr<httplib::Server> server_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::vector<Queued> queued_;
    std::vector<std::pair<std::string, std::string>> holds_;  // method, path
    std::uint64_t releases_ = 0;
    std::vector<RecordedRequest> requests_;
    std::chrono::steady_clock::time_point last_request_at_{};
    std::shared_ptr<ChaosMonkey> chaos_;

    std::thread listener_;
    std::thread watchdog_;
};

// Requests a fake holds, counted as in flight, until a set number of them are there together
// (fake_servers.cpp gathers them): a test of how many requests run at once then sees them
// together, however late a loaded machine starts one of them. Guarded by its fake's lock.
struct Gathering {
    std::size_t wanted = 0;   // still to gather; 0: none held
    std::size_t arrived = 0;  // held so far
    std::uint64_t round = 0;  // counts the gatherings ended, so a waiter sees its own end
};

// Checks the key a provider fake receives. Empty: every key is accepted.
class AcceptedKey {
  public:
    void set(std::string key);
    bool accepts(const std::optional<std::string>& presented) const;

  private:
    mutable std::mutex mu_;
    std::optional<std::string> key_;
};

// Gemini on 127.0.0.1. Every route answers a key other than the accepted one with the
// service's 400 API_KEY_INVALID answer.
//   GET    /v1beta/models                               a model list
//   POST   /v1beta/models/{model}:streamGenerateContent the scripted answer as server-sent
//          events, one event per piece, each event split over two writes, the last event
//          with the finish reason and usage (the route wants "?alt=sse")
//   POST   /v1beta/models/{model}:generateContent       the same answer as one JSON reply
//          (with a refining answer set, both generation routes answer the words the request
//          asks about instead, or 400 when it carries no word arrays)
//          (set_generation_delay holds the replies of both generation routes, and
//          set_cached_content_token_count adds to the usage of their own answers; the parts of
//          a Gemini 3 model's own answers carry a "thoughtSignature", as the service's do)
//   POST   /v1beta/models/{model}:countTokens           {"totalTokens": n}
//   POST   /v1beta/cachedContents                       a new cache "cachedContents/cache-<n>"
//   DELETE /v1beta/cachedContents/{id}                  removes a live cache, else 404
//   POST   /upload/v1beta/files, GET and DELETE /v1beta/files/{id}
//          the Files API in its documented resumable form (fake_gemini_files.h); a generation
//          request whose "fileData" names a file it does not hold, or one not yet "ACTIVE", is
//          refused as the service refuses it
class FakeGemini : public FakeServer {
  public:
    FakeGemini();
    ~FakeGemini() override;
    void accept_only_key(std::string key) { key_.set(std::move(key)); }

    // The answer of the generation routes; default {"Hello", " world"} and "STOP".
    // Also turns a refining answer off.
    void set_generation(std::vector<std::string> pieces, std::string finish_reason = "STOP");
    // The generation routes answer refinement requests with cues of the words they carry (see
    // fake_gemini_refine.h); the words of a request over a live context cache include the
    // cache's. Queued replies still go first.
    void set_refining_answer(RefiningAnswer options);
    // Back to the scripted answer of set_generation.
    void clear_refining_answer();
    // The countTokens answer; by default a quarter of the request body's length.
    void set_token_count(std::optional<long long> tokens);
    // "cachedContentTokenCount" in the usage data of the generation routes' own answers;
    // none by default.
    void set_cached_content_token_count(std::optional<long long> tokens);
    // Every reply to a generation request, queued ones included, is held this long (capped at
    // a minute, cut short when the server stops) while it counts as in flight; 0 by default.
    void set_generation_delay(std::chrono::milliseconds delay);
    // Most generation requests that were being answered at the same time.
    std::size_t max_generations_in_flight() const;
    // Holds the next generation requests, as in flight, until `n` are there together (at most
    // a must-happen wait, cut short when the fake goes); later ones only get the delay.
    void gather_generations(std::size_t n);
    // Forgets the most so far (requests under way still count).
    void reset_generations_in_flight();
    // Every upload of bytes (the finalize step) is held this long (capped at a minute, cut
    // short when the server stops) before it is answered, while it counts as in flight; 0 by
    // default.
    void set_upload_delay(std::chrono::milliseconds delay);
    // Most uploads that were being answered at the same time.
    std::size_t max_uploads_in_flight() const;
    // As gather_generations, for the uploads of bytes.
    void gather_uploads(std::size_t n);
    // The stored files and their scripted states.
    FakeGeminiFiles& files() { return *files_; }
    // The requests of each step of the Files API, in the order they came.
    std::vector<RecordedRequest> upload_starts() const;
    std::vector<RecordedRequest> upload_finalizes() const;
    std::vector<RecordedRequest> file_gets() const;
    std::vector<RecordedRequest> file_deletes() const;
    // Names of the caches created and not yet deleted, in creation order.
    std::vector<std::string> live_caches() const;
    // Audio refinement requests (a "fileData" part and an "INPUT TRANSCRIPTION" block) are
    // answered with `answer` of the cues the prompt carries (a JSON array of start, end,
    // text), over `events` events; unset, they get the scripted answer, and so does a request
    // about the audio without a transcription. Queued replies first.
    using AudioAnswer = std::function<std::string(const utils::Json& cues)>;
    void set_audio_refining_answer(AudioAnswer answer, std::string finish_reason = "STOP",
                                   std::size_t events = 3);
    // The cues echoed, each with "speaker": "Speaker 1", pretty-printed.
    static std::string echo_cues(const utils::Json& cues);

    // One event line: "data: " + a candidate with `text` (and the finish reason, and usage
    // when given) + "\r\n\r\n".
    // `cached_tokens` goes into the usage as "cachedContentTokenCount".
    static std::string sse_event(std::string_view text,
                                 std::optional<std::string_view> finish_reason = std::nullopt,
                                 bool with_usage = false,
                                 std::optional<long long> cached_tokens = std::nullopt);
    // An error answer as the service documents it: a 429 RESOURCE_EXHAUSTED is the free
    // tier's per-minute quota with a RetryInfo of "1s" (quota_error_body); any other is
    // {"error":{"code":code,"message":message,"status":status}}, for a case that chooses its own
    // message (one the product must not repeat, say). The refusals below are the service's own.
    static std::string error_body(int code, std::string_view status, std::string_view message);
    // Only code, message and status, for a case about an answer without details.
    static std::string bare_error_body(int code, std::string_view status, std::string_view message);
    static constexpr std::string_view kPerMinuteQuota =
        "GenerateRequestsPerMinutePerProjectPerModel-FreeTier";
    static constexpr std::string_view kPerDayQuota =
        "GenerateRequestsPerDayPerProjectPerModel-FreeTier";
    // The 429 RESOURCE_EXHAUSTED of a quota: QuotaFailure with `quota_id` (of `model`), Help,
    // and RetryInfo with `retry_delay` when given.
    static std::string quota_error_body(std::string_view message, std::string_view quota_id,
                                        std::optional<std::string_view> retry_delay,
                                        std::string_view model = "gemini-2.5-flash-lite");

    // The service's refusals, status and body as it sends them.
    // A wrong or revoked key: 400 INVALID_ARGUMENT "API key not valid. Please pass a valid API
    // key." with ErrorInfo API_KEY_INVALID. Every route answers it to a key other than the
    // accepted one.
    static FakeReply refused_key();
    // An expired key: 400 INVALID_ARGUMENT with ErrorInfo API_KEY_EXPIRED.
    static FakeReply expired_key();
    // A key without access to the API: 403 PERMISSION_DENIED.
    static FakeReply permission_denied();
    // A model the service does not know or no longer serves: 404 NOT_FOUND "models/<model> is
    // not found for API version v1beta, or is not supported for <method>."
    static FakeReply gone_model(std::string_view model,
                                std::string_view method = "generateContent");
    // Anything else it does not hold (a file, a cache, an upload): 404 NOT_FOUND "Requested
    // entity was not found."
    static FakeReply not_found();
    // 503 UNAVAILABLE "The model is overloaded. Please try again later.", with a RetryInfo
    // asking for `retry_delay` when given.
    static FakeReply overloaded(std::optional<std::string_view> retry_delay = std::nullopt);
    // A user's region the service does not serve: 400 "User location is not supported for the
    // API use.", as INVALID_ARGUMENT with details that name no reason (a Help link).
    static FakeReply location_unsupported();

  protected:
    FakeReply answer(const RecordedRequest& request) override;
    // not_found().
    FakeReply unrouted(const RecordedRequest& request) const override;

  private:
    AcceptedKey key_;
    mutable std::mutex script_mu_;
    std::vector<std::string> pieces_{"Hello", " world"};
    std::string finish_reason_ = "STOP";
    std::optional<long long> token_count_{};
    std::optional<long long> cached_token_count_{};
    std::chrono::milliseconds generation_delay_{0};
    std::size_t generation_in_flight_ = 0;
    std::size_t generation_max_in_flight_ = 0;
    Gathering generation_gathering_{};
    std::chrono::milliseconds upload_delay_{0};
    std::size_t upload_in_flight_ = 0;
    std::size_t upload_max_in_flight_ = 0;
    Gathering upload_gathering_{};
    std::condition_variable gathered_;  // with script_mu_
    bool gathering_stopped_ = false;
    std::optional<RefiningAnswer> refining_{};
    std::vector<std::string> caches_{};
    // The texts each live cache was created with.
    std::map<std::string, std::vector<std::string>> cache_texts_{};
    std::unique_ptr<FakeGeminiFiles> files_;
    AudioAnswer audio_answer_{};
    std::string audio_finish_reason_ = "STOP";
    std::size_t audio_events_ = 3;
    std::size_t next_id_ = 1;
};

// The Whisper-style transcription route that the OpenAI and Groq fakes both serve. A request
// with the accepted key and a "file" part gets the scripted answer (by default
// default_answer(), a two-word verbose JSON); a wrong key gets the service's 401; a form
// without a file gets the 400 "file is required". Each answer is held for the set delay while it
// counts as in flight, so a test can see how many requests ran at once.
class FakeWhisper {
  public:
    using Answer = std::function<FakeReply(const RecordedRequest&)>;

    void set_answer(Answer answer);
    void set_delay(std::chrono::milliseconds delay);
    // Most requests that were being answered at the same time.
    std::size_t max_in_flight() const;
    // Holds the next requests, as in flight, until `n` are there together (at most a
    // must-happen wait); later ones only get the delay.
    void gather(std::size_t n);

    static std::string default_answer();

    // The refusals as the services document and send them: the error body
    // {"error": {"message", "type", "param", "code"}} and the headers that go with it.
    // OpenAI's per-minute limit (429 rate_limit_exceeded) with retry-after seconds, when given.
    static FakeReply openai_rate_limited(std::optional<int> retry_after = std::nullopt);
    // OpenAI's exhausted credit or billing limit (429 insufficient_quota): waiting never helps.
    static FakeReply openai_insufficient_quota();
    // Groq's 429 for its requests-per-day limit ("requests") or its tokens-per-minute one
    // ("tokens"), with its x-ratelimit-* headers (the exhausted one's remaining count 0 and its
    // reset, as Groq writes durations: "7.66s", "2m59.56s", "2h59m56s") and retry-after
    // seconds: `retry_after` when given, else the reset rounded up to whole seconds, as the
    // service sends it.
    static FakeReply groq_rate_limited(std::string limit, std::string reset,
                                       std::optional<int> retry_after = std::nullopt);
    // A duration as Groq writes it in its reset headers: 3 -> "3s", 179 -> "2m59s",
    // 10796 -> "2h59m56s".
    static std::string groq_duration(std::chrono::seconds d);
    // `reply` without its retry-after header: a refusal that says when to come back only in
    // its x-ratelimit-* resets.
    static FakeReply without_retry_after(FakeReply reply);
    // A 503 "service unavailable" (retry-after seconds, when given).
    static FakeReply unavailable(std::optional<int> retry_after = std::nullopt);
    // The 401 invalid_api_key each service answers a key it does not know (what the OpenAI and
    // Groq fakes answer a key other than the accepted one).
    static FakeReply openai_invalid_key();
    static FakeReply groq_invalid_key();
    // A 400 invalid_request_error: the request or its audio refused for good, with the
    // service's error code when given (else null) and the parameter it names when given.
    static FakeReply invalid_request(std::string message,
                                     std::optional<std::string> code = std::nullopt,
                                     std::optional<std::string> param = std::nullopt);
    // A 500 server_error, without a code.
    static FakeReply server_error();
    // What both services answer a path they do not serve: 404 invalid_request_error
    // "Invalid URL (<METHOD> <path>)".
    static FakeReply invalid_url(const RecordedRequest& request);

    // For the owning fake's route.
    FakeReply serve(const RecordedRequest& request);

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    Answer answer_{};
    std::chrono::milliseconds delay_{0};
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
    Gathering gathering_{};
};

// OpenAI on 127.0.0.2: GET /v1/models, POST /v1/audio/transcriptions; a wrong bearer key gets
// 401 invalid_api_key.
class FakeOpenAi : public FakeServer {
  public:
    FakeOpenAi();
    void accept_only_key(std::string key) { key_.set(std::move(key)); }
    FakeWhisper& whisper() { return whisper_; }

  protected:
    // FakeWhisper::invalid_url().
    FakeReply unrouted(const RecordedRequest& request) const override;

  private:
    AcceptedKey key_;
    FakeWhisper whisper_;
};

// Groq on 127.0.0.3: GET /openai/v1/models, POST /openai/v1/audio/transcriptions; a wrong
// bearer key gets 401 invalid_api_key.
class FakeGroq : public FakeServer {
  public:
    FakeGroq();
    void accept_only_key(std::string key) { key_.set(std::move(key)); }
    FakeWhisper& whisper() { return whisper_; }

  protected:
    // FakeWhisper::invalid_url().
    FakeReply unrouted(const RecordedRequest& request) const override;

  private:
    AcceptedKey key_;
    FakeWhisper whisper_;
};

// The three provider fakes at once, with the settings that point the back end at them.
struct FakeProviders {
    FakeGemini gemini{};
    FakeOpenAi openai{};
    FakeGroq groq{};

    // TARNWICK_GEMINI_ORIGIN=..., TARNWICK_OPENAI_ORIGIN=..., TARNWICK_GROQ_ORIGIN=...
    std::vector<std::pair<std::string, std::string>> environment() const;
};

// Points the service origins of this process at the fakes for the object's life.
class ScopedServiceOrigins {
  public:
    explicit ScopedServiceOrigins(const FakeProviders& fakes);
    ~ScopedServiceOrigins();
    ScopedServiceOrigins(const ScopedServiceOrigins&) = delete;
    ScopedServiceOrigins& operator=(const ScopedServiceOrigins&) = delete;
};

}  // namespace tarnwick::testing
