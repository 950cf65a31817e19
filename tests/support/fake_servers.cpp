/*
 * Runs scripted HTTP servers on local ports that answer as the Gemini, OpenAI and Groq services
 * do, and records what clients sent them. A request passes through one path: it is recorded, given
 * a reply by the virtual answer(), possibly altered by the chaos object, held or delayed, and then
 * written whole, in pieces, slowly or cut short. Queued replies are used before routes, and the
 * service fakes install their default behaviour as routes in their constructors. Handler threads,
 * the watchdog and the test share state under a mutex, with condition variables to end waits when
 * the server stops. A derived fake has to stop and join the server in its own destructor, because
 * handlers use its members.
 */
#include "support/fake_servers.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "commands/ai_subtitles/translation/chunked_translation.h"
#include "platform/service_origins.h"
#include "services/gemini/model_chain.h"
#include "support/fake_chaos.h"
#include "support/fake_gemini_files.h"
#include "support/time_scale.h"
#include "utils/json_text.h"

namespace tarnwick::testing {

namespace {

// The lambda takes unsigned char because std::tolower has undefined behaviour for negative values,
// which a plain char may hold for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The longest any single reply may be held back (before the time scale).
constexpr std::chrono::seconds kMaxHold{60};

// `ordered_parts`: multipart fields in the order they were sent, when the body was read
// through a content reader (httplib's own map sorts them by name).
RecordedRequest record(const httplib::Request& req,
                       const std::vector<RecordedPart>* ordered_parts = nullptr) {
    // Copies everything it needs out of the httplib request, so the record stays valid after the
    // handler has returned and the connection is gone.
    RecordedRequest r;
    r.received_at = std::chrono::steady_clock::now();
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [name, value] : req.headers) {
        // httplib adds the peer's address as a header of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        // Names are stored in lower case; header() and header_count() lower only the name they are
        // asked for and rely on this.
        r.headers.emplace_back(lower(name), value);
    }
    for (const auto& [name, value] : req.params)
        r.params.emplace_back(name, value);
    r.body = req.body;
    // When the parts were gathered by the content reader, httplib's own file map is not consulted,
    // so no part is recorded twice. The body string stays empty for such a request, and text
    // searches must look in the parts.
    if (ordered_parts != nullptr) {
        r.parts = *ordered_parts;
        return r;
    }
    for (const auto& [name, file] : req.files) {
        r.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Lookup ignores case because both sides are lower case by now. If a header was sent more than
    // once, the first stored value is returned; header_count() tells whether there were more.
    const std::string want = lower(name);
    for (const auto& [n, v] : headers) {
        if (n == want)
            return v;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    const std::string want = lower(name);
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                  [&](const auto& h) { return h.first == want; }));
}

// Unlike header names, parameter names are compared exactly, case included. A parameter present
// with an empty value gives an empty string, while a missing one gives nullopt, so callers can
// test for mere presence, as the upload route does with upload_id.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    for (const auto& [n, v] : params) {
        if (n == name)
            return v;
    }
    return std::nullopt;
}

