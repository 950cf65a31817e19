/*
 * Runs one instance of the program for a test suite through a WebDriver process and talks to it
 * over HTTP. start_app makes a data folder, spawns the driver and opens a session; stop_app undoes
 * this in reverse, and stop_driver also serves between start attempts. Page access funnels through
 * command, which needs a live client_ and session_: script and async_script build on it, and
 * invoke builds on async_script plus the helper that wait_for_shell installs. Window state, key
 * presses and the file chooser lie outside the page, so those go through X tools run by
 * run_capture.
 */
#include "desktop_fixture.h"

#include "support/processes.h"
#include "utils/encoding.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

extern char** environ;

namespace tarnwick::testing::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only standard output is collected and the exit status is dropped, so a command that fails and
// one that prints nothing look the same. Callers add 2>&1 or 2>/dev/null to choose what happens to
// error text.
std::string run_capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 4096> buf{};
        std::size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}

// `args` must not be empty, since its first entry is the program, looked up on PATH. The child
// inherits this process's environment as it is now, so variables meant for it have to be set
// before the call. Returns -1 when it could not be started; otherwise the caller has to reap the
// child.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// Gives the exit code only for a child that exited by itself: exit(0) gives 0, while one ended by
// a signal, or killed here for overstaying, gives nullopt.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so only its own pid counts as
    // the end.
    const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        kill(pid, SIGKILL);
        // SIGKILL can't be ignored, so this blocking wait is short; it collects the child so that
        // no zombie stays behind.
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname reads back below. The socket
    // is closed before returning, so the number is not reserved for the caller.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string map_state() {
    auto out = run_capture("xwininfo -name Tarnwick 2>/dev/null");
    auto at = out.find("Map State: ");
    if (at == std::string::npos)
        return "";
    auto end = out.find('\n', at);
    // 11 is the length of "Map State: ". For "  Map State: IsViewable\n", at is 2 and end is 23,
    // so 10 characters are taken from position 13: "IsViewable".
    return out.substr(at + 11, end - at - 11);
}

// Everything but the unreserved URL characters is escaped, the slash included, so a whole path
// becomes one segment: "/a b" gives "%2Fa%20b".
std::string percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes have to be unsigned: a negative char is not valid for isalnum and would index
    // before the start of `hex`. UTF-8 text is escaped byte by byte, so "é" becomes "%C3%A9".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

namespace {

// Installed into the page once: invocations with ids of their own, and a record of the events
// and channel messages that arrive. It wraps the page's receiver, so the page keeps working.
constexpr const char* kHelper = R"JS(
if (!window.__desktopTest) {
  const ipc = window.__TARNWICK_IPC__;
  const inner = ipc.receiver;
  const t = { next: 1000000, pending: new Map(), events: [], channels: [], arrivals: [] };
  ipc.receiver = (messages) => {
    for (const m of messages) {
      if (m.kind === "reply" || m.kind === "channel") t.arrivals.push(m);
      if (m.kind === "reply" && t.pending.has(m.id)) {
        const p = t.pending.get(m.id);
        t.pending.delete(m.id);
        (m.ok ? p.resolve : p.reject)(m.value);
      } else if (m.kind === "event") {
        t.events.push(m);
      } else if (m.kind === "channel") {
        t.channels.push(m);
      }
    }
    if (inner) inner(messages);
  };
  t.invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = t.next++;
    t.pending.set(id, { resolve, reject });
    ipc.post(JSON.stringify({ id, cmd, args: args || {} }));
  });
  t.call = (cmd, args, done) => t.invoke(cmd, args).then(
    (value) => done({ ok: true, value }), (value) => done({ ok: false, value }));
  window.__desktopTest = t;
}
)JS";

}  // namespace

