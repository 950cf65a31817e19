// Replays the fuzz targets' seed corpora and the inputs that once crashed a reader
// (tests/fuzz/corpus/<target>/, tests/fuzz/regressions/<target>/) through the same readers the
// targets call, so that they stay covered in the ordinary build and in the sanitizer build,
// without clang.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/ai_subtitles/executor/subtitle_parsers.h"
#include "commands/ai_subtitles/store/translation_progress.h"
#include "commands/pre_analysis/response_parse.h"
#include "commands/streaming_gemini/collect_stream.h"
#include "commands/streaming_gemini/sse_parser.h"
#include "commands/subtitle_burn/cue_parsers.h"
#include "commands/subtitle_refine/answer_parsing.h"
#include "commands/subtitle_refine/audio_answer_validation.h"
#include "commands/updater/manifest.h"
#include "commands/updater/minisign.h"
#include "commands/updater/package_archive.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/plain_json_agreement.h"
#include "fuzz/test_keys.h"
#include "language_utils/char_classes.h"
#include "main/dispatch_protocol.h"
#include "security/checksum_manifest.h"
#include "segmentation/subtitle_segment.h"
#include "services/whisper/whisper_records.h"
#include "shell/asset_protocol.h"
#include "shell/asset_scope.h"
#include "shell/media_server.h"
#include "support/fake_update_server.h"
#include "support/golden.h"
#include "support/temp_data_dir.h"
#include "utils/json_text.h"
#include "utils/lenient_json.h"
#include "utils/strict_json.h"

namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tarnwick;
namespace ai = commands::ai_subtitles;
namespace refine = commands::subtitle_refine;
namespace sg = commands::streaming_gemini;
namespace updater = commands::updater;

// Each fuzz target has a function or lambda here that runs an input's bytes through the target's
// readers. replays() maps folder names to them, and replay_all() walks a corpus root and calls the
// one named like the folder. Many results are dropped, since finishing without a crash is the main
// check; expectations stand where a reader's result has a rule to keep. The media replays build
// their own folder and scope for each input, so no file or permission carries over to the next.
constexpr std::string_view kNul("\0", 1);

void subtitles(std::string_view text) {
    ai::parse_subtitle_file_to_segments(text, "a.srt");
    ai::parse_subtitle_file_to_segments(text, "a.vtt");
    ai::parse_subtitle_file_to_transcript_segments(text, "a.ass");
    ai::parse_subtitle_time_value(text);
    ai::parse_ass_time(text);
    ai::clean_subtitle_text(text);
    const auto markup = ai::parse_cue_markup(text, "a.srt");
    // Cues and markup are read from the same text under the same name, so the two calls below get
    // a pair that belongs together.
    auto cues = ai::parse_subtitle_file_to_segments(text, "a.srt");
    ai::keep_styling_tags(cues, markup);
    ai::restore_cue_markup(cues, markup);
    ai::parse_cue_markup(text, "a.vtt");
}

// A cue from any of the three parsers must have text and end strictly after it starts, so one from
// 2.0 to 2.0 fails.
void burn_cues(std::string_view text) {
    namespace burn = commands::subtitle_burn;
    // The braced list is built in full before the loop starts, so all three parsers run even if
    // the first finds no cue, and it lives until the loop ends.
    for (const auto& cues :
         {burn::parse_srt_cues(text), burn::parse_vtt_cues(text), burn::parse_ass_cues(text)})
        for (const auto& cue : cues) {
            EXPECT_FALSE(cue.text.empty());
            EXPECT_GT(cue.end, cue.start);
            cue.to_json();
        }
    burn::parse_subtitle_time(text);
}

void whisper_json(std::string_view text) {
    auto read = tarnwick::services::whisper::read_whisper_verbose_json(text);
    // Segments and words are optional independently of each other, so each is tested before it is
    // dereferenced.
    if (read && read->segments)
        tarnwick::services::whisper::segments_to_json(*read->segments);
    if (read && read->words)
        tarnwick::services::whisper::words_to_json(*read->words);
}

// Serves the text as a series of body chunks, so that the stream parser also has to join events
// that are split between chunks.
void gemini_stream(std::string_view text) {
    sg::parse_chunk_json(text);
    tarnwick::language_utils::trim_unicode_whitespace(text);
    auto parts = fuzz::pieces(text);
    std::size_t next = 0;
    // Each call hands over the next piece; an empty optional, not an empty string, marks the end.
    // The lambda refers to parts and next, so both must outlive the stream, which is used up
    // within the last statement.
    sg::BodyChunkSource body = [&]() -> Result<std::optional<std::string>> {
        if (next == parts.size())
            return std::optional<std::string>{};
        return std::optional<std::string>(std::string(parts[next++]));
    };
    sg::collect_stream_text(sg::parse_sse_stream(std::move(body), 4096));
}