// The pointer refers into this request's own vector, so it is valid just as long as the
// RecordedRequest lives and its parts are not changed. Don't call it on a temporary and keep the
// result.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
    for (const RecordedPart& p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

FakeReply FakeReply::json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// Filling `pieces` is what selects the chunked branch in the server. With an empty list the reply
// is sent as an ordinary body instead, so a stream without content needs at least a comment piece.
FakeReply FakeReply::event_stream(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    FakeReply r;
    r.content_type = "text/event-stream";
    r.pieces = std::move(pieces);
    r.gap = gap;
    return r;
}

// ---------------------------------------------------------------------------------------

FakeServer::FakeServer(std::string host)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
    // One request per connection: nothing lingers in keep-alive when the server stops.
    server_->set_keep_alive_max_count(1);
    // A starved client may stall between the pieces of its request for a while.
    server_->set_read_timeout(scaled(std::chrono::seconds(2)));
    server_->set_write_timeout(scaled(std::chrono::seconds(2)));

    // Shared by all methods. The order matters: the request is recorded first, the reply is chosen
    // next, and only then do holds and delays apply, so a held request has already used up its
    // queued reply. Of the ways to send a body, pieces come before pacing or stalling, and those
    // come before a plain cut-off.
    auto serve = [this](const httplib::Request& req, httplib::Response& res,
                        const std::vector<RecordedPart>* ordered_parts) {
        RecordedRequest rec = record(req, ordered_parts);
        {
            std::lock_guard lock(mu_);
            // Recorded before it is answered, so wait_for_requests() can return while the client
            // is still waiting for its reply. The arrival time also moves the watchdog's deadline.
            requests_.push_back(rec);
            last_request_at_ = rec.received_at;
        }
        cv_.notify_all();
        FakeReply reply = answer(rec);
        if (auto chaos = chaos_monkey())
            reply = chaos->apply(rec, std::move(reply));

        if (reply.never_answer) {
            // Parks this handler thread without a time limit of its own; stop() or the watchdog
            // sets stopping_ and ends the wait. The 503 just completes the handler during
            // shutdown.
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_; });
            res.status = 503;
            return;
        }
        // A false result from here or from pause() means that the server is stopping, so the
        // scripted reply is given up for a 503 and the thread can be joined soon.
        if (!wait_while_held(rec)) {
            res.status = 503;
            return;
        }
        if (reply.delay.count() > 0 && !pause(reply.delay)) {
            res.status = 503;
            return;
        }
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers)
            res.set_header(name, value);

        if (!reply.pieces.empty()) {
            // httplib calls the provider after this handler has returned, and keeps it in a
            // copyable std::function. The position and the pieces therefore live in shared
            // pointers, which all copies of the lambda share; references to locals would dangle.
            auto next = std::make_shared<std::size_t>(0);
            auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.pieces));
            const auto gap = reply.gap;
            const bool drop = reply.drop_after.has_value();
            const bool repeat = reply.repeat_pieces;
            auto before_piece = std::move(reply.before_piece);
            res.set_chunked_content_provider(
                reply.content_type, [this, next, pieces, gap, drop, repeat, before_piece](
                                        size_t, httplib::DataSink& sink) {
                    // With repeat_pieces the index wraps before the end is ever reached, so the
                    // stream goes on until a write fails or a pause is cut short by the stop. The
                    // drop setting has no effect then.
                    if (repeat && *next == pieces->size())
                        *next = 0;
                    if (*next < pieces->size()) {
                        // The callback gets the index of the piece about to be written, from 1 on;
                        // the first piece goes out without a call. It runs on the server's thread
                        // with no lock held here, so it may call back into the server.
                        if (*next > 0 && before_piece)
                            before_piece(*next);
                        const std::string& piece = (*pieces)[(*next)++];
                        if (!sink.write(piece.data(), piece.size()))
                            return false;
                        // The gap lies between pieces, not after the last: three pieces have two
                        // gaps. Returning false from the provider aborts the response, which is
                        // how a stopping server gets out of a long stream.
                        if (*next < pieces->size() && gap.count() > 0 && !pause(gap))
                            return false;
                        return true;
                    }
                    // For a reply in pieces, just the presence of drop_after counts, not its
                    // number. All pieces are sent, and then the connection ends without the final
                    // chunk that sink.done() would write, so the client sees a broken stream
                    // rather than a finished one.
                    if (drop)
                        return false;
                    sink.done();
                    return true;
                });
            return;
        }
        if (reply.bytes_per_second || reply.stall_after) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            // Paced bodies go out in ten slices a second. For 1000 bytes per second that is 100
            // bytes, then a pause of 100 ms before scaling. The minimum of 1 keeps rates below 10
            // from giving an empty slice that would make no progress. Without a rate the slice is
            // the whole body and there is no pause.
            const std::size_t slice = reply.bytes_per_second
                                          ? std::max<std::size_t>(1, *reply.bytes_per_second / 10)
                                          : body->size();
            const auto pace = std::chrono::milliseconds(reply.bytes_per_second ? 100 : 0);
            const auto stall_after = reply.stall_after;
            const auto stall = reply.stall;
            // Remembers across provider calls that the stall has taken place. Without it each call
            // past the stall point would wait again.
            auto stalled = std::make_shared<bool>(false);
            res.set_content_provider(body->size(), reply.content_type,
                                     [this, body, slice, pace, stall_after, stall, stalled](
                                         size_t offset, size_t, httplib::DataSink& sink) {
                                         std::size_t n = std::min(slice, body->size() - offset);
                                         // Slices are trimmed so that one ends exactly at the
                                         // stall point. With a body of 100 bytes, stall_after 40
                                         // and no rate, the first call sends 40 bytes; the second
                                         // finds offset 40, waits once, and sends the remaining
                                         // 60.
                                         if (stall_after && !*stalled) {
                                             if (offset >= *stall_after) {
                                                 *stalled = true;
                                                 if (!pause(stall))
                                                     return false;
                                             } else {
                                                 n = std::min(n, *stall_after - offset);
                                             }
                                         }
                                         if (!sink.write(body->data() + offset, n))
                                             return false;
                                         return pace.count() == 0 || pause(pace);
                                     });
            return;
        }
        if (reply.drop_after) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            // The full body size is announced as the length, but the provider fails once `keep`
            // bytes are out, so the client can tell that the body was cut. A drop_after at or
            // beyond the body's size is clamped and the body arrives whole.
            const std::size_t keep = std::min(*reply.drop_after, body->size());
            res.set_content_provider(body->size(), reply.content_type,
                                     [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= keep)
                                             return false;
                                         return sink.write(body->data() + offset, keep - offset);
                                     });
            return;
        }
        res.set_content(reply.body, reply.content_type);
    };
    auto handle = [serve](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, nullptr);
    };
    // POST bodies are read here so that multipart fields keep the order they were sent in.
    auto handle_post = [serve](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& content) {
        // The request is const and its body has not been read yet when a content reader is used,
        // so the body and form fields are filled into a copy, which is what gets recorded.
        httplib::Request copy = req;
        if (req.is_multipart_form_data()) {
            std::vector<RecordedPart> parts;
            // A body the client gave up on half-way (a cancelled upload) was never sent: it is
            // not recorded, so a test never reads a request that lacks its parts.
            const bool whole = content(
                [&](const httplib::MultipartFormData& field) {
                    // httplib reports a part's header first and then its data in any number of
                    // blocks. The part is added here with empty content, and the second callback
                    // appends to the last one, which keeps the sending order.
                    parts.push_back(
                        RecordedPart{field.name, field.filename, field.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t size) {
                    if (!parts.empty())
                        parts.back().content.append(data, size);
                    return true;
                });
            // Returning here skips serve() entirely, so an aborted upload neither counts as a
            // request nor uses up a queued reply.
            if (!whole)
                return;
            serve(copy, res, &parts);
            return;
        }
        const bool whole = content([&](const char* data, size_t size) {
            copy.body.append(data, size);
            return true;
        });
        if (!whole)
            return;
        // With a content reader httplib leaves form bodies unparsed, so this adds the fields to
        // the parameters, where param() finds them beside those of the query string. The header
        // has to equal this value exactly.
        if (copy.get_header_value("Content-Type") == "application/x-www-form-urlencoded")
            httplib::detail::parse_query_text(copy.body, copy.params);
        serve(copy, res, nullptr);
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle_post);
    server_->Put(".*", handle);
    server_->Patch(".*", handle);
    server_->Delete(".*", handle);

    // Binding happens here and not in the listener thread, so the port is known, and origin()
    // usable, when the constructor returns. A failure throws before any thread has been started,
    // which leaves nothing to join.
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0)
        throw std::runtime_error("fake server cannot listen on " + host_);
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect on a running server, so wait until it runs (the socket
    // already accepts connections meanwhile).
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        // Gives up waiting after 5000 rounds of at least 1 ms, about five seconds, and goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The watchdog ends a server that a test no longer uses. It counts from the last request,
    // not from the start: a server that stopped while a slow case still ran would refuse the
    // case's next requests (curl's "Couldn't connect to server").
    last_request_at_ = std::chrono::steady_clock::now();
    watchdog_ = std::thread([this] {
        const std::chrono::milliseconds idle_limit = scaled(kMaxIdle);
        std::unique_lock lock(mu_);
        while (!stopping_) {
            // The deadline is worked out anew each round, because a new request does not satisfy
            // the wait's predicate. With a limit of 10 s and a request at second 4, the thread
            // wakes at 10, finds the deadline moved to 14 and sleeps on.
            const auto until = last_request_at_ + idle_limit;
            if (std::chrono::steady_clock::now() >= until)
                break;
            cv_.wait_until(lock, until, [this] { return stopping_; });
        }
        // Held requests go too.
        stopping_ = true;
        // The lock is released before the notification and server_->stop(), because parked
        // handlers need the mutex to see stopping_ and finish.
        lock.unlock();
        cv_.notify_all();
        server_->stop();
    });
}

FakeServer::~FakeServer() {
    stop_and_join();
}

// Can be called more than once: the joinable() checks skip threads already joined. FakeGemini's
// destructor relies on this, since the base destructor calls it again. It must not run on the
// watchdog or listener thread, which would then join itself.
void FakeServer::stop_and_join() {
    stop();
    if (watchdog_.joinable())
        watchdog_.join();
    if (listener_.joinable())
        listener_.join();
}

void FakeServer::stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock so that a handler between testing the predicate and going to sleep
        // can't miss the notification. This method does not wait for the threads; use
        // stop_and_join() when members are about to go.
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
}

std::string FakeServer::origin() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

bool FakeServer::matches(std::string_view pattern, std::string_view path) {
    if (pattern.ends_with("*"))
        return path.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == path;
}

void FakeServer::route(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mu_);
    // Added at the end, and answer() searches from the end, so the newest matching route wins. A
    // test can thus replace a default that a fake's constructor installed without removing it.
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::enqueue(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(mu_);
    for (Queued& q : queued_) {
        if (q.method == method && q.path == path && q.body_contains.empty()) {
            q.replies.push_back(std::move(reply));
            return;
        }
    }
    queued_.push_back(Queued{std::move(method), std::move(path), {}});
    queued_.back().replies.push_back(std::move(reply));
}

void FakeServer::enqueue_matching(std::string method, std::string path, std::string body_contains,
                                  FakeReply reply, std::size_t times) {
    std::lock_guard lock(mu_);
    // There is at most one queue for a method, path and text, as both enqueue methods look for one
    // before adding it. An empty text finds or makes the unrestricted queue that enqueue() uses.
    Queued* queue = nullptr;
    for (Queued& q : queued_) {
        if (q.method == method && q.path == path && q.body_contains == body_contains)
            queue = &q;
    }
    if (queue == nullptr) {
        queued_.push_back(Queued{std::move(method), std::move(path), {}, std::move(body_contains)});
        queue = &queued_.back();
    }
    // The reply is copied for each use. With times 0 nothing is added, and a queue left empty is
    // skipped by answer().
    for (std::size_t i = 0; i < times; ++i)
        queue->replies.push_back(reply);
}

