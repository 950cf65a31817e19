#pragma once

// The Files API of the Gemini fake, in the service's documented form:
//   POST   /upload/v1beta/files        the resumable start: "X-Goog-Upload-Protocol: resumable",
//          "X-Goog-Upload-Command: start", the declared "X-Goog-Upload-Header-Content-Length"
//          and "-Content-Type", "Content-Type: application/json" and {"file": {"display_name"}};
//          answers 200 with "x-goog-upload-url" = origin + "/upload/v1beta/files?upload_id=<n>
//          &upload_protocol=resumable". Any other form of upload gets 400 INVALID_ARGUMENT.
//   POST   that address                "X-Goog-Upload-Command: upload, finalize",
//          "X-Goog-Upload-Offset: 0" and exactly the declared bytes (no key needed: the upload
//          id is the credential); stores the file "files/file-<n>" and answers {"file": record}.
//   GET    /v1beta/files/<id>          the record (not wrapped); 404 for a file it does not hold
//   DELETE /v1beta/files/<id>          removes the file ({}); 404 for one it does not hold
// A file goes through the scripted states (by default "ACTIVE" at once): the upload's answer
// gives the first, every GET the next, the last one stays. A generation request may name only
// files it holds that are "ACTIVE": 400 INVALID_ARGUMENT for others, 400 FAILED_PRECONDITION
// while one is still processing.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_servers.h"

namespace tarnwick::testing {

class FakeGeminiFiles {
  public:
    struct File {
        std::string name;          // "files/file-<n>"
        std::string display_name;  // as the start declared it
        std::string mime_type;     // as the start declared it
        std::string uri;
        std::size_t size_bytes = 0;
        std::vector<std::string> states;  // the ones it goes through
        std::size_t gets = 0;             // GETs answered
        bool deleted = false;
    };

    // The states of files stored from now on (at least one).
    void set_states(std::vector<std::string> states);
    // The same for files whose display name contains `text`; these go before set_states.
    void set_states_for(std::string text, std::vector<std::string> states);

    // Every file stored, deleted ones included, in the order they were stored.
    std::vector<File> files() const;
    // Names of the files stored and not deleted.
    std::vector<std::string> live_files() const;

    // The refusal of a generation request that names `uri`, or nothing when it may use it.
    std::optional<FakeReply> refuse_use(std::string_view uri) const;

    // The routes above, for the Gemini fake (which checks the key first); `origin` is its own.
    FakeReply start(const RecordedRequest& r, const std::string& origin);
    FakeReply finalize(const RecordedRequest& r, const std::string& origin);
    FakeReply get(const RecordedRequest& r);
    FakeReply remove(const RecordedRequest& r);
    // GET /v1beta/files: {"files": [record, ...]} of the files not deleted (one page).
    FakeReply list();

  private:
    struct Session {
        std::string display_name;
        std::string mime_type;
        std::size_t length = 0;
    };
    static std::string state_of(const File& f);
    static std::string record(const File& f, bool wrapped);
    File* find(std::string_view name);
    const File* find_by_uri(std::string_view uri) const;

    mutable std::mutex mu_;
    std::vector<std::string> states_{"ACTIVE"};
    std::vector<std::pair<std::string, std::vector<std::string>>> states_for_;
    std::map<std::string, Session> sessions_;
    std::vector<File> files_;
    std::size_t next_id_ = 1;
    std::size_t next_upload_ = 1;
};

}  // namespace tarnwick::testing
