/*
 * Performs HTTP transfers with libcurl on the calling thread and gives the response back as a
 * stream that the caller pulls. HttpClient::open has a request checked and configured as an
 * HttpTransfer, then drives it until the final headers are in; next_chunk drives it further
 * whenever no body bytes are buffered. curl's callbacks run inside those drives and fill the
 * status, headers and pending body. Transfers of one client share its options and, when connection
 * reuse is on, a curl share handle guarded by mutexes. A failure is stored in the transfer and
 * reported once the bytes received before it are handed out.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "logger/log.h"
#include "platform/service_origins.h"

namespace tarnwick::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long one wait for socket activity may last before the cancel check and the idle
// limit are looked at again.
constexpr std::chrono::milliseconds kPollSlice{25};

// HttpClient::create calls this before its other curl calls. Threads that arrive during the first
// call wait in call_once until the setup is complete.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sizes are compared first because this form of std::equal reads as many bytes from b as a
// has. The unsigned char parameters keep bytes above 0x7f from reaching tolower as negative
// values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// A header value may hold a horizontal tab, nothing else below 0x20 and no DEL.
bool is_safe_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// A colon would end the name early, and a semicolon is the mark configure uses for an empty value,
// so neither may appear in a name. Spaces are refused with the control characters.
bool is_safe_header_name(std::string_view n) {
    if (n.empty())
        return false;
    return std::none_of(n.begin(), n.end(), [](unsigned char c) {
        return c <= 0x20 || c == 0x7f || c == ':' || c == ';';
    });
}

// Loopback hosts never go through a proxy; whatever no_proxy the user set still holds.
std::string no_proxy_list() {
    std::string list;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') {
            list = v;
            break;
        }
    }
    // curl takes "*" as "no proxy at all" only when it is the whole list, so nothing may be
    // appended to it.
    if (trim_blanks(list) == "*")
        return "*";
    if (!list.empty())
        list += ',';
    list += "localhost,127.0.0.0/8,::1";
    return list;
}

std::string curl_text(CURLcode code) {
    return "curl: (" + std::to_string(static_cast<int>(code)) + ") " + curl_easy_strerror(code);
}

}  // namespace

// The first of several headers with the same name wins. A header that is present but empty gives
// an empty string, not nullopt.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const HttpHeader& h : headers) {
        if (iequals(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

// Stricter than is_safe_header_value: a tab counts as a control character here. Bytes from 0x80 up
// pass, so UTF-8 text is not refused.
bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// ---------------------------------------------------------------------------------------
// Client state: options and the pool shared by its transfers.

struct HttpClient::State {
    HttpClientOptions options;
    CURLSH* share = nullptr;
    // One mutex for each kind of data curl can share, indexed by curl's own enum value.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // Transfers hold the State through a shared_ptr and free their easy handle before letting go
    // of it, so no easy handle still uses the share here. The mutexes are members and outlive this
    // body, which matters because curl may lock during the cleanup.
    ~State() {
        if (share != nullptr)
            curl_share_cleanup(share);
    }

    // The access kind is ignored: a shared read takes the same exclusive lock as a write.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

// ---------------------------------------------------------------------------------------
// One transfer, driven on the caller's thread through a multi handle of its own so that
// the caller can pull the body and the cancel check is polled between short waits.

class HttpTransfer {
  public:
    static Result<std::unique_ptr<HttpTransfer>> start(std::shared_ptr<HttpClient::State> state,
                                                       const HttpRequest& request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    Result<void> wait_for_headers();
    Result<std::optional<std::string>> next_chunk();

    int status() const { return status_; }
    const HttpHeaders& headers() const { return headers_; }

  private:
    HttpTransfer(std::shared_ptr<HttpClient::State> state, const HttpRequest& request);
    Result<void> configure(const HttpRequest& request);

    template <typename Ready>
    void drive(Ready ready);
    void collect_finished();
    void finish(std::string error);
    std::string error_text(CURLcode code) const;
    std::string phase_prefix() const {
        return headers_done_ ? "error reading response body: " : "error sending request: ";
    }
    void touch() { last_activity_ = SteadyClock::now(); }

    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    static size_t on_read(char* data, size_t size, size_t count, void* user);
    static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                           curl_off_t ulnow);

    // Keeps the options and the share handle alive for as long as the transfer runs, even if the
    // HttpClient is gone.
    std::shared_ptr<HttpClient::State> state_;
    HttpTimeouts timeouts_;
    CancelCheck cancelled_check_;
    bool follow_redirects_ = false;
    std::string method_;
    // Only the host, not the full URL, goes into the log line of a finished request.
    std::string host_;

    // These four handles are owned here and freed by the destructor. configure stores them in
    // members as soon as they exist, so a setup that fails halfway leaks nothing.
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* header_list_ = nullptr;
    curl_mime* mime_ = nullptr;
    // curl keeps a pointer to these bytes instead of copying them, so they must stay unchanged
    // until the transfer ends.
    std::string post_body_;
    std::ifstream upload_file_;
    bool upload_failed_ = false;
    // curl writes into this buffer by address and gets `this` as its callback data, so the object
    // must stay in place once configured; the deleted copy operations also rule out moves.
    char errbuf_[CURL_ERROR_SIZE] = {};

    int status_ = 0;
    HttpHeaders headers_;
    bool headers_done_ = false;
    // Body bytes received but not yet handed out by next_chunk.
    std::string pending_;

    // Once set, drive returns at once. With error_ empty it means that the transfer succeeded.
    bool done_ = false;
    bool cancelled_ = false;
    bool timed_out_ = false;
    std::optional<std::string> error_;

    // A transfer the caller aborted on purpose is no failure of the service; one that ran
    // out of time says so in its status word, for the callers that tell silence apart.
    Error transfer_error() const {
        // Needs error_ to be set. The reason depends on whether the final headers had arrived:
        // before that the request counts as not sent, afterwards the answer counts as not read.
        Error error(*error_, cancelled_ ? ErrorKind::cancelled : ErrorKind::other);
        if (cancelled_)
            return error;
        if (timed_out_)
            error.service.status = std::string(kTimedOutStatus);
        error.service.reason =
            std::string(headers_done_ ? kAnswerNotReadReason : kRequestNotSentReason);
        return error;
    }

    SteadyClock::time_point last_activity_ = SteadyClock::now();
    // The byte counters last seen by on_progress, kept to tell real movement from a mere call.
    curl_off_t seen_down_ = 0;
    curl_off_t seen_up_ = 0;
};

// The timeouts are read through state_, not through the parameter, which has been moved from by
// then; this relies on state_ being declared before timeouts_.
HttpTransfer::HttpTransfer(std::shared_ptr<HttpClient::State> state, const HttpRequest& request)
    : state_(std::move(state)),
      timeouts_(request.timeouts.value_or(state_->options.timeouts)),
      cancelled_check_(request.cancelled),
      follow_redirects_(request.follow_redirects),
      method_(request.method),
      host_(url_host(request.url)) {}

// The easy handle leaves the multi handle before either is freed, and the form and header list go
// last because the easy handle points to them. Removing a handle that finish already removed does
// no harm. The null checks cover a configure that stopped early.
HttpTransfer::~HttpTransfer() {
    if (multi_ != nullptr && easy_ != nullptr)
        curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr)
        curl_easy_cleanup(easy_);
    if (multi_ != nullptr)
        curl_multi_cleanup(multi_);
    if (mime_ != nullptr)
        curl_mime_free(mime_);
    if (header_list_ != nullptr)
        curl_slist_free_all(header_list_);
}

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::start(std::shared_ptr<HttpClient::State> state,
                                                          const HttpRequest& request) {
    if (!is_allowed_origin(request.url)) {
        // The request is refused either way; this only chooses the message.
        const bool plain = request.url.size() >= 7 && iequals(request.url.substr(0, 7), "http://");
        return fail(plain ? "Plain http is allowed only for loopback hosts"
                          : "Unsupported URL: only http and https are allowed");
    }
    // A line break in a value would start a header line of its own, so such a request fails before
    // any curl handle is made.
    for (const HttpHeader& h : request.headers) {
        if (!is_safe_header_name(h.name) || !is_safe_header_value(h.value)) {
            return fail("Request header contains control characters");
        }
    }
    std::unique_ptr<HttpTransfer> t(new HttpTransfer(std::move(state), request));
    if (auto ok = t->configure(request); !ok)
        return std::unexpected(ok.error());
    return t;
}

Result<void> HttpTransfer::configure(const HttpRequest& request) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr)
        return fail("error building HTTP client: out of memory");

    // curl copies string options, so this local, the URL and the user agent need not outlive the
    // call. The POST body set further down is the exception.
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy.c_str());
    if (request.proxy) {
        // An explicit proxy carries every request of the caller, loopback hosts too.
        curl_easy_setopt(easy_, CURLOPT_PROXY, request.proxy->c_str());
        // Must come after the list set above, which it replaces. An explicit empty string also
        // keeps the environment's no_proxy from taking effect.
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    }
    // Without this, a proxy's "200" answer to CONNECT would reach on_header and be taken for the
    // final response.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    // Up to five redirects are followed, and each hop must be https: a redirect to plain http,
    // even on a loopback host, ends the transfer with an error.
    if (request.follow_redirects) {
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!state_->options.user_agent.empty()) {
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, state_->options.user_agent.c_str());
    }
    if (state_->options.http1_only)
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (state_->share != nullptr)
        curl_easy_setopt(easy_, CURLOPT_SHARE, state_->share);
    // The total limit also covers reading the body, so a slow consumer uses it up too. The idle
    // limit is not given to curl; drive enforces it.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // curl calls the progress function only when this is switched off.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);

    for (const HttpHeader& h : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }

    const bool is_post = request.method == "POST";
    bool has_body = true;
    // An empty string still counts as a body here. The explicit size lets the data contain zero
    // bytes, which curl would otherwise take for its end.
    if (const auto* text = std::get_if<std::string>(&request.body)) {
        post_body_ = *text;
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body_.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_body_.data());
    } else if (const auto* file = std::get_if<HttpFileBody>(&request.body)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file->path, ec);
        if (ec)
            return fail("Failed to read request body file: " + ec.message());
        upload_file_.open(file->path, std::ios::binary);
        if (!upload_file_)
            return fail("Failed to read request body file: cannot open it");
        // POST without POSTFIELDS makes curl fetch the body through on_read, so the file is
        // streamed instead of loaded into memory. The size taken above is announced as the body's
        // length.
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &HttpTransfer::on_read);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else if (const auto* form = std::get_if<HttpMultipart>(&request.body)) {
        mime_ = curl_mime_init(easy_);
        for (const HttpFormPart& p : form->parts) {
            curl_mimepart* part = curl_mime_addpart(mime_);
            curl_mime_name(part, p.name.c_str());
            if (p.file) {
                if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK) {
                    return fail("Failed to read form file: cannot open it");
                }
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
            }
            // Comes after curl_mime_filedata, which sets the file's own base name as the part's
            // filename; a given filename replaces it.
            if (!p.filename.empty())
                curl_mime_filename(part, p.filename.c_str());
            if (!p.content_type.empty())
                curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    } else {
        has_body = false;
        // NOBODY makes curl stop after the headers; merely naming the verb HEAD would leave it
        // waiting for a body.
        if (request.method == "HEAD") {
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else if (is_post) {
            // An explicit empty body; without it curl would try to read the body from its default
            // input.
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
        }
    }
    // POST comes from the body options above; any other verb is named outright.
    const bool plain_get = request.method == "GET" && !has_body;
    // A GET that has a body is named here too, because the body options above would otherwise send
    // it as POST.
    if (!is_post && !plain_get && request.method != "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // Bodies go out at once; waiting for "100 Continue" only costs a round trip.
    if (has_body)
        header_list_ = curl_slist_append(header_list_, "Expect:");
    // curl keeps the pointer, so the list is freed only in the destructor. An entry such as
    // "Expect:", with nothing after the colon, removes that header.
    if (header_list_ != nullptr)
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);

    // Nothing is sent yet: the first curl_multi_perform in drive starts the work.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        return fail("error building HTTP client: cannot start the transfer");
    }
    touch();
    return {};
}

// curl calls this once per header line, the blank line that ends a block included. Returning
// anything but n would abort the transfer.
size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    t->touch();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer or a redirect came before it.
        const auto sp = line.find(' ');
        // "HTTP/1.1 404 Not Found" has its first space at 8, so the three characters from 9 give
        // 404; "HTTP/2 200" works the same way. A line without a space gives 0.
        t->status_ = sp == std::string_view::npos
                         ? 0
                         : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        t->headers_.clear();
        return n;
    }
    if (line.empty()) {
        // A blank line ends one block, not always the last. A 103 is below 200, so the wait goes
        // on; a 302 with a Location is skipped when redirects are followed, but is final without a
        // Location or when they are not. A 304 is not in the list and is final.
        const bool redirect_followed =
            t->follow_redirects_ && find_header(t->headers_, "location").has_value() &&
            (t->status_ == 301 || t->status_ == 302 || t->status_ == 303 || t->status_ == 307 ||
             t->status_ == 308);
        if (t->status_ >= 200 && !redirect_followed)
            t->headers_done_ = true;
        return n;
    }
    // Splits at the first colon, so a value such as a URL keeps its own. Lines without a colon are
    // dropped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers_.push_back(HttpHeader{std::string(trim_blanks(line.substr(0, colon))),
                                         std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return n;
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    t->touch();
    // Body bytes prove that the headers are over, whatever on_header made of them.
    t->headers_done_ = true;
    t->pending_.append(data, n);
    return n;
}

// A short read at the end of the file is normal, and 0 tells curl that the body is complete. Only
// a real stream error aborts, with a flag so that error_text can name the file as the cause.
size_t HttpTransfer::on_read(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    t->upload_file_.read(data, static_cast<std::streamsize>(size * count));
    const auto got = t->upload_file_.gcount();
    if (got == 0 && t->upload_file_.bad()) {
        t->upload_failed_ = true;
        return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(got);
}

int HttpTransfer::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t,
                              curl_off_t ulnow) {
    auto* t = static_cast<HttpTransfer*>(user);
    // curl calls this also when nothing has moved; touching the clock on each call would keep the
    // idle limit from ever firing.
    if (dlnow != t->seen_down_ || ulnow != t->seen_up_) {
        t->seen_down_ = dlnow;
        t->seen_up_ = ulnow;
        t->touch();
    }
    // Asked here as well as in drive, so that a long curl_multi_perform can be stopped from
    // inside. The non-zero return makes curl abort, and the flag records why.
    if (t->cancelled_check_ && t->cancelled_check_()) {
        t->cancelled_ = true;
        return 1;
    }
    return 0;
}

// The flags are tested before the code, because a cancel and a failed upload read both reach curl
// as an abort by callback. A connect timeout before the headers reads "error sending request:
// curl: (28) ...: connection timed out".
std::string HttpTransfer::error_text(CURLcode code) const {
    if (cancelled_)
        return "Cancelled";
    if (upload_failed_)
        return phase_prefix() + "failed to read the request body file";
    std::string text = phase_prefix() + curl_text(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // curl's detail carries numbers (milliseconds, byte counts) that an error reader
        // could take for a status code; only which limit was hit is kept.
        const std::string_view detail(errbuf_);
        if (detail.starts_with("Resolving")) {
            text += ": name resolution timed out";
        } else if (detail.starts_with("Connection") ||
                   detail.find("connect") != std::string_view::npos) {
            text += ": connection timed out";
        } else {
            text += ": request timed out";
        }
    }
    return text;
}

// Ends the transfer from this side, for a cancel, an idle timeout or a multi handle error. The
// first outcome stands: a transfer that is already done keeps its result.
void HttpTransfer::finish(std::string error) {
    if (done_)
        return;
    done_ = true;
    error_ = std::move(error);
    curl_multi_remove_handle(multi_, easy_);
}

void HttpTransfer::collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE || done_)
            continue;
        const CURLcode code = msg->data.result;
        done_ = true;
        if (code != CURLE_OK) {
            // Set before transfer_error can run, which turns it into the timed-out status word.
            // The idle limit in drive sets the same flag.
            timed_out_ = code == CURLE_OPERATION_TIMEDOUT;
            error_ = error_text(code);
        } else if (!headers_done_) {
            // curl may report success although no final header block was seen; that is still a
            // failure for the caller.
            error_ = "error sending request: no response was received";
        }
        // An HTTP status such as 404 is no transfer error, so it is logged as finished too.
        if (!error_) {
            logger::debug(logger::targets::kHttp, "[HTTP] Request finished",
                          {{"method", method_}, {"host", host_}, {"status", status_}});
        }
    }
}

// Advances the transfer until `ready` holds or it is done; the outcome is in the members, not in a
// return value. Each round asks for a cancel, lets curl work, collects a finished result and only
// then waits, so data that has just arrived is returned without a pause.
template <typename Ready>
void HttpTransfer::drive(Ready ready) {
    const auto started = SteadyClock::now();
    while (!done_ && !ready()) {
        if (cancelled_check_ && cancelled_check_()) {
            cancelled_ = true;
            finish("Cancelled");
            return;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) {
            finish(phase_prefix() + "curl: " + curl_multi_strerror(mc));
            return;
        }
        collect_finished();
        if (done_ || ready())
            return;

        auto wait = kPollSlice;
        if (timeouts_.idle.count() > 0) {
            const auto now = SteadyClock::now();
            // Time the caller spent between two calls does not count as silence. With an idle
            // limit of 30 seconds and a caller that worked for 40 seconds on the last chunk, the
            // count starts anew at this call.
            const auto quiet_since = std::max(last_activity_, started);
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - quiet_since);
            if (quiet >= timeouts_.idle) {
                timed_out_ = true;
                finish(phase_prefix() + curl_text(CURLE_OPERATION_TIMEDOUT) +
                       ": no data received, read timed out");
                return;
            }
            // Shortens the last wait so that the limit is met on time: with a limit of 1000 ms and
            // 990 ms of silence, it waits 10 ms and not 25.
            wait = std::min(wait, timeouts_.idle - quiet);
        }
        // Returns early on socket activity. curl_multi_poll also waits when curl has no socket
        // open yet, so the loop does not spin during name resolution.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())),
                        nullptr);
    }
}

// Headers that arrived count as success even when the transfer failed in the same round;
// next_chunk then reports that error after the bytes received.
Result<void> HttpTransfer::wait_for_headers() {
    drive([this] { return headers_done_; });
    if (headers_done_)
        return {};
    if (error_)
        return std::unexpected(transfer_error());
    return fail("error sending request: no response was received");
}

// Hands out buffered bytes first, then the error, then an empty optional for the end of the body.
// The swap gives away all that has gathered, so a chunk's size follows from the network and not
// from a fixed block.
Result<std::optional<std::string>> HttpTransfer::next_chunk() {
    if (pending_.empty() && !done_)
        drive([this] { return !pending_.empty(); });
    if (!pending_.empty()) {
        std::string piece;
        piece.swap(pending_);
        return std::optional<std::string>(std::move(piece));
    }
    if (error_)
        return std::unexpected(transfer_error());
    return std::optional<std::string>();
}

// ---------------------------------------------------------------------------------------

HttpResponseStream::HttpResponseStream(std::unique_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;
HttpResponseStream::~HttpResponseStream() = default;

// Needs a live transfer: after a move the source's pointer is null, and its accessors must not be
// called.
int HttpResponseStream::status() const {
    return transfer_->status();
}
const HttpHeaders& HttpResponseStream::headers() const {
    return transfer_->headers();
}
std::optional<std::string> HttpResponseStream::header(std::string_view name) const {
    return find_header(transfer_->headers(), name);
}

Result<std::optional<std::string>> HttpResponseStream::next_chunk() {
    return transfer_->next_chunk();
}

Result<std::string> HttpResponseStream::read_to_end() {
    return read_bounded(kMaxResponseBodyBytes);
}

// A 2xx body over the limit is an error, since a cut answer could be mistaken for a whole one. For
// other statuses the body is cut silently, at kMaxErrorBodyBytes or the caller's limit, whichever
// is smaller.
Result<std::string> HttpResponseStream::read_bounded(std::size_t max_body_bytes) {
    const bool success = status() >= 200 && status() <= 299;
    bool truncated = false;
    auto body = read_up_to(success ? max_body_bytes : std::min(max_body_bytes, kMaxErrorBodyBytes),
                           &truncated);
    if (body && truncated && success)
        return fail("error decoding response body: the response body is too large");
    return body;
}

// A failure in mid-body discards what was collected and returns only the error.
Result<std::string> HttpResponseStream::read_up_to(std::size_t limit, bool* truncated) {
    std::string all;
    if (truncated != nullptr)
        *truncated = false;
    for (;;) {
        auto piece = transfer_->next_chunk();
        if (!piece)
            return std::unexpected(piece.error());
        if (!*piece)
            return all;
        // `all` never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
        // 8 bytes held, a piece of 5 adds 2 and sets the flag; a piece of 2 fits exactly, and the
        // flag is set only if more bytes follow.
        if ((*piece)->size() > limit - all.size()) {
            all.append(**piece, 0, limit - all.size());
            if (truncated != nullptr)
                *truncated = true;
            return all;
        }
        all += **piece;
    }
}

// ---------------------------------------------------------------------------------------

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    global_init_once();
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    if (state->options.reuse_connections) {
        // Each transfer has a multi handle of its own, so without a share every request would
        // begin with no open connection to reuse.
        state->share = curl_share_init();
        if (state->share == nullptr)
            return fail("error building HTTP client: out of memory");
        // The lock functions are needed because transfers on different threads may use the share
        // at the same time. The raw State pointer stays valid when the HttpClient is moved,
        // because the State lives on the heap.
        curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, &State::lock);
        curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
        curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
        curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    return HttpClient(std::move(state));
}

const HttpClientOptions& HttpClient::options() const {
    return state_->options;
}

// Returns once the final headers are in, with the body still to be read. Any HTTP status counts as
// success here; only a refused request or a failed transfer is an error.
Result<HttpResponseStream> HttpClient::open(const HttpRequest& request) const {
    auto transfer = HttpTransfer::start(state_, request);
    if (!transfer)
        return std::unexpected(transfer.error());
    if (auto ok = (*transfer)->wait_for_headers(); !ok)
        return std::unexpected(ok.error());
    return HttpResponseStream(std::move(*transfer));
}

// Reads the whole body within the request's own limit. The transfer is released when the local
// stream goes out of scope, after status and headers have been copied.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    auto stream = open(request);
    if (!stream)
        return std::unexpected(stream.error());
    auto body = stream->read_bounded(request.max_body_bytes);
    if (!body)
        return std::unexpected(body.error());
    return HttpResponse{stream->status(), stream->headers(), std::move(*body)};
}

}  // namespace tarnwick::platform