namespace {

// The body, or for a multipart upload one of its parts (by file name or content).
bool body_contains(const RecordedRequest& request, std::string_view text) {
    // A multipart request has an empty body here because its content was read into parts, so both
    // places are searched. A part's field name and content type are not looked at.
    if (request.body.find(text) != std::string::npos)
        return true;
    return std::any_of(request.parts.begin(), request.parts.end(), [&](const RecordedPart& p) {
        return p.filename.find(text) != std::string::npos ||
               p.content.find(text) != std::string::npos;
    });
}

}  // namespace

void FakeServer::enable_chaos(std::uint64_t seed, const ChaosMix& mix) {
    // Built outside the lock and then swapped in. Enabling chaos again puts a fresh object in
    // place of the old, so chaos_counts() then reports the new one's counts.
    auto chaos = std::make_shared<ChaosMonkey>(seed, mix);
    std::lock_guard lock(mu_);
    chaos_ = std::move(chaos);
}

void FakeServer::disable_chaos() {
    std::lock_guard lock(mu_);
    chaos_.reset();
}

std::shared_ptr<ChaosMonkey> FakeServer::chaos_monkey() const {
    // Hands out shared ownership, so a request still in apply() keeps its object alive when the
    // test disables or replaces the chaos meanwhile.
    std::lock_guard lock(mu_);
    return chaos_;
}

std::map<std::string, std::size_t> FakeServer::chaos_counts() const {
    const auto chaos = chaos_monkey();
    // Once chaos is disabled its counts are gone and this gives an empty map, so read them before
    // calling disable_chaos().
    return chaos ? chaos->counts() : std::map<std::string, std::size_t>{};
}

// Looks for a queued reply first, then for the newest matching route, and last falls back to the
// virtual unrouted(). FakeGemini overrides this to count and delay requests around a call to this
// version.
FakeReply FakeServer::answer(const RecordedRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard lock(mu_);
        // Replies for matching bodies first, then those for every request of the route.
        for (const bool matching : {true, false}) {
            for (Queued& q : queued_) {
                // In the first pass the comparison skips queues without a body text, in the second
                // those with one. So a reply meant for a certain body is not overtaken by a
                // general one, whatever the order they were queued in.
                if (q.body_contains.empty() == matching || q.method != request.method ||
                    !matches(q.path, request.path) || q.replies.empty()) {
                    continue;
                }
                if (matching && !body_contains(request, q.body_contains))
                    continue;
                // A queued reply serves a single request. When its queue is empty, later requests
                // fall through to the other queues and then to the routes, which are not used up.
                FakeReply r = std::move(q.replies.front());
                q.replies.pop_front();
                return r;
            }
        }
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if (it->method == request.method && matches(it->path, request.path)) {
                handler = it->handler;
                break;
            }
        }
    }
    if (!handler)
        return unrouted(request);
    // Called unlocked: a handler may script the server further.
    return handler(request);
}

FakeReply FakeServer::unrouted(const RecordedRequest&) const {
    return FakeReply::text(404, "not found");
}

// Returns true when the whole time has passed and false when the server began to stop, so callers
// must read false as "give up". The time is capped at kMaxHold first and scaled after. The lock is
// released during the wait.
bool FakeServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, scaled(std::min<std::chrono::milliseconds>(d, kMaxHold)),
                         [this] { return stopping_; });
}

void FakeServer::hold(std::string method, std::string path) {
    std::lock_guard lock(mu_);
    // Holds apply to requests that reach wait_while_held() after this call; those already past it
    // go on. The path may end in a star, as for routes.
    holds_.emplace_back(std::move(method), std::move(path));
}

void FakeServer::release() {
    {
        std::lock_guard lock(mu_);
        holds_.clear();
        // The counter, not the emptied list, is what wakes the held requests. If a test releases
        // and at once holds the same path again, the list looks unchanged, but the number differs
        // from the one each waiting request noted.
        ++releases_;
    }
    cv_.notify_all();
}

bool FakeServer::wait_while_held(const RecordedRequest& request) {
    std::unique_lock lock(mu_);
    const bool held = std::any_of(holds_.begin(), holds_.end(), [&](const auto& h) {
        return h.first == request.method && matches(h.second, request.path);
    });
    if (!held)
        return true;
    // Until the next release (a hold set again right after it holds only later requests), or at
    // the latest until the server stops: when the test ends, or once it has been idle for
    // kMaxIdle.
    const std::uint64_t release = releases_;
    // Returns true after a release, so the scripted reply is sent, and false when the server
    // stops. If both have happened by the time the thread wakes, stopping wins.
    cv_.wait(lock, [&] { return stopping_ || releases_ != release; });
    return !stopping_;
}

std::vector<RecordedRequest> FakeServer::requests() const {
    // Gives a copy in recording order, so the caller can read it without the lock while new
    // requests arrive.
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(std::string_view method,
                                                     std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests_) {
        // The caller's path is the pattern here, so it may end in a star to gather all requests
        // below a prefix.
        if (r.method == method && matches(path, r.path))
            out.push_back(r);
    }
    return out;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

void FakeServer::clear_requests() {
    std::lock_guard lock(mu_);
    // Clears the record alone: queued replies, routes and holds stay. Counts given to
    // wait_for_requests() start again from zero after this.
    requests_.clear();
}

// Waits for a total of `n` recorded requests, not `n` new ones. The size is tested again after the
// wait because stopping also ends it; without that test a stopped server would look like success.
// Having recorded a request does not mean it was answered.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, scaled(limit), [&] { return requests_.size() >= n || stopping_; }) &&
           requests_.size() >= n;
}

// ---------------------------------------------------------------------------------------

void AcceptedKey::set(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
}

bool AcceptedKey::accepts(const std::optional<std::string>& presented) const {
    std::lock_guard lock(mu_);
    // Until set() is called, any request is accepted, even one without a key. After that the
    // presented key must be there and equal it exactly.
    return !key_ || (presented && *presented == *key_);
}

namespace {

// The scheme is matched with its case and one space; its 7 characters are cut off and the rest is
// the key. Any other form counts as no key, which passes only while no key has been set.
std::optional<std::string> bearer(const RecordedRequest& r) {
    const auto auth = r.header("authorization");
    if (!auth || !auth->starts_with("Bearer "))
        return std::nullopt;
    return auth->substr(7);
}

}  // namespace

namespace {

constexpr const char* kFakeTime = "2025-01-01T00:00:00.000000Z";
constexpr const char* kFakeExpiry = "2025-01-03T00:00:00.000000Z";

// Gemini 3 models sign the parts of their answers.
constexpr const char* kThoughtSignature = "ZmFrZS1zaWduYXR1cmU=";

// A null finish_reason leaves the field out, which is how a streamed event says that more will
// follow. An empty string would still write the field.
nlohmann::json candidate_answer(const std::string& text, const std::string* finish_reason,
                                bool signed_parts = false) {
    nlohmann::json part = {{"text", text}};
    if (signed_parts)
        part["thoughtSignature"] = kThoughtSignature;
    nlohmann::json candidate = {
        {"content", {{"parts", nlohmann::json::array({part})}, {"role", "model"}}}, {"index", 0}};
    if (finish_reason != nullptr)
        candidate["finishReason"] = *finish_reason;
    return candidate;
}

// The counts are fixed and agree with each other: 12 + 3 = 15. The field for cached tokens appears
// only when a number is scripted, so a client also meets replies that lack it.
nlohmann::json fake_usage(std::optional<long long> cached_tokens = std::nullopt) {
    nlohmann::json usage = {
        {"promptTokenCount", 12}, {"candidatesTokenCount", 3}, {"totalTokenCount", 15}};
    if (cached_tokens)
        usage["cachedContentTokenCount"] = *cached_tokens;
    return usage;
}

// countTokens is left out on purpose of the match: such calls are neither delayed, gathered nor
// counted as generations in flight by FakeGemini::answer().
bool is_generation_path(std::string_view path) {
    return path.starts_with("/v1beta/models/") &&
           (path.ends_with(":generateContent") || path.ends_with(":streamGenerateContent"));
}

// Whether "/v1beta/models/{model}:{method}" names a Gemini 3 model.
bool names_gemini3_model(std::string_view path) {
    return path.starts_with("/v1beta/models/gemini-3");
}

std::string event_line(std::string_view text, std::optional<std::string_view> finish_reason,
                       bool with_usage, std::optional<long long> cached_tokens, bool signed_parts) {
    // candidate_answer() takes a pointer to a std::string, so the view is copied into a local that
    // lives through the call. The copy is ignored when there is no finish reason.
    const std::string reason = finish_reason ? std::string(*finish_reason) : std::string();
    nlohmann::json event = {
        {"candidates", nlohmann::json::array({candidate_answer(
                           std::string(text), finish_reason ? &reason : nullptr, signed_parts)})},
        {"modelVersion", "fake"}};
    if (with_usage)
        event["usageMetadata"] = fake_usage(cached_tokens);
    // The blank line ends a server-sent event; a reader must not treat the event as complete
    // before it.
    return "data: " + event.dump() + "\r\n\r\n";
}

}  // namespace