void refine_answer(std::string_view text) {
    std::vector<refine::SubtitleWord> words;
    // Words w0 to w39 start every 0.5 s and last 0.4 s, so w39 runs from 19.5 to 19.9. The 39
    // passed below equals the last index and has to follow a change of the count.
    for (int i = 0; i < 40; ++i)
        words.push_back({"w" + std::to_string(i), i * 0.5, i * 0.5 + 0.4});
    const std::vector<refine::SubtitleSegment> first_pass = {
        {0.0, 1.5, "hello there"}, {1.5, 3.0, "general kenobi"}, {3.0, 4.2, "you are a bold one"}};
    // Each step works on the result of the one inside it. The repair then gets the raw text as
    // well, and so meets input that the earlier steps would have changed.
    refine::try_fix_truncated_json(
        refine::cleanup_json_trailing_commas(refine::extract_json_from_response(text)));
    refine::try_fix_truncated_json(text);
    refine::parse_chunk_response(text, words, 39);
    refine::parse_refinement_response(text, first_pass);
    refine::extract_complete_objects(text);
}

// A refusal is a valid outcome. Text that was repaired has to parse, and repairing it a second
// time must change nothing.
void lenient_json(std::string_view text) {
    auto repaired = utils::repair_lenient_json(text);
    if (!repaired)
        return;
    EXPECT_TRUE(utils::parse_json_node(*repaired).has_value()) << *repaired;
    EXPECT_EQ(utils::repair_lenient_json(*repaired).value_or(""), *repaired);
}

void translation_answer(std::string_view text) {
    segmentation::parse_subtitle_segments(refine::cleanup_json_trailing_commas(text));
    ai::is_translation_progress_record(text);
    if (auto progress = ai::TranslationProgress::from_json_text(text)) {
        auto again = ai::TranslationProgress::from_json_text(progress->to_json_text());
        // An assertion rather than an expectation, because the next line dereferences the value.
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *progress);
        progress->fits(40, 25);
    }
}

void checksum_manifest(std::string_view text) {
    // The input is a manifest, a NUL byte and a signature. kNul needs its explicit length of 1, as
    // a view made from the bare literal would be empty.
    const auto [manifest, signature] = fuzz::split_once(text, kNul);
    security::parse_unique_checksum_manifest(manifest);
    security::verify_manifest_signature_with_key(manifest, signature,
                                                 fuzz::TestKey(7).public_hex());
    // The signature text also serves as the key here, so the key reader gets arbitrary text and
    // not just the well-formed hex of the call above.
    security::verify_manifest_signature_with_key(manifest, signature, signature);
}

void update_manifest(std::string_view text) {
    if (auto record = updater::parse_update_manifest(text, "linux-x86_64"))
        updater::compare_versions(record->version, "0.8.10");
    updater::parse_rfc3339(text);
    const auto [a, b] = fuzz::split_once(text, kNul);
    updater::compare_versions(a, b);
}

// The input is tried first as a public key, then as a signature over fixed bytes. A signature
// among the seeds holds only for exactly these bytes and the key of seed 9, so neither can change
// alone.
void minisign(std::string_view text) {
    updater::parse_minisign_public_key(text);
    updater::verify_minisign(fuzz::TestKey(9).minisign_public_key(), text, "package bytes\n");
}

// As it is and gzip-framed here, as the target does, so that an input that reached the tar
// reader only through the framing reaches it again.
void package_archive(std::string_view bytes) {
    for (const std::string& archive : {std::string(bytes), tarnwick::testing::gzip(bytes)}) {
        // Each archive gets a fresh sandbox with the target folder one level down. An entry such
        // as ../x would land beside that folder, where the loop over the sandbox finds it.
        const tarnwick::testing::TempFolder sandbox;
        const fs::path folder = sandbox.path() / "package";
        fs::create_directory(folder);
        updater::unpack_package(archive, folder);
        for (const auto& entry : fs::directory_iterator(sandbox.path()))
            EXPECT_EQ(entry.path(), folder) << "written outside the folder";
        // With an error code the walk does not throw: a folder that cannot be opened or read on
        // ends the loop.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Asks about the entry itself and does not follow links, so a link to a regular file
            // is passed over below.
            const auto status = it->symlink_status(ec);
            if (!fs::is_regular_file(status))
                continue;
            // The mask keeps just the three special bits: mode 0755 leaves nothing, while 4755
            // leaves set_uid and fails.
            EXPECT_EQ(status.permissions() &
                          (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit),
                      fs::perms::none)
                << it->path();
        }
    }
}

