/*
 * Judges and cleans the text a model returns for a transcript, and derives the Markdown path from
 * the input's path. The shape test counts lines as the model laid them out, so it has to run
 * before normalize_generated_transcript_output, which joins them. The one piece of shared state is
 * the compiled timecode pattern, built once and then only read.
 */
#include "commands/video_transcript/transcript_cleaning.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <memory>
#include <vector>

#include "commands/video_transcript/transcript_text.h"
#include "language_utils/char_classes.h"
#include "utils/utf8.h"

namespace tarnwick::commands::video_transcript {

namespace lu = language_utils;

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Built on first use (a function-local static, so safe when threads race to it) and only read
// afterwards. Line feeds alone end lines, whatever the library's build default.
const pcre2_code* timecode_re() {
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
        if (context != nullptr)
            pcre2_set_newline(context, PCRE2_NEWLINE_LF);
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        pcre2_code* compiled = pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(kTimecodePattern.data()), kTimecodePattern.size(),
            PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE | PCRE2_MATCH_INVALID_UTF, &error_code,
            &error_offset, context);
        pcre2_compile_context_free(context);
        // The result is ignored because this step only speeds matching up: pcre2_match falls back
        // to its interpreter without it.
        if (compiled != nullptr)
            pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
        return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
    }();
    return code.get();
}

}  // namespace

std::string normalize_generated_transcript_output(std::string_view text) {
    const std::string normalized = normalize_line_breaks(text);
    std::vector<std::string> paragraphs;
    std::string current;
    for (std::string_view line : split_lines(normalized)) {
        const std::string joined = collapse_white_space(line);
        if (!joined.empty()) {
            append_text_fragment(current, joined);
        } else if (!current.empty()) {
            // Further blank lines find current empty and add no paragraph. The clear is needed
            // because a moved-from string holds an unspecified value.
            paragraphs.push_back(std::move(current));
            current.clear();
        }
    }
    // Text that does not end in a blank line still has its last paragraph open here.
    if (!current.empty())
        paragraphs.push_back(std::move(current));

    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0)
            out.append("\n\n");
        out.append(paragraphs[i]);
    }
    return out;
}

bool contains_subtitle_timecode(std::string_view text) {
    const pcre2_code* code = timecode_re();
    if (code == nullptr)
        return false;
    // Made afresh for each call: a match writes into this block, while the compiled pattern is
    // shared between threads.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match)
        return false;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               match.get(), nullptr);
    // No match and a matching error are both negative, so either counts as no timecode.
    return rc >= 0;
}

Result<void> validate_transcript_output_shape(std::string_view text) {
    const std::string normalized = normalize_line_breaks(text);
    const std::string_view trimmed = lu::trim_unicode_whitespace(normalized);
    if (trimmed.empty())
        return fail(std::string(kEmptyOutput));
    // An arrow is enough anywhere, even inside a sentence. A time counts only alone on its line
    // and with a fraction: "00:01:02,345" is caught, "at 10:30" is not.
    if (trimmed.find("-->") != std::string_view::npos || contains_subtitle_timecode(trimmed))
        return fail(std::string(kOutputHasTimestamps));

    std::size_t non_empty = 0;
    std::size_t short_lines = 0;
    std::size_t blank = 0;
    for (std::string_view line : split_lines(normalized)) {
        const std::string_view content = lu::trim_unicode_whitespace(line);
        if (content.empty()) {
            ++blank;
            continue;
        }
        ++non_empty;
        if (lu::char_count(content) <= kShortLineChars)
            ++short_lines;
    }
    if (non_empty <= kShapeFreeLineCount)
        return {};
    const double short_ratio = static_cast<double>(short_lines) / static_cast<double>(non_empty);
    // Either sign is enough. Of 50 non-empty lines, 28 short ones give 0.56 and fail, 27 give 0.54
    // and pass. With 81 non-empty lines, two blank ones fail even if no line is short, since prose
    // of that length is expected to have paragraph breaks.
    if (short_ratio > kMaxShortLineRatio ||
        (non_empty > kManyLines && blank <= kMaxBlankLinesOfCues))
        return fail(
            fmt::format("output still looks like subtitle cues ({} non-empty lines)", non_empty));
    return {};
}

Result<std::filesystem::path> transcript_markdown_path(std::string_view verbose_json_path) {
    // The final component as a path library sees it: trailing separators and "." components
    // fall away; ".." and a bare root have none.
    std::string_view rest = verbose_json_path;
    while (true) {
        while (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        if (rest == ".")
            rest = {};
        if (rest.ends_with("/.")) {
            // Only the dot goes; the next round strips the slash. "a/b.verbose.json/./" becomes
            // "a/b.verbose.json/.", then "a/b.verbose.json/", then "a/b.verbose.json".
            rest.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty() || name == ".." || !utils::is_valid_utf8(name))
        return fail(std::string(kInvalidVerbosePath));

    constexpr std::string_view kSuffix = ".verbose.json";
    if (!name.ends_with(kSuffix))
        return fail(std::string(kNotVerboseJson));
    // The folder part keeps its final slash, or is empty for a bare file name, so the new name can
    // be appended directly.
    std::string out(rest.substr(0, rest.size() - name.size()));
    out.append(name.substr(0, name.size() - kSuffix.size())).append(".transcript.md");
    return std::filesystem::path(out);
}

}  // namespace tarnwick::commands::video_transcript