namespace {

// {"error": {code, message, status, details}}, as the service words every refusal; the one
// place its error body is made.
FakeReply google_refusal(int code, std::string_view status, std::string_view message,
                         std::optional<nlohmann::ordered_json> details = std::nullopt) {
    // An ordered_json keeps the fields in the order written here, where plain json would sort them
    // by name. The same number serves as HTTP status and as the code in the body, so the two can't
    // disagree.
    nlohmann::ordered_json error = {
        {"code", code}, {"message", std::string(message)}, {"status", std::string(status)}};
    if (details)
        error["details"] = std::move(*details);
    return FakeReply::json(code, nlohmann::ordered_json{{"error", std::move(error)}}.dump());
}

// The detail that asks the caller to wait `delay` ("38s", "1.5s") before asking again.
nlohmann::ordered_json retry_info(std::string_view delay) {
    return {{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
            {"retryDelay", std::string(delay)}};
}

}  // namespace

std::string FakeGemini::sse_event(std::string_view text,
                                  std::optional<std::string_view> finish_reason, bool with_usage,
                                  std::optional<long long> cached_tokens) {
    // Leaves out the thought signature, whatever the model. Tests that script a stream by hand get
    // the same event text as the generation route gives for models before Gemini 3.
    return event_line(text, finish_reason, with_usage, cached_tokens, false);
}

std::string FakeGemini::bare_error_body(int code, std::string_view status,
                                        std::string_view message) {
    // Returns the body alone; the caller sets the HTTP status itself, usually through
    // FakeReply::json with the same code.
    return google_refusal(code, status, message).body;
}

std::string FakeGemini::quota_error_body(std::string_view message, std::string_view quota_id,
                                         std::optional<std::string_view> retry_delay,
                                         std::string_view model) {
    // Built as a list because the last entry is optional: without retry_delay there is no
    // RetryInfo at all, so the client has to choose its own wait. In the violations the extra pair
    // of braces makes an array with one object in it.
    nlohmann::ordered_json details = nlohmann::ordered_json::array();
    details.push_back(
        {{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
         {"violations",
          {{{"quotaMetric", "generativelanguage.googleapis.com/generate_content_free_tier_requests"},
            {"quotaId", std::string(quota_id)},
            {"quotaDimensions", {{"location", "global"}, {"model", std::string(model)}}},
            {"quotaValue", "15"}}}}});
    details.push_back({{"@type", "type.googleapis.com/google.rpc.Help"},
                       {"links",
                        {{{"description", "Learn more about Gemini API quotas"},
                          {"url", "https://ai.google.dev/gemini-api/docs/rate-limits"}}}}});
    if (retry_delay)
        details.push_back(retry_info(*retry_delay));
    return google_refusal(429, "RESOURCE_EXHAUSTED", message, std::move(details)).body;
}

std::string FakeGemini::error_body(int code, std::string_view status, std::string_view message) {
    // A rate limit comes as the service sends its free-tier one: a per-minute quota with a
    // short asked-for wait, so that suites sit out (fake) waits of a second.
    if (code == 429 && status == "RESOURCE_EXHAUSTED")
        return quota_error_body(message, kPerMinuteQuota, "1s");
    return bare_error_body(code, status, message);
}

namespace {

// A bad key comes as 400 INVALID_ARGUMENT, the same code and status as a malformed request. What
// sets it apart is the reason in the ErrorInfo detail, so a client can't judge by the status
// alone.
FakeReply key_refusal(std::string_view message, std::string_view reason) {
    return google_refusal(
        400, "INVALID_ARGUMENT", message,
        nlohmann::ordered_json::array(
            {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
              {"reason", std::string(reason)},
              {"domain", "googleapis.com"},
              {"metadata", {{"service", "generativelanguage.googleapis.com"}}}}}));
}

}  // namespace

FakeReply FakeGemini::refused_key() {
    return key_refusal("API key not valid. Please pass a valid API key.", "API_KEY_INVALID");
}

FakeReply FakeGemini::expired_key() {
    return key_refusal("API key expired. Please renew the API key.", "API_KEY_EXPIRED");
}

FakeReply FakeGemini::permission_denied() {
    return google_refusal(403, "PERMISSION_DENIED", "The caller does not have permission");
}

FakeReply FakeGemini::gone_model(std::string_view model, std::string_view method) {
    return google_refusal(404, "NOT_FOUND",
                          "models/" + std::string(model) +
                              " is not found for API version v1beta, or is not supported for " +
                              std::string(method) + ".");
}

FakeReply FakeGemini::not_found() {
    return google_refusal(404, "NOT_FOUND", "Requested entity was not found.");
}

// Unknown paths get the service's JSON error instead of the base class's plain text, so client
// code that parses error bodies is exercised here too.
FakeReply FakeGemini::unrouted(const RecordedRequest&) const {
    return not_found();
}

FakeReply FakeGemini::overloaded(std::optional<std::string_view> retry_delay) {
    // Stays empty without a delay, and then the error has no details field at all. With "38s" it
    // holds a single RetryInfo asking for that wait.
    std::optional<nlohmann::ordered_json> details;
    if (retry_delay)
        details = nlohmann::ordered_json::array({retry_info(*retry_delay)});
    return google_refusal(503, "UNAVAILABLE", "The model is overloaded. Please try again later.",
                          std::move(details));
}

FakeReply FakeGemini::location_unsupported() {
    return google_refusal(
        400, "INVALID_ARGUMENT", "User location is not supported for the API use.",
        nlohmann::ordered_json::array(
            {{{"@type", "type.googleapis.com/google.rpc.Help"},
              {"links",
               {{{"description", "Available regions"},
                 {"url", "https://ai.google.dev/gemini-api/docs/available-regions"}}}}}}));
}

// Also switches off the refining answer, which would otherwise replace these pieces in the
// generation route. Of this method and set_refining_answer(), the one called last decides. Each
// piece becomes one streamed event, or they are joined for generateContent.
void FakeGemini::set_generation(std::vector<std::string> pieces, std::string finish_reason) {
    std::lock_guard lock(script_mu_);
    pieces_ = std::move(pieces);
    finish_reason_ = std::move(finish_reason);
    refining_.reset();
}

void FakeGemini::set_refining_answer(RefiningAnswer options) {
    std::lock_guard lock(script_mu_);
    refining_ = options;
}

void FakeGemini::clear_refining_answer() {
    std::lock_guard lock(script_mu_);
    refining_.reset();
}

void FakeGemini::set_token_count(std::optional<long long> tokens) {
    std::lock_guard lock(script_mu_);
    // An empty value goes back to the estimate that the countTokens route makes from the size of
    // the request body.
    token_count_ = tokens;
}

void FakeGemini::set_cached_content_token_count(std::optional<long long> tokens) {
    std::lock_guard lock(script_mu_);
    cached_token_count_ = tokens;
}

void FakeGemini::set_generation_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(script_mu_);
    generation_delay_ = std::min<std::chrono::milliseconds>(delay, kMaxHold);
}

