#include "commands/video_transcript/transcript_document.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "commands/transcription_core/output_files.h"
#include "commands/video_transcript/transcript_cleaning.h"
#include "commands/video_transcript/transcript_run.h"
#include "utils/utf8.h"
#include "utils/uuid.h"

namespace tarnwick::commands::video_transcript {

namespace fs = std::filesystem;
using transcription_core::errno_text;

namespace {

std::optional<double> number_at(const utils::JsonNode& element, std::string_view key) {
    const utils::JsonNode* node = element.find(key);
    if (node == nullptr)
        return std::nullopt;
    auto value = utils::json_value::f64(*node);
    if (!value)
        return std::nullopt;
    return *value;
}

Result<void> write_all(int fd, std::string_view content) {
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes a new file in the target's folder and renames it over the target, so the target is
// either its old self or the whole new text, never a part; a failure removes the new file.
// An existing target keeps its permission bits.
Result<void> replace_file_contents(const fs::path& target, std::string_view content) {
    // A short fixed-length name, so a target name near the length limit still gets one.
    const fs::path temp =
        target.parent_path() / fmt::format(".tarnwick-{}.tmp", utils::new_uuid_v4());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(errno_text(errno));
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(fd, existing.st_mode & 07777);

    Result<void> done = write_all(fd, content);
    if (done && ::fsync(fd) != 0)
        done = fail(errno_text(errno));
    if (::close(fd) != 0 && done)
        done = fail(errno_text(errno));
    if (done && ::rename(temp.c_str(), target.c_str()) != 0)
        done = fail(errno_text(errno));
    if (!done)
        transcription_core::remove_quietly(temp);
    return done;
}

}  // namespace

Result<GenerateTranscriptRequest> GenerateTranscriptRequest::from_json(
    const utils::JsonNode& node) {
    using utils::json_value::text;
    utils::RecordReader r(node, "struct GenerateTranscriptRequest",
                          {"verbose_json_path", "video_title", "speaker_names"});
    GenerateTranscriptRequest out;
    r.required("verbose_json_path", out.verbose_json_path, text);
    r.defaulted("video_title", out.video_title, text);
    r.defaulted_list("speaker_names", out.speaker_names, text);
    return r.finish(std::move(out));
}

utils::OrderedJson GenerateTranscriptResult::to_json() const {
    utils::OrderedJson out = utils::OrderedJson::object();
    out["markdown_path"] = markdown_path;
    out["transcript"] = utils::OrderedJson{{"content", transcript.content}};
    return out;
}

std::vector<TranscriptSegment> transcript_segments_from_verbose_json(
    const utils::JsonNode& document) {
    std::vector<TranscriptSegment> segments;
    const utils::JsonNode* list = document.find("segments");
    if (list == nullptr || list->kind() != utils::JsonNode::Kind::Array)
        return segments;
    for (const utils::JsonNode& element : list->as_array()) {
        if (!element.is_object())
            continue;
        const utils::JsonNode* text = element.find("text");
        const auto start = number_at(element, "start");
        const auto end = number_at(element, "end");
        if (text == nullptr || !text->is_string() || !start || !end)
            continue;
        segments.push_back({text->as_string(), std::nullopt, *start, *end});
    }
    return segments;
}

Result<GenerateTranscriptResult> generate_video_transcript_from_file(
    const GenerateTranscriptRequest& request, utils::Sleeper& sleeper) {
    auto markdown_path = transcript_markdown_path(request.verbose_json_path);
    if (!markdown_path)
        return std::unexpected(std::move(markdown_path.error()));

    auto content = transcription_core::read_whole_file(request.verbose_json_path);
    if (content && !utils::is_valid_utf8(*content))
        content = fail("stream did not contain valid UTF-8");
    if (!content)
        return fail(fmt::format("Failed to read verbose.json: {}", content.error().message));

    auto document = utils::parse_json_node(*content);
    if (!document)
        return fail(fmt::format("Failed to parse verbose.json: {}", document.error().message));
    const std::vector<TranscriptSegment> segments =
        transcript_segments_from_verbose_json(*document);
    if (segments.empty())
        return fail(std::string(kNoSegments));

    auto transcript = generate_video_transcript_with_streaming(
        segments, TranscriptGenerationOptions::defaults(), sleeper);
    if (!transcript)
        return std::unexpected(std::move(transcript.error()));

    const std::string markdown = transcript_to_markdown(*transcript);
    if (auto written = replace_file_contents(*markdown_path, markdown); !written)
        return fail(
            fmt::format("Failed to write transcript markdown: {}", written.error().message));
    return GenerateTranscriptResult{markdown_path->string(),
                                    VideoTranscript{std::move(*transcript)}};
}

}  // namespace tarnwick::commands::video_transcript