// The ASSERT macros return from this function only, which is why it has to be void. Environment
// variables the program needs must be set before the call, because the driver is spawned with a
// copy of them and starts the program in turn.
void DesktopFixture::start_app() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarnwick-desktop-XXXXXX";
    data_home_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    fs::create_directories(TARNWICK_DESKTOP_OUT_DIR);

    const json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", TARNWICK_APP_BIN}, {"args", json::array({"--automation"})}}}}}}}};
    // WebKitWebDriver picks a free port for the program's inspector and lets it go before the
    // program binds it; on a busy machine another process can take it first ("Address already
    // in use"), and that session never answers. A new driver picks a new port.
    std::string refusal;
    for (int attempt = 1; attempt <= 3 && session_.empty(); ++attempt) {
        if (attempt > 1) {
            // The program that driver started for the session that never came.
            for (const tarnwick::testing::ProcessInfo& p : tarnwick::testing::running_processes())
                if (p.ppid == driver_pid_)
                    kill(p.pid, SIGKILL);
            // This comes after the kill above because the parent pid matches only while the driver
            // lives. It also waits for the window and the bus name to go, so the next attempt
            // doesn't hand over to the previous program.
            stop_driver();
        }
        port_ = free_port();
        driver_pid_ = spawn({TARNWICK_WEBDRIVER_BIN, "--port=" + std::to_string(port_)});
        ASSERT_GT(driver_pid_, 0);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_connection_timeout(scaled(5s));
        client_->set_read_timeout(scaled(90s));
        // A result converts to true for any HTTP answer, whatever its status; only a failed
        // connection or a timeout keeps this polling.
        ASSERT_TRUE(eventually([] { return static_cast<bool>(client_->Get("/status")); }))
            << "WebKitWebDriver did not answer";
        auto res = client_->Post("/session", caps.dump(), "application/json");
        if (!res) {
            refusal = "no answer to the new session";
            continue;
        }
        // With exceptions turned off, unparsable text gives a discarded value, which is not an
        // object and so falls into the refusal below.
        auto body = json::parse(res->body, nullptr, false);
        if (!body.is_object() || !body.contains("value") || !body["value"].is_object() ||
            !body["value"].contains("sessionId")) {
            refusal = res->body;
            continue;
        }
        // Kept as a path prefix, to which command() appends: id "ab12" and "/element" give
        // "/session/ab12/element". A non-empty value also ends the loop.
        session_ = "/session/" + body["value"]["sessionId"].get<std::string>();
    }
    ASSERT_FALSE(session_.empty()) << refusal;
    ASSERT_TRUE(wait_for_shell()) << "the shell did not come up: "
                                  << script("return document.body.innerText;");
}

// The driver; returns once its program is gone.
void DesktopFixture::stop_driver() {
    if (driver_pid_ > 0) {
        // Collected before the driver is signalled: once it has died, its children get another
        // parent and could no longer be found by ppid.
        std::vector<pid_t> programs;
        for (const tarnwick::testing::ProcessInfo& p : tarnwick::testing::running_processes())
            if (p.ppid == driver_pid_)
                programs.push_back(p.pid);
        kill(driver_pid_, SIGTERM);
        reap(driver_pid_, 5s);
        driver_pid_ = -1;
        // A program that outlives its driver (and its deleted session) is given a moment,
        // then ended: the waits below are for it to be gone.
        const auto gone = [](pid_t pid) {
            const auto p = tarnwick::testing::process_info(pid);
            // A zombie counts as gone: it has stopped running, and it is not this process's child,
            // so it can't be reaped from here.
            return !p || p->state == 'Z';
        };
        for (pid_t pid : programs) {
            if (!eventually([&] { return gone(pid); }, 10s)) {
                std::cerr << "[desktop] the program " << pid << " outlived its driver: killed\n";
                kill(pid, SIGKILL);
            }
        }
    }
    client_.reset();
    // The next program would hand over to this one (single instance) if it lingered:
    // wait for the window to go and for the application's name to be free on the bus.
    eventually([] { return map_state().empty(); });
    // gdbus prints "(false,)" once nobody owns the name.
    eventually([] {
        return run_capture(
                   "gdbus call --session --dest org.freedesktop.DBus --object-path "
                   "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
                   "org.tarnwick.app 2>&1")
                   .find("false") != std::string::npos;
    });
}

// The session is deleted first, while the driver can still answer, and the data folder goes last,
// after the wait for the program that writes to it. Clearing session_ lets a later start_app enter
// its loop again.
void DesktopFixture::stop_app() {
    if (client_ && !session_.empty())
        client_->Delete(session_);
    session_.clear();
    stop_driver();
    std::error_code ec;
    if (!data_home_.empty())
        fs::remove_all(data_home_, ec);
    data_home_.clear();
}

void clear_proxy_environment() {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"})
        unsetenv(name);
}