namespace {

// One request's arrival at `g`, with its fake's lock held by `lock`: waits on `cv` until the
// gathering has all it wants, at most a must-happen wait (or until `*stopped`); the last one
// to arrive, or the first to give up, ends it for all.
void join_fake_gathering(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         Gathering& g, const bool* stopped) {
    // Zero means that no gathering is set, so requests pass straight through. end() also leaves
    // zero behind, which makes a gathering work once: with wanted 3, the first two wait, the third
    // releases them, and a fourth is not held.
    if (g.wanted == 0)
        return;
    const auto end = [&] {
        g.wanted = 0;
        g.arrived = 0;
        // Waiters test the round and not the counters, since the counters are reset at once and
        // may already belong to a newly set gathering when a waiter wakes.
        ++g.round;
        cv.notify_all();
    };
    if (++g.arrived >= g.wanted) {
        end();
        return;
    }
    const std::uint64_t round = g.round;
    // When the time runs out, the first waiter to notice calls end() and frees the others, so a
    // client that sends fewer requests than wanted is slowed and not stuck. A wait ended by
    // `stopped` leaves the counters alone.
    if (!cv.wait_for(lock, must_happen_limit(), [&] {
            return g.round != round || (stopped != nullptr && *stopped);
        }))
        end();
}

}  // namespace

// Sets up one gathering and discards the arrivals counted so far. Set it before the requests are
// made; passing 0 switches it off for later requests.
void FakeGemini::gather_generations(std::size_t n) {
    std::lock_guard lock(script_mu_);
    generation_gathering_.wanted = n;
    generation_gathering_.arrived = 0;
}

void FakeGemini::gather_uploads(std::size_t n) {
    std::lock_guard lock(script_mu_);
    upload_gathering_.wanted = n;
    // Uploads and generations share one condition variable but have separate Gathering objects. A
    // waiter woken by the other kind finds its own round unchanged and sleeps on.
    upload_gathering_.arrived = 0;
}

std::size_t FakeGemini::max_generations_in_flight() const {
    std::lock_guard lock(script_mu_);
    return generation_max_in_flight_;
}

void FakeGemini::reset_generations_in_flight() {
    std::lock_guard lock(script_mu_);
    // The maximum restarts from the number now in flight and not from zero, because requests still
    // being answered count towards the next maximum too.
    generation_max_in_flight_ = generation_in_flight_;
}

void FakeGemini::set_upload_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(script_mu_);
    upload_delay_ = std::min<std::chrono::milliseconds>(delay, kMaxHold);
}

std::size_t FakeGemini::max_uploads_in_flight() const {
    std::lock_guard lock(script_mu_);
    return upload_max_in_flight_;
}

FakeReply FakeGemini::answer(const RecordedRequest& request) {
    // Only the finalizing call, which carries upload_id, is counted and delayed; the call that
    // starts an upload goes to the same path without it and is handled as an ordinary request
    // below.
    if (request.method == "POST" && request.path == "/upload/v1beta/files" &&
        request.param("upload_id")) {
        std::chrono::milliseconds delay{0};
        {
            std::unique_lock lock(script_mu_);
            delay = upload_delay_;
            // The request adds itself before the maximum is taken, so a lone upload gives 1. It
            // does so before the gathering, so gathered uploads are all counted as in flight
            // together.
            upload_max_in_flight_ = std::max(upload_max_in_flight_, ++upload_in_flight_);
            join_fake_gathering(lock, gathered_, upload_gathering_, &gathering_stopped_);
        }
        // The delay is waited out before the upload is handled, so the file is finalized only
        // afterwards. No lock is held meanwhile, and the test may go on changing the script.
        if (delay.count() > 0)
            pause(delay);
        FakeReply reply = FakeServer::answer(request);
        std::lock_guard lock(script_mu_);
        --upload_in_flight_;
        return reply;
    }
    if (request.method != "POST" || !is_generation_path(request.path))
        return FakeServer::answer(request);
    std::chrono::milliseconds delay{0};
    {
        std::unique_lock lock(script_mu_);
        delay = generation_delay_;
        generation_max_in_flight_ = std::max(generation_max_in_flight_, ++generation_in_flight_);
        join_fake_gathering(lock, gathered_, generation_gathering_, &gathering_stopped_);
    }
    // Here the reply is made before the delay, the other way round from uploads, so the script in
    // force when the request came in decides the answer, even if the test changes it during the
    // wait.
    FakeReply reply = FakeServer::answer(request);
    if (delay.count() > 0)
        pause(delay);
    {
        std::lock_guard lock(script_mu_);
        // Lowered only after the delay, so slow generations overlap in the count. The reply has
        // not been written yet at this point: time spent on holds and on streaming is not counted
        // as in flight.
        --generation_in_flight_;
    }
    return reply;
}

void FakeGemini::set_audio_refining_answer(AudioAnswer answer, std::string finish_reason,
                                           std::size_t events) {
    std::lock_guard lock(script_mu_);
    audio_answer_ = std::move(answer);
    audio_finish_reason_ = std::move(finish_reason);
    // At least one event, because a stream needs a last event to carry the finish reason and the
    // usage.
    audio_events_ = std::max<std::size_t>(events, 1);
}

// Gives back each cue with its own times and text under one fixed speaker; missing fields become
// 0.0 or an empty string. Invalid UTF-8 is replaced when the JSON is written, where the default
// handler would throw.
std::string FakeGemini::echo_cues(const utils::Json& cues) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& cue : cues) {
        out.push_back({{"start", cue.value("start", 0.0)},
                       {"end", cue.value("end", 0.0)},
                       {"text", cue.value("text", std::string())},
                       {"speaker", "Speaker 1"}});
    }
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<RecordedRequest> FakeGemini::upload_starts() const {
    std::vector<RecordedRequest> out;
    // Starting and finalizing an upload are both POSTs to this path, told apart by upload_id. The
    // loop runs over a copy of the records, so moving elements out leaves the server's own list
    // whole.
    for (RecordedRequest& r : requests_to("POST", "/upload/v1beta/files"))
        if (!r.param("upload_id"))
            out.push_back(std::move(r));
    return out;
}

std::vector<RecordedRequest> FakeGemini::upload_finalizes() const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : requests_to("POST", "/upload/v1beta/files"))
        if (r.param("upload_id"))
            out.push_back(std::move(r));
    return out;
}

std::vector<RecordedRequest> FakeGemini::file_gets() const {
    // The slash before the star keeps out requests that list the files, which go to the same path
    // without an id.
    return requests_to("GET", "/v1beta/files/*");
}

std::vector<RecordedRequest> FakeGemini::file_deletes() const {
    return requests_to("DELETE", "/v1beta/files/*");
}

std::vector<std::string> FakeGemini::live_caches() const {
    std::lock_guard lock(script_mu_);
    // Names in order of creation, without those already deleted, so a test can check that a client
    // cleaned up after itself.
    return caches_;
}

