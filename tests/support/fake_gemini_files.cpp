/*
 * Plays the upload, lookup, list and delete routes from memory. start checks the headers and opens
 * a session under a fresh upload id; finalize finds that session, turns it into a stored file and
 * drops it; get, list, remove and refuse_use then work on the stored files. The number of GETs a
 * file has answered decides the state it reports. The public methods take mu_ and the private
 * helpers do not, so find and find_by_uri must be called with the lock already held.
 */
#include "support/fake_gemini_files.h"

#include <algorithm>
#include <cctype>

#include "utils/json_text.h"

namespace tarnwick::testing {

namespace {

constexpr const char* kFakeTime = "2025-01-01T00:00:00.000000Z";
constexpr const char* kFakeExpiry = "2025-01-03T00:00:00.000000Z";

FakeReply invalid(std::string_view message) {
    return FakeReply::json(400, FakeGemini::error_body(400, "INVALID_ARGUMENT", message));
}

// Refuses empty text, signs and blanks. start relies on this, since std::stoul throws on text
// without a number and accepts "-5".
bool is_digits(std::string_view text) {
    // The parameter is unsigned because std::isdigit is undefined for negative values other than
    // EOF.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
}

// "files/<id>" from "/v1beta/files/<id>".
std::string file_name_of(const RecordedRequest& r) {
    // Cuts by length without comparing the prefix, so the path must already be known to start with
    // "/v1beta/"; substr throws when it has fewer than 8 characters.
    return r.path.substr(std::string_view("/v1beta/").size());
}

}  // namespace

void FakeGeminiFiles::set_states(std::vector<std::string> states) {
    std::lock_guard lock(mu_);
    // An empty list is ignored, because state_of indexes up to size() - 1 and needs at least one
    // entry.
    if (!states.empty())
        states_ = std::move(states);
}

// Rules stay in call order and finalize takes the first that matches, so a second rule for the
// same text has no effect. An empty text matches every display name.
void FakeGeminiFiles::set_states_for(std::string text, std::vector<std::string> states) {
    std::lock_guard lock(mu_);
    if (!states.empty())
        states_for_.emplace_back(std::move(text), std::move(states));
}

std::vector<FakeGeminiFiles::File> FakeGeminiFiles::files() const {
    std::lock_guard lock(mu_);
    return files_;
}

std::vector<std::string> FakeGeminiFiles::live_files() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const File& f : files_)
        if (!f.deleted)
            names.push_back(f.name);
    return names;
}

// The GET count is the index, held at the last entry. With {"PROCESSING", "ACTIVE"} the upload's
// answer (gets = 0) says PROCESSING, and the first GET and all later ones say ACTIVE.
std::string FakeGeminiFiles::state_of(const File& f) {
    return f.states[std::min(f.gets, f.states.size() - 1)];
}

std::string FakeGeminiFiles::record(const File& f, bool wrapped) {
    nlohmann::json file = {{"name", f.name},
                           {"displayName", f.display_name},
                           {"mimeType", f.mime_type},
                           {"sizeBytes", std::to_string(f.size_bytes)},
                           {"createTime", kFakeTime},
                           {"updateTime", kFakeTime},
                           {"expirationTime", kFakeExpiry},
                           {"sha256Hash", "ZmFrZQ=="},
                           {"uri", f.uri},
                           {"state", state_of(f)},
                           {"source", "UPLOADED"}};
    if (state_of(f) == "FAILED")
        file["error"] = {{"code", 400}, {"message", "The audio could not be processed."}};
    return (wrapped ? nlohmann::json{{"file", file}} : file).dump();
}

// The pointer leads into files_, so use it only while mu_ is held: a later push_back may move the
// elements.
FakeGeminiFiles::File* FakeGeminiFiles::find(std::string_view name) {
    for (File& f : files_)
        if (f.name == name && !f.deleted)
            return &f;
    return nullptr;
}

// Compares the whole URI, origin included, so the bare name "files/file-1" finds nothing.
const FakeGeminiFiles::File* FakeGeminiFiles::find_by_uri(std::string_view uri) const {
    for (const File& f : files_)
        if (f.uri == uri && !f.deleted)
            return &f;
    return nullptr;
}

std::optional<FakeReply> FakeGeminiFiles::refuse_use(std::string_view uri) const {
    std::lock_guard lock(mu_);
    const File* f = find_by_uri(uri);
    if (f == nullptr)
        return invalid("File not found or not accessible.");
    // Reading the state here counts no GET: a file that is still processing stays refused until
    // enough GETs have moved it on.
    if (state_of(*f) != "ACTIVE") {
        return FakeReply::json(
            400, FakeGemini::error_body(400, "FAILED_PRECONDITION",
                                        "The File " + f->name +
                                            " is not in an ACTIVE state and usage is not allowed."));
    }
    return std::nullopt;
}