std::set<std::string> visible_windows() {
    std::set<std::string> out;
    // The name is a regular expression: '.' needs at least one character, so windows without a
    // title are left out.
    std::istringstream lines(run_capture("xdotool search --onlyvisible --name '.' 2>/dev/null"));
    for (std::string w; std::getline(lines, w);)
        if (!w.empty())
            out.insert(w);
    return out;
}

std::string DesktopFixture::find(const std::string& using_, const std::string& value) {
    const json found = command("POST", "/element", {{"using", using_}, {"value", value}});
    // When nothing matches, the answer is an error object without the element key, which becomes
    // "".
    return found.is_object() && found.contains(kElementKey) ? found[kElementKey].get<std::string>()
                                                            : "";
}

std::string DesktopFixture::find_shown(const std::string& xpath, std::chrono::milliseconds limit) {
    std::string id;
    eventually(
        [&] {
            id = find(xpath);
            return !id.empty();
        },
        limit);
    return id;
}

bool DesktopFixture::click(const std::string& xpath) {
    bool clicked = false;
    eventually([&] {
        const std::string id = find(xpath);
        // A successful click answers null and a failed one an error object. The element is looked
        // up anew on each try, since the page may have replaced it meanwhile.
        clicked = !id.empty() && command("POST", fmt::format("/element/{}/click", id)).is_null();
        return clicked;
    });
    return clicked;
}