// Requests still being answered call this object's own answer(): they must end before its
// members go.
FakeGemini::~FakeGemini() {
    {
        std::lock_guard lock(script_mu_);
        // The gatherings wait on their own mutex and condition variable and don't see the base
        // class's stopping_. Without this flag, the join below could last until their time limit
        // runs out.
        gathering_stopped_ = true;
    }
    gathered_.notify_all();
    stop_and_join();
}

FakeGemini::FakeGemini()
    : FakeServer("127.0.0.1"), files_(std::make_unique<FakeGeminiFiles>()) {
    // The routes that take a key check it before anything else, so a bad key is refused even when
    // the request has other faults. Handlers run on server threads, several at a time, and capture
    // `this`.
    route("GET", "/v1beta/models", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        return FakeReply::json(
            200,
            R"({"models":[{"name":"models/gemini-2.5-flash","displayName":"Gemini 2.5 Flash","supportedGenerationMethods":["generateContent","countTokens","createCachedContent"]},{"name":"models/gemini-2.5-flash-lite","displayName":"Gemini 2.5 Flash-Lite","supportedGenerationMethods":["generateContent","countTokens","createCachedContent"]}],"nextPageToken":""})");
    });

    // "/v1beta/models/{model}:{method}"
    route("POST", "/v1beta/models/*", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        // The last colon separates the model from the method: "/v1beta/models/m:countTokens" gives
        // "countTokens". Without a colon the method is empty, no branch below matches, and the
        // reply is a 404.
        const auto colon = r.path.rfind(':');
        const std::string method = colon == std::string::npos ? "" : r.path.substr(colon + 1);
        std::vector<std::string> pieces;
        std::string finish_reason;
        std::optional<long long> tokens;
        std::optional<long long> cached_tokens;
        std::optional<RefiningAnswer> refining;
        std::vector<std::string> cache_texts;
        {
            std::lock_guard lock(script_mu_);
            // The script is copied in one go under the lock, so a reply never mixes settings from
            // before and after a change made by the test.
            pieces = pieces_;
            finish_reason = finish_reason_;
            tokens = token_count_;
            cached_tokens = cached_token_count_;
            refining = refining_;
            if (refining) {
                // Parsing with exceptions off gives a discarded value for bad JSON, which is not
                // an object, so the lookup is skipped. The texts stored when the cache was created
                // matter because the words to refine may lie in the cache and not in this request.
                const auto body = nlohmann::json::parse(r.body, nullptr, false);
                if (body.is_object() && body.contains("cachedContent") &&
                    body["cachedContent"].is_string()) {
                    const auto cache = cache_texts_.find(body["cachedContent"].get<std::string>());
                    if (cache != cache_texts_.end())
                        cache_texts = cache->second;
                }
            }
        }
        const bool generation = method == "streamGenerateContent" || method == "generateContent";
        const auto file_uris = audio_file_uris(r.body);
        if (generation && !file_uris.empty()) {
            AudioAnswer audio;
            // All files are checked before the answer is made, and the first refusal is returned
            // as the reply.
            for (const auto& uri : file_uris) {
                if (auto refused = files_->refuse_use(uri))
                    return *refused;
            }
            {
                std::lock_guard lock(script_mu_);
                audio = audio_answer_;
                // A request about the audio that carries no transcription (pre-analysis, say)
                // gets the scripted answer.
                const auto cues = audio ? transcription_cues_asked_for(r.body) : std::nullopt;
                // The scripted audio function runs with script_mu_ held, so it must not call this
                // fake's setters or readers, which take the same mutex and would block. It should
                // just turn the cues into text.
                if (cues) {
                    finish_reason = audio_finish_reason_;
                    pieces = split_text(audio(*cues), audio_events_);
                }
            }
            // A request with audio is not also treated as word refining, even when both answers
            // are scripted.
            refining.reset();
        }
        if (refining && generation) {
            // A request without word arrays gets a 400 that names the fake, so a changed prompt
            // format fails loudly and does not pass with an unrelated answer.
            const auto words = words_asked_for(r.body, cache_texts);
            if (!words) {
                return FakeReply::json(
                    400, error_body(400, "INVALID_ARGUMENT",
                                    "This fake found no word arrays in the request."));
            }
            RefiningReply reply = refining_reply(*words, *refining);
            pieces = std::move(reply.pieces);
            finish_reason = std::move(reply.finish_reason);
        }
        if (method == "streamGenerateContent") {
            if (r.param("alt") != "sse") {
                return FakeReply::json(400,
                                       error_body(400, "INVALID_ARGUMENT",
                                                  "This fake streams server-sent events only."));
            }
            std::vector<std::string> writes;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // Only the last event carries the finish reason and the usage, so a client that
                // stops reading early gets neither.
                const bool last = i + 1 == pieces.size();
                const std::string event = event_line(
                    pieces[i], last ? std::optional<std::string_view>(finish_reason) : std::nullopt,
                    last, cached_tokens, names_gemini3_model(r.path));
                // Split every event so readers must join lines across writes.
                writes.push_back(event.substr(0, event.size() / 2));
                writes.push_back(event.substr(event.size() / 2));
            }
            // An empty pieces list would send the reply down the plain-body branch. This line
            // starts with a colon, which makes it a comment in server-sent events: the stream is
            // well-formed but holds no event.
            if (writes.empty())
                writes.push_back(": nothing to say\n\n");
            return FakeReply::event_stream(std::move(writes));
        }
        if (method == "generateContent") {
            // The same scripted pieces are joined to one text here, so a test's script works for
            // both the streaming and the plain method.
            std::string text;
            for (const std::string& p : pieces)
                text += p;
            nlohmann::json reply = {
                {"candidates", nlohmann::json::array({candidate_answer(
                                   text, &finish_reason, names_gemini3_model(r.path))})},
                {"usageMetadata", fake_usage(cached_tokens)},
                {"modelVersion", "fake"}};
            return FakeReply::json(200, reply.dump());
        }
        if (method == "countTokens") {
            // The estimate is four bytes of the whole request body, JSON included, to a token:
            // 4000 bytes give 1000. A scripted number takes its place, zero too.
            const long long n = tokens.value_or(static_cast<long long>(r.body.size() / 4));
            return FakeReply::json(200, nlohmann::json{{"totalTokens", n}}.dump());
        }
        return not_found();
    });

    route("POST", "/v1beta/cachedContents", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        std::string name;
        {
            std::lock_guard lock(script_mu_);
            // The counter goes up with every cache and is not lowered on deletion, so a name is
            // not used twice by one fake. The name goes into caches_ and cache_texts_ together,
            // and the delete route has to remove it from both.
            name = "cachedContents/cache-" + std::to_string(next_id_++);
            caches_.push_back(name);
            cache_texts_[name] = request_texts(r.body);
        }
        nlohmann::json reply = {
            {"name", name},
            {"model", body.is_object() && body.contains("model") ? body["model"] : "models/fake"},
            {"createTime", kFakeTime},
            {"updateTime", kFakeTime},
            {"expireTime", kFakeExpiry},
            {"usageMetadata", {{"totalTokenCount", static_cast<long long>(r.body.size() / 4)}}}};
        return FakeReply::json(200, reply.dump());
    });

    route("DELETE", "/v1beta/cachedContents/*", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        // Cutting off the prefix leaves "cachedContents/cache-N", the same form the create route
        // stored and returned as the name.
        const std::string name = r.path.substr(std::string_view("/v1beta/").size());
        std::lock_guard lock(script_mu_);
        const auto it = std::find(caches_.begin(), caches_.end(), name);
        // Deleting a cache a second time gives 404, as for a name that never existed.
        if (it == caches_.end())
            return not_found();
        caches_.erase(it);
        cache_texts_.erase(name);
        return FakeReply::json(200, "{}");
    });

    route("POST", "/upload/v1beta/files", [this](const RecordedRequest& r) {
        // The address a start handed out carries its own upload id in place of the key.
        if (r.param("upload_id"))
            return files_->finalize(r, origin());
        // Checked just for the start call. A finalize call was handled above without a key, so
        // putting this test first would refuse clients that follow the returned address as it is.
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        return files_->start(r, origin());
    });
    route("GET", "/v1beta/files/*", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        return files_->get(r);
    });
    route("GET", "/v1beta/files", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        return files_->list();
    });
    route("DELETE", "/v1beta/files/*", [this](const RecordedRequest& r) {
        if (!key_.accepts(r.header("x-goog-api-key")))
            return refused_key();
        return files_->remove(r);
    });
}