// A line that parses is answered with its id and command, any other with the error's id and
// message. Line feeds and control characters in these must be escaped for the answer to stay one
// line of JSON.
void headless_line(std::string_view text) {
    while (!text.empty()) {
        auto [line, rest] = fuzz::split_once(text, "\n");
        text = rest;
        // Drops one carriage return, so a CRLF ending reads like a plain line feed. The test for
        // empty comes first because back() is undefined on an empty view.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto invocation = main::parse_invocation_line(line);
        const std::string answer =
            invocation ? main::error_line(invocation->id, invocation->cmd)
                       : main::error_line(invocation.error().id, invocation.error().message);
        // One JSON line, ended by its line feed.
        EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
        // The ending is tested first, so the size less one is not computed for an empty answer,
        // where it would wrap around.
        EXPECT_TRUE(answer.ends_with('\n') &&
                    utils::Json::accept(std::string_view(answer).substr(0, answer.size() - 1)))
            << answer;
    }
}

void asset_scope(std::string_view text) {
    // Fixed folders instead of the real environment, so an input gives the same result for every
    // user.
    shell::PathVariables vars;
    vars.home = "/home/user";
    vars.data = "/home/user/.local/share";
    vars.local_data = vars.data;
    vars.font = "/home/user/.local/share/fonts";
    shell::AssetScope scope(shell::default_scope_patterns(), vars, {"/usr/share/fonts"});
    scope.allow_file("/media/videos/talk.mp4");
    scope.allow_directory("/media/picked");
    shell::normalize_asset_path(text);
    // A request may be refused. A path that is granted must be absolute, contain no NUL, which
    // would cut it short in a system call, and have no parent step left.
    if (auto resolved = scope.resolve_request(text)) {
        EXPECT_TRUE(resolved->is_absolute());
        EXPECT_EQ(resolved->string().find('\0'), std::string::npos);
        // Iterating a path yields its components, so a name like a..b passes and only a whole ".."
        // fails.
        for (const auto& part : *resolved)
            EXPECT_NE(part, "..");
    }
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, as it would
// match without end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The media targets serve one 1000-byte clip.mp4 from a fixed folder, which their corpora name
// (plain and percent-encoded); here the file is in `dir`, and the names are changed to match.
std::string with_media_folder(std::string_view input, const fs::path& dir) {
    // The temporary stream closes at the end of this statement, so the clip is complete before it
    // is requested.
    std::ofstream(dir / "clip.mp4", std::ios::binary) << std::string(1000, 'x');
    std::string encoded;
    // Only slashes are encoded, as in the corpora: /tmp/ab becomes %2Ftmp%2Fab.
    for (const char c : dir.string())
        encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    std::string text(input);
    replace_all(text, "%2Ftmp%2Ftarnwick-fuzz-media", encoded);
    replace_all(text, "/tmp/tarnwick-fuzz-media", dir.string());
    return text;
}

// The first four lines of the input are method, target, host and range. With "GET\n/x" the method
// is GET, the target /x, and host and range are absent.
void media_request(std::string_view input) {
    const tarnwick::testing::TempFolder dir;
    const std::string owned = with_media_folder(input, dir.path());
    // A view into owned, which must therefore stay alive and unchanged while lines are taken.
    std::string_view text = owned;
    shell::AssetScope scope({}, shell::PathVariables{});
    scope.allow_directory(dir.path());
    const shell::MediaRequestHandler handler(scope, "tok3n", 8123);

    auto take = [&text]() -> std::optional<std::string> {
        // Used-up text counts as a missing line, while a blank line before further text gives an
        // empty string: a header that is present without a value.
        if (text.empty())
            return std::nullopt;
        auto [line, rest] = fuzz::split_once(text, "\n");
        text = rest;
        return std::string(line);
    };
    shell::MediaRequest request;
    // Each call consumes a line, so the order of these four statements is the input format.
    request.method = take().value_or("");
    request.target = take().value_or("");
    request.host = take();
    request.range = take();
    const auto response = handler.handle(request);
    if (response.file) {
        // The clip has 1000 bytes, so the sum may reach 1000: the last ten bytes are offset 990
        // and length 10.
        EXPECT_LE(response.body_offset + response.body_length, 1000u);
    }
    shell::media_status_reason(response.status);
    auto range = shell::parse_range_header(request.range, 1000);
    // The parser can return something other than a range, which is not checked. In a range both
    // ends are inclusive, so 999 is the highest last byte.
    if (const auto* r = std::get_if<shell::ByteRange>(&range)) {
        EXPECT_LE(r->first, r->last);
        EXPECT_LT(r->last, 1000u);
        shell::content_range(*r, 1000);
    }
    shell::mime_type_for(request.target);
}

// Raw bytes over one loopback connection to a real media server, "TOKEN" and "PORT" replaced
// by its own; the answer is read until the server closes, which it must do within 5 s.
void media_http(std::string_view text) {
    const tarnwick::testing::TempFolder dir;
    std::string request = with_media_folder(text, dir.path());
    shell::AssetScope scope({}, shell::PathVariables{});
    scope.allow_directory(dir.path());
    // Declared after the folder and the scope, so it is destroyed before them, also when an
    // assertion returns early.
    shell::MediaServer server(scope);
    auto base = server.base();
    ASSERT_TRUE(base.has_value());
    const std::string origin = server.origin();
    const std::string port = origin.substr(origin.rfind(':') + 1);
    // The base is the origin, one character, the token and one closing character. With an origin
    // of 21 and a base of 40 characters, the token is the 17 from position 22.
    const std::string token = base->substr(origin.size() + 1, base->size() - origin.size() - 2);
    replace_all(request, "TOKEN", token);
    replace_all(request, "PORT", port);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s start anew with each wait, so they limit the server's silence and not the length
        // of the whole answer.
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1) {
            ADD_FAILURE() << "the server neither answered nor closed";
            break;
        }
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the end.
        if (::recv(fd, sink, sizeof sink, 0) <= 0)
            break;
    }
    ::close(fd);
    server.stop();
}