void DesktopFixture::hover(const std::string& id) {
    const json move = {{"type", "pointerMove"},
                       {"duration", 0},
                       {"origin", {{kElementKey, id}}},
                       {"x", 0},
                       {"y", 0}};
    // The lists are built with json::array because a brace list made up of pairs that start with a
    // string would turn into an object.
    command("POST", "/actions",
            {{"actions", json::array({{{"type", "pointer"},
                                       {"id", "mouse"},
                                       {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions", json::array({move})}}})}});
}

bool DesktopFixture::page_shows(const std::string& text, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            // The text travels as an argument, so quotes in it need no escaping. An error object
            // is not equal to true and simply leads to another try.
            return script("return document.body.innerText.includes(arguments[0]);",
                          json::array({text})) == json(true);
        },
        limit);
}

bool DesktopFixture::answer_file_chooser(const std::string& id, const fs::path& file,
                                         const std::function<bool()>& chosen) {
    if (id.empty())
        return false;
    // Taken before the click, so that windows already open are not mistaken for the chooser.
    const auto before = visible_windows();
    script("arguments[0].click(); return true;", json::array({json{{kElementKey, id}}}));
    // GTK's chooser is the one new visible window.
    std::string window;
    const bool opened = eventually([&] {
        for (const auto& w : visible_windows())
            if (!before.count(w))
                window = w;
        return !window.empty();
    });
    if (!opened) {
        ADD_FAILURE() << "no dialog window appeared";
        return false;
    }
    std::this_thread::sleep_for(scaled(500ms));
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 && !visible_windows().count(window))
            break;  // the chooser took an answer; only `chosen` can tell which
        run_capture(fmt::format("xdotool windowfocus --sync {} 2>&1", window));
        // The location field, emptied of whatever an earlier try left in it.
        run_capture("xdotool key --clearmodifiers ctrl+l 2>&1");
        run_capture("xdotool key --clearmodifiers ctrl+a BackSpace 2>&1");
        // The path stands in single quotes for the shell, which keeps spaces intact; it must not
        // contain a single quote itself.
        run_capture(fmt::format("xdotool type --delay 5 '{}' 2>&1", file.string()));
        std::this_thread::sleep_for(scaled(300ms));
        run_capture("xdotool key --clearmodifiers Return 2>&1");
        // Not yet: the keys may have been lost, and are typed again after a while.
        if (eventually(chosen, 10s))
            return true;
    }
    // Reached when the chooser has closed or the tries are used up; the result may still be on its
    // way, so it gets the full default wait.
    return eventually(chosen);
}

// The fake has to be up before start_app, because its origin reaches the program through the
// environment, which is copied when the driver is spawned.
void GroqDesktopFixture::start_with_groq(const std::string& key, std::chrono::milliseconds delay) {
    groq_ = std::make_unique<FakeGroq>();
    groq_->accept_only_key(key);
    groq_->whisper().set_delay(delay);
    setenv("TARNWICK_GROQ_ORIGIN", groq_->origin().c_str(), 1);
    file_manager_ = std::make_unique<FileManagerStandIn>();
    clear_proxy_environment();
    start_app();
}

// The program stops first, so the fakes are still there for whatever it does until its end.
void GroqDesktopFixture::stop_with_groq() {
    stop_app();
    file_manager_.reset();
    groq_.reset();
    unsetenv("TARNWICK_GROQ_ORIGIN");
}

bool DesktopFixture::wait_for_shell() {
    // The shell marks the root once its first render is on screen.
    const bool ready = eventually([] {
        return script("return document.documentElement.hasAttribute('data-shell-ready');") ==
               json(true);
    });
    // Runs after each page load, as the helper lives on `window` and goes with the old document.
    // invoke depends on it; a second run on the same page changes nothing.
    return ready && script(std::string(kHelper) + "return true;") == json(true);
}

std::string DesktopFixture::card_text(const std::string& id, const std::string& test_id,
                                      const std::string& then) {
    auto v = script(
        "const e = document.querySelector(`[data-testid=\"task-detail\"] "
        "[data-subtask-id=\"${arguments[0]}\"] [data-testid=\"${arguments[1]}\"] "
        "${arguments[2]}`);"
        "return e ? e.textContent : null;",
        json::array({id, test_id, then}));
    return v.is_string() ? v.get<std::string>() : std::string("<none>");
}

bool DesktopFixture::reload() {
    // The timer lets this script return its answer before the page is torn down.
    script("setTimeout(() => location.reload(), 0); return true;");
    // The old document may answer once more before it goes.
    eventually([] { return script("return !window.__desktopTest;") == json(true); });
    return wait_for_shell();
}

// Returns the "value" of the driver's answer whatever the HTTP status. A driver error, a lost
// connection and an unreadable answer all come back as an object with "error", while null is the
// success of commands that yield nothing. `body` is sent only with POST, which also stands for any
// method other than GET and DELETE.
json DesktopFixture::command(const std::string& method, const std::string& path, const json& body) {
    httplib::Result res = method == "GET" ? client_->Get(session_ + path)
                          : method == "DELETE"
                              ? client_->Delete(session_ + path)
                              : client_->Post(session_ + path, body.dump(), "application/json");
    if (!res)
        return json{{"error", "no answer"}};
    auto v = json::parse(res->body, nullptr, false);
    return v.is_object() && v.contains("value") ? v["value"] : json{{"error", res->body}};
}

json DesktopFixture::script(const std::string& source, const json& args) {
    return command("POST", "/execute/sync", {{"script", source}, {"args", args}});
}

json DesktopFixture::async_script(const std::string& source, const json& args) {
    // The driver appends its callback after `args`, so the snippet's own arguments keep their
    // places from 0 on.
    std::string body = "const done = arguments[arguments.length - 1];\n";
    body += source;
    return command("POST", "/execute/async", {{"script", body}, {"args", args}});
}

json DesktopFixture::invoke(const std::string& cmd, const json& args) {
    return async_script("window.__desktopTest.call(arguments[0], arguments[1], done);",
                        json::array({cmd, args}));
}

std::string DesktopFixture::log_text() {
    std::string all;
    std::error_code ec;
    // With `ec`, a log folder that does not exist yet gives an empty text instead of an exception.
    // Files come in no fixed order, so the position of a line doesn't tell its time across files.
    for (const auto& e :
         fs::directory_iterator(fs::path(data_home_) / "org.tarnwick.app" / "logs", ec)) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

bool DesktopFixture::save_screenshot(const std::string& name) {
    const json png = command("GET", "/screenshot");
    if (!png.is_string())
        return false;
    const auto bytes = tarnwick::utils::base64_decode(png.get<std::string>());
    if (!bytes)
        return false;
    const std::filesystem::path out = std::filesystem::path(TARNWICK_DESKTOP_OUT_DIR) / name;
    std::filesystem::create_directories(out.parent_path());
    // The stream is a temporary, closed at the end of this statement, so file_size below sees the
    // complete file.
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    return std::filesystem::file_size(out) > 1000;
}

bool DesktopFixture::use_theme(const std::string& theme) {
    script("localStorage.setItem('tarnwick-ui-theme', arguments[0]); return true;",
           json::array({theme}));
    return reload();
}

}  // namespace tarnwick::testing::desktop
