/*
 * Turns a verbose JSON file of timed segments into a Markdown transcript beside it.
 * generate_video_transcript_from_file drives the steps in order: output name, key, reading,
 * parsing, generation, writing. The first step that fails ends the run with its error. Writing
 * comes last, so a failed generation leaves no Markdown file behind.
 */
#include "commands/video_transcript/transcript_document.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/api_keys/api_key_store.h"
#include "commands/video_transcript/transcript_cleaning.h"
#include "commands/video_transcript/transcript_run.h"
#include "engine/output_files.h"
#include "utils/clock.h"
#include "utils/utf8.h"

namespace tarnwick::commands::video_transcript {

namespace fs = std::filesystem;

namespace {

// An absent key and a value that does not read as a number give the same empty answer, which makes
// the caller skip the segment.
std::optional<double> number_at(const utils::JsonNode& element, std::string_view key) {
    const utils::JsonNode* node = element.find(key);
    if (node == nullptr)
        return std::nullopt;
    auto value = utils::json_value::f64(*node);
    if (!value)
        return std::nullopt;
    return *value;
}

constexpr std::string_view kMarkdownSuffix = ".transcript.md";

// The transcript goes to "<stem>.transcript.md", or to "<stem>(1).transcript.md" and so on
// when that name is taken: the user's earlier transcript, or any file of that name, stays.
// The file is written whole before it takes a free name, so the name never holds a part.
Result<fs::path> write_new_markdown(const fs::path& wanted, std::string_view content) {
    std::string name = wanted.filename().string();
    // The whole ".transcript.md" is cut off, not just ".md", so that a number lands before it:
    // "talk.transcript.md" becomes "talk(1).transcript.md", not "talk.transcript(1).md".
    const std::string stem = name.ends_with(kMarkdownSuffix)
                                 ? name.substr(0, name.size() - kMarkdownSuffix.size())
                                 : name;
    auto written = engine::write_file_set(
        wanted.parent_path(),
        [&](std::string_view suffix) {
            return std::vector<std::string>{stem + std::string(suffix) +
                                            std::string(kMarkdownSuffix)};
        },
        {content}, utils::unix_now());
    if (!written)
        return std::unexpected(written.error().to_error(written.error().error));
    // One content and one name went in, so the first path is the file just written.
    return std::move(written->front());
}

}  // namespace

Result<GenerateTranscriptRequest> GenerateTranscriptRequest::from_json(
    const utils::JsonNode& node) {
    using utils::json_value::text;
    // Only the path must be present; the title and the speaker names keep their defaults when left
    // out.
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

// Lenient by design of its result: a missing "segments" or one that is not an array gives an empty
// list, not an error, and the caller reports that as kNoSegments.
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
        // One incomplete element does not spoil the file. {"text":"Hi","start":0.5} is dropped for
        // want of an end, and its neighbours are kept in their order.
        if (text == nullptr || !text->is_string() || !start || !end)
            continue;
        segments.push_back({text->as_string(), std::nullopt, *start, *end});
    }
    return segments;
}

Result<GenerateTranscriptResult> generate_video_transcript_from_file(
    const GenerateTranscriptRequest& request, utils::Sleeper& sleeper) {
    // Needs nothing but the text of the path, so a wrongly named input is refused before the key
    // is looked up or the file opened.
    auto markdown_path = transcript_markdown_path(request.verbose_json_path);
    if (!markdown_path)
        return std::unexpected(std::move(markdown_path.error()));

    // The key first: without it nothing is read.
    if (const Result<std::string> key =
            api_keys::require_api_key("gemini", kGeminiKeyNotConfigured);
        !key)
        return std::unexpected(key.error());
    // Bounded as every subtitle input, and only a regular file (a FIFO would hold the read).
    auto content = engine::read_subtitle_input(request.verbose_json_path);
    // Bad UTF-8 is turned into a read failure here, so that it gets the same "Failed to read
    // verbose.json: " prefix as the others, and the parser only sees valid text.
    if (content && !utils::is_valid_utf8(*content))
        content = fail("stream did not contain valid UTF-8");
    if (!content)
        return fail(fmt::format("Failed to read verbose.json: {}", content.error().message));

    auto document = utils::parse_json_node(*content);
    if (!document)
        return fail(fmt::format("Failed to parse verbose.json: {}", document.error().message));
    const std::vector<TranscriptSegment> segments =
        transcript_segments_from_verbose_json(*document);
    // Stops before the generation starts when no element was usable, whether the list was missing,
    // empty or held only incomplete entries.
    if (segments.empty())
        return fail(std::string(kNoSegments));

    auto transcript = generate_video_transcript_with_streaming(
        segments, TranscriptGenerationOptions::defaults(), sleeper);
    if (!transcript)
        return std::unexpected(std::move(transcript.error()));

    // Rendered before the return below moves the transcript's contents away.
    const std::string markdown = transcript_to_markdown(*transcript);
    auto written = write_new_markdown(*markdown_path, markdown);
    if (!written)
        return fail(
            fmt::format("Failed to write transcript markdown: {}", written.error().message));
    // The path reported is the one actually written, which differs from markdown_path when that
    // name was taken and a number was added.
    return GenerateTranscriptResult{written->string(), VideoTranscript{std::move(*transcript)}};
}

}  // namespace tarnwick::commands::video_transcript