void FakeWhisper::set_answer(Answer answer) {
    std::lock_guard lock(mu_);
    // An empty function brings back default_answer(). Requests being served keep the copy they
    // took on arrival.
    answer_ = std::move(answer);
}

void FakeWhisper::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = std::min<std::chrono::milliseconds>(delay, kMaxHold);
}

void FakeWhisper::gather(std::size_t n) {
    std::lock_guard lock(mu_);
    gathering_.wanted = n;
    gathering_.arrived = 0;
}

std::size_t FakeWhisper::max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
}

std::string FakeWhisper::default_answer() {
    return R"({"task":"transcribe","language":"english","duration":1.6,"text":" Hello world.","segments":[{"id":0,"seek":0,"start":0.0,"end":1.6,"text":" Hello world.","tokens":[50364,2425,1002,13],"temperature":0.0,"avg_logprob":-0.25,"compression_ratio":0.8,"no_speech_prob":0.01}],"words":[{"word":"Hello","start":0.0,"end":0.8},{"word":"world.","start":0.9,"end":1.6}],"x_groq":{"id":"req_fake"}})";
}

namespace {

void add_retry_after(FakeReply& reply, std::optional<int> retry_after) {
    // No value means no header at all, not a zero, so tests can cover clients that have to fall
    // back on other hints.
    if (retry_after)
        reply.headers.emplace_back("retry-after", std::to_string(*retry_after));
}

// Whole seconds, rounded up, of a duration as Groq writes it: numbers each followed by "h",
// "m", "s" or "ms" ("7.66s", "2m59.56s", "2h59m56s", "350ms").
std::optional<int> groq_seconds_rounded_up(std::string_view text) {
    double ms = 0;
    std::size_t i = 0;
    if (text.empty())
        return std::nullopt;
    while (i < text.size()) {
        // Each round reads one number and its unit. A unit without a number before it, or a number
        // without a known unit, makes the whole text invalid; nothing is returned for the part
        // read so far.
        const std::size_t start = i;
        while (i < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[i])) != 0 || text[i] == '.'))
            ++i;
        if (i == start)
            return std::nullopt;
        const double n = std::stod(std::string(text.substr(start, i - start)));
        // Tested before the single letters, because "350ms" would otherwise be taken as 350
        // minutes followed by a stray "s".
        if (text.substr(i).starts_with("ms")) {
            ms += n;
            i += 2;
        } else if (i < text.size() && (text[i] == 'h' || text[i] == 'm' || text[i] == 's')) {
            ms += n * (text[i] == 'h' ? 3'600'000 : text[i] == 'm' ? 60'000 : 1000);
            ++i;
        } else {
            return std::nullopt;
        }
    }
    // "7.66s" gives 7660 ms and so 8, "2m59.56s" gives 179560 ms and so 180, and "350ms" gives 1.
    // The tiny subtraction keeps a whole number of seconds that came out a hair too large in
    // floating point from being rounded up to the next one.
    return static_cast<int>(std::ceil(ms / 1000 - 1e-9));
}

}  // namespace

FakeReply FakeWhisper::openai_rate_limited(std::optional<int> retry_after) {
    FakeReply reply = FakeReply::json(
        429,
        R"({"error":{"message":"Rate limit reached for whisper-1 in organization org-fake on requests per min (RPM): Limit 50, Used 50, Requested 1. Please try again in 1.2s.","type":"requests","param":null,"code":"rate_limit_exceeded"}})");
    reply.headers = {{"x-ratelimit-limit-requests", "50"},
                     {"x-ratelimit-remaining-requests", "0"},
                     {"x-ratelimit-reset-requests", "1.2s"}};
    add_retry_after(reply, retry_after);
    return reply;
}

// Has the same 429 status as a rate limit but no reset headers, and its type and code say that the
// quota is spent. A client must read the body to know that waiting won't help.
FakeReply FakeWhisper::openai_insufficient_quota() {
    return FakeReply::json(
        429,
        R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})");
}

FakeReply FakeWhisper::groq_rate_limited(std::string limit, std::string reset,
                                         std::optional<int> retry_after) {
    // The limit "requests" is treated as the daily request limit; any other value takes the
    // wording and headers of the tokens-per-minute limit. The remaining count is zero and `reset`
    // is used for the chosen limit alone, so a client must pick the right pair of headers.
    const bool per_day = limit == "requests";
    FakeReply reply = FakeReply::json(
        429, std::string(R"({"error":{"message":"Rate limit reached for model `whisper-large-v3-turbo` in organization `org_fake` service tier `on_demand` on )") +
                 (per_day ? "requests per day (RPD): Limit 2000, Used 2000"
                          : "tokens per minute (TPM): Limit 18000, Used 18000") +
                 R"(, Requested 1.","type":")" + limit + R"(","code":"rate_limit_exceeded"}})");
    reply.headers = {
        {"x-ratelimit-limit-requests", "2000"},
        {"x-ratelimit-limit-tokens", "18000"},
        {"x-ratelimit-remaining-requests", per_day ? "0" : "1500"},
        {"x-ratelimit-remaining-tokens", per_day ? "18000" : "0"},
        {"x-ratelimit-reset-requests", per_day ? reset : "43.2s"},
        {"x-ratelimit-reset-tokens", per_day ? "0s" : reset},
    };
    // Without a given value the header follows from the reset text: "7.66s" gives 8. A text that
    // can't be read marks the running test as failed, but the reply is still returned, without the
    // header. To leave the header out on purpose, pass the reply through without_retry_after().
    if (!retry_after) {
        retry_after = groq_seconds_rounded_up(reset);
        if (!retry_after)
            ADD_FAILURE() << "a Groq reset not written as Groq writes it: \"" << reset << '"';
    }
    add_retry_after(reply, retry_after);
    return reply;
}

// Minutes are written whenever there are hours, even if zero: 10796 seconds give "2h59m56s", 3600
// give "1h0m0s" and 45 give "45s". The result can be read back by groq_seconds_rounded_up().
std::string FakeWhisper::groq_duration(std::chrono::seconds d) {
    const long long total = d.count();
    const long long h = total / 3600;
    const long long m = total % 3600 / 60;
    const long long s = total % 60;
    std::string text;
    if (h > 0)
        text += std::to_string(h) + "h";
    if (h > 0 || m > 0)
        text += std::to_string(m) + "m";
    return text + std::to_string(s) + "s";
}

FakeReply FakeWhisper::without_retry_after(FakeReply reply) {
    // The name is compared without regard to case, since a test may have added the header in its
    // own spelling; all copies of it are removed.
    std::erase_if(reply.headers, [](const auto& h) {
        std::string name = h.first;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return name == "retry-after";
    });
    return reply;
}

FakeReply FakeWhisper::unavailable(std::optional<int> retry_after) {
    FakeReply reply = FakeReply::json(
        503,
        R"({"error":{"message":"Service Unavailable","type":"internal_server_error","code":"service_unavailable"}})");
    add_retry_after(reply, retry_after);
    return reply;
}