// The keys are the folder names under corpus and regressions, so a key and its folders must be
// renamed together. The table is built once, on the first call.
const std::map<std::string, std::function<void(std::string_view)>>& replays() {
    static const std::map<std::string, std::function<void(std::string_view)>> table = {
        {"executor_subtitles", subtitles},
        {"burn_cues", burn_cues},
        {"whisper_json", whisper_json},
        {"gemini_stream", gemini_stream},
        {"refine_answer", refine_answer},
        {"lenient_json", lenient_json},
        {"plain_json_scan",
         [](std::string_view t) { EXPECT_TRUE(fuzz::plain_json_agrees(t)) << t; }},
        {"pre_analysis_answer",
         [](std::string_view t) {
             commands::pre_analysis::parse_pre_analysis_response(t, {0, 3, 7});
         }},
        {"translation_answer", translation_answer},
        {"checksum_manifest", checksum_manifest},
        {"update_manifest", update_manifest},
        {"minisign", minisign},
        {"package_archive", package_archive},
        {"headless_line", headless_line},
        {"asset_scope", asset_scope},
        {"media_request", media_request},
        {"media_http", media_http},
    };
    return table;
}

// Every input under <root>/<target>/ through its target's readers. A folder without a replay
// fails: a new target needs its line in the table.
void replay_all(const fs::path& root) {
    // A missing root passes, so there need not be a regressions folder; the seed folders have a
    // test of their own.
    if (!fs::exists(root))
        return;
    for (const auto& target : fs::directory_iterator(root)) {
        if (!target.is_directory())
            continue;
        const std::string name = target.path().filename().string();
        const auto replay = replays().find(name);
        // The assertion leaves the function, so the end iterator is not used below, and the
        // remaining folders are not replayed.
        ASSERT_NE(replay, replays().end()) << "no replay for " << name;
        for (const auto& input : fs::directory_iterator(target.path())) {
            // Adds the input's path to every failure reported inside the replay, which sees only
            // the bytes.
            SCOPED_TRACE(input.path().string());
            replay->second(tarnwick::testing::read_text_file(input.path()));
        }
    }
}

const fs::path kFuzzDir = fs::path(TARNWICK_SOURCE_DIR) / "tests" / "fuzz";

// The reverse of the check in replay_all(): there a folder without a table entry fails, here an
// entry without a folder.
TEST(FuzzRegressions, EveryTargetHasSeeds) {
    for (const auto& [name, replay] : replays())
        EXPECT_TRUE(fs::is_directory(kFuzzDir / "corpus" / name)) << name;
}

TEST(FuzzRegressions, SeedCorporaReadCleanly) {
    replay_all(kFuzzDir / "corpus");
}

TEST(FuzzRegressions, InputsThatOnceCrashedReadCleanly) {
    replay_all(kFuzzDir / "regressions");
}

}  // namespace TARNWICK_UNITY_ID