FakeReply FakeGeminiFiles::start(const RecordedRequest& r, const std::string& origin) {
    if (r.header("x-goog-upload-protocol") != "resumable" ||
        r.header("x-goog-upload-command") != "start") {
        return invalid("This fake takes uploads in the resumable protocol only.");
    }
    const auto length = r.header("x-goog-upload-header-content-length");
    const auto type = r.header("x-goog-upload-header-content-type");
    if (!length || !is_digits(*length) || !type || type->empty())
        return invalid("The upload must declare its length and type.");
    if (r.header("content-type") != "application/json")
        return invalid("The start of an upload is JSON.");
    // Broken JSON gives a discarded value instead of an exception; it is not an object, so it gets
    // the 400 below. An empty body skips these checks and leaves the display name empty.
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::string display_name;
    if (!r.body.empty()) {
        if (!body.is_object() || (body.contains("file") && !body["file"].is_object()))
            return invalid("Invalid JSON payload received.");
        if (body.contains("file") && body["file"].contains("display_name")) {
            if (!body["file"]["display_name"].is_string())
                return invalid("Invalid JSON payload received.");
            display_name = body["file"]["display_name"].get<std::string>();
        }
    }
    std::string id;
    {
        // Reached only after all checks, so a refused start uses up no upload number.
        std::lock_guard lock(mu_);
        id = "upload-" + std::to_string(next_upload_++);
        sessions_[id] = Session{display_name, *type, std::stoul(*length)};
    }
    FakeReply reply = FakeReply::text(200, "", "text/plain");
    reply.headers = {
        {"x-goog-upload-url",
         origin + "/upload/v1beta/files?upload_id=" + id + "&upload_protocol=resumable"},
        {"x-goog-upload-status", "active"}};
    return reply;
}

FakeReply FakeGeminiFiles::finalize(const RecordedRequest& r, const std::string& origin) {
    // A missing id becomes "", which matches no session, since the ids made by start begin with
    // "upload-".
    const std::string id = r.param("upload_id").value_or("");
    if (r.header("x-goog-upload-command") != "upload, finalize" ||
        r.header("x-goog-upload-offset") != "0") {
        return invalid("This fake takes the bytes in one upload, finalize command at offset 0.");
    }
    std::lock_guard lock(mu_);
    const auto session = sessions_.find(id);
    if (session == sessions_.end())
        return FakeGemini::not_found();
    // A wrong length leaves the session in place, so the bytes can be sent again under the same
    // id.
    if (r.body.size() != session->second.length) {
        return invalid("Upload length " + std::to_string(r.body.size()) + " is not the declared " +
                       std::to_string(session->second.length) + ".");
    }
    File f;
    // Numbered apart from uploads: a start that is never finalized leaves no gap in the file
    // names.
    f.name = "files/file-" + std::to_string(next_id_++);
    f.display_name = session->second.display_name;
    f.mime_type = session->second.mime_type;
    f.uri = origin + "/v1beta/" + f.name;
    f.size_bytes = r.body.size();
    // Copied into the file, so later calls of set_states do not change files already stored.
    f.states = states_;
    for (const auto& [text, states] : states_for_)
        if (f.display_name.find(text) != std::string::npos) {
            f.states = states;
            break;
        }
    // Only after the last use of the iterator. A second finalize with this id then gets the
    // not-found answer.
    sessions_.erase(session);
    files_.push_back(f);
    FakeReply reply = FakeReply::json(200, record(f, true));
    reply.headers = {{"x-goog-upload-status", "final"}};
    return reply;
}

FakeReply FakeGeminiFiles::get(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    File* f = find(file_name_of(r));
    if (f == nullptr)
        return FakeGemini::not_found();
    // Counted before the record is built, so the first GET already shows the second state.
    ++f->gets;
    return FakeReply::json(200, record(*f, false));
}

FakeReply FakeGeminiFiles::list() {
    std::lock_guard lock(mu_);
    nlohmann::json files = nlohmann::json::array();
    // Listing counts no GET, so it moves no file to its next state. record returns text, which is
    // parsed back to nest it in the array.
    for (const File& f : files_)
        if (!f.deleted)
            files.push_back(nlohmann::json::parse(record(f, false)));
    return FakeReply::json(200, nlohmann::json{{"files", files}}.dump());
}

FakeReply FakeGeminiFiles::remove(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    File* f = find(file_name_of(r));
    if (f == nullptr)
        return FakeGemini::not_found();
    // The entry stays, marked, so files() still shows it while a second DELETE gets the not-found
    // answer.
    f->deleted = true;
    return FakeReply::json(200, "{}");
}

}  // namespace tarnwick::testing