FakeReply FakeWhisper::openai_invalid_key() {
    return FakeReply::json(
        401,
        R"({"error":{"message":"Incorrect API key provided. You can find your API key at https://platform.openai.com/account/api-keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})");
}

FakeReply FakeWhisper::groq_invalid_key() {
    return FakeReply::json(
        401,
        R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})");
}

FakeReply FakeWhisper::invalid_request(std::string message, std::optional<std::string> code,
                                       std::optional<std::string> param) {
    // Missing values are written as JSON null and not left out, so a client that reads these
    // fields as strings must cope with null.
    const auto or_null = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    nlohmann::ordered_json error = {{"message", std::move(message)},
                                    {"type", "invalid_request_error"},
                                    {"param", or_null(param)},
                                    {"code", or_null(code)}};
    return FakeReply::json(400, nlohmann::ordered_json{{"error", std::move(error)}}.dump());
}

FakeReply FakeWhisper::server_error() {
    return FakeReply::json(
        500,
        R"({"error":{"message":"The server had an error while processing your request. Sorry about that!","type":"server_error","param":null,"code":null}})");
}

FakeReply FakeWhisper::invalid_url(const RecordedRequest& request) {
    nlohmann::ordered_json error = {
        {"message", "Invalid URL (" + request.method + " " + request.path + ")"},
        {"type", "invalid_request_error"},
        {"param", nullptr},
        {"code", nullptr}};
    return FakeReply::json(404, nlohmann::ordered_json{{"error", std::move(error)}}.dump());
}

FakeReply FakeWhisper::serve(const RecordedRequest& request) {
    // Refused before anything is counted, so a request without a file neither joins a gathering
    // nor shows in max_in_flight(). The key has been checked by the calling route.
    if (request.part("file") == nullptr)
        return invalid_request("file is required", std::nullopt, "file");
    Answer answer;
    std::chrono::milliseconds delay{0};
    {
        std::unique_lock lock(mu_);
        answer = answer_;
        delay = delay_;
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        // There is no stop flag to pass here, so this wait ends when enough requests have come or
        // the time limit is reached.
        join_fake_gathering(lock, cv_, gathering_, nullptr);
    }
    // Runs without the lock, so a scripted answer may call set_answer() or set_delay() for the
    // requests that follow.
    FakeReply reply = answer ? answer(request) : FakeReply::json(200, default_answer());
    {
        // Bounded by set_delay's cap.
        std::unique_lock lock(mu_);
        // The predicate is always false, so the full delay is waited even when a gathering
        // notifies the same condition variable. The lock is released during the wait, and other
        // requests can enter and be counted meanwhile.
        cv_.wait_for(lock, scaled(delay), [] { return false; });
        --in_flight_;
    }
    return reply;
}

// The key is checked in the route and the rest is left to the shared whisper_ object, so the
// OpenAI and Groq fakes differ in paths, refusals and headers but not in how they script, delay
// and gather requests.
FakeOpenAi::FakeOpenAi() : FakeServer("127.0.0.2") {
    route("POST", "/v1/audio/transcriptions", [this](const RecordedRequest& r) {
        if (!key_.accepts(bearer(r)))
            return FakeWhisper::openai_invalid_key();
        return whisper_.serve(r);
    });
    route("GET", "/v1/models", [this](const RecordedRequest& r) {
        if (!key_.accepts(bearer(r)))
            return FakeWhisper::openai_invalid_key();
        return FakeReply::json(
            200,
            R"({"object":"list","data":[{"id":"whisper-1","object":"model","created":1677532384,"owned_by":"openai-internal"},{"id":"gpt-4o-transcribe","object":"model","created":1742068463,"owned_by":"system"}]})");
    });
}

FakeGroq::FakeGroq() : FakeServer("127.0.0.3") {
    route("POST", "/openai/v1/audio/transcriptions", [this](const RecordedRequest& r) {
        if (!key_.accepts(bearer(r)))
            return FakeWhisper::groq_invalid_key();
        FakeReply reply = whisper_.serve(r);
        // Groq sends its limits with every answer.
        if (reply.status == 200 && std::none_of(reply.headers.begin(), reply.headers.end(),
                                                [](const auto& h) {
                                                    return h.first.starts_with("x-ratelimit-");
                                                })) {
            // Added just to successful replies that carry no such header yet, so a test can script
            // its own limits, and error replies go out as they were made.
            reply.headers.insert(reply.headers.end(),
                                 {{"x-ratelimit-limit-requests", "2000"},
                                  {"x-ratelimit-remaining-requests", "1999"},
                                  {"x-ratelimit-reset-requests", "43.2s"},
                                  {"x-ratelimit-limit-tokens", "18000"},
                                  {"x-ratelimit-remaining-tokens", "18000"},
                                  {"x-ratelimit-reset-tokens", "0s"}});
        }
        return reply;
    });
    route("GET", "/openai/v1/models", [this](const RecordedRequest& r) {
        if (!key_.accepts(bearer(r)))
            return FakeWhisper::groq_invalid_key();
        return FakeReply::json(
            200,
            R"({"object":"list","data":[{"id":"whisper-large-v3-turbo","object":"model","created":1728413088,"owned_by":"OpenAI","active":true},{"id":"whisper-large-v3","object":"model","created":1693721698,"owned_by":"OpenAI","active":true}]})");
    });
}

FakeReply FakeOpenAi::unrouted(const RecordedRequest& request) const {
    // The body names the method and path that were asked for, so a client that builds a wrong
    // address shows it in its error message.
    return FakeWhisper::invalid_url(request);
}

FakeReply FakeGroq::unrouted(const RecordedRequest& request) const {
    return FakeWhisper::invalid_url(request);
}

std::vector<std::pair<std::string, std::string>> FakeProviders::environment() const {
    // The same three origins that ScopedServiceOrigins sets, but as names and values; calling this
    // changes nothing in the running process.
    return {{"TARNWICK_GEMINI_ORIGIN", gemini.origin()},
            {"TARNWICK_OPENAI_ORIGIN", openai.origin()},
            {"TARNWICK_GROQ_ORIGIN", groq.origin()}};
}

ScopedServiceOrigins::ScopedServiceOrigins(const FakeProviders& fakes) {
    // Starts from the defaults so that the services without a fake keep their usual origins. The
    // fakes are not kept alive by this object, so they should outlive it.
    platform::ServiceOrigins o = platform::default_service_origins();
    o.gemini = fakes.gemini.origin();
    o.openai = fakes.openai.origin();
    o.groq = fakes.groq.origin();
    platform::set_service_origins(std::move(o));
}

ScopedServiceOrigins::~ScopedServiceOrigins() {
    // No earlier setting was saved, so this resets and does not restore. Don't nest two of these:
    // the end of the inner one undoes the outer one as well.
    platform::reset_service_origins();
}

}  // namespace tarnwick::testing

namespace {

// Each case is a process of its own for the Gemini models it found gone or out of quota, and
// for the translation lines Gemini withheld.
class ForgetGeminiModels : public ::testing::EmptyTestEventListener {
    // Runs before each test in the program, whatever its suite, because these two records are
    // shared by the whole process. Otherwise a model found gone in one test would be skipped in
    // the next, and the results would depend on the order of the tests.
    void OnTestStart(const ::testing::TestInfo&) override {
        tarnwick::services::gemini::model_availability().reset();
        tarnwick::commands::ai_subtitles::reset_withheld_lines();
    }
};

// The variable exists for its initializer, which registers the listener during static
// initialization, before any test runs. GoogleTest takes ownership of an appended listener and
// deletes it, so the `new` has no matching delete here.
const bool gemini_models_forgotten = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetGeminiModels);
    return true;
}();

}  // namespace
