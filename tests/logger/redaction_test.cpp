/*
 * Compares exact output to fix how paths, URLs and keys are masked in a log line, how a process's
 * stderr shrinks to a short summary, and how it maps to an error code. Line and summary cases are
 * tables of value-parameterised tests: a row holds the input and the whole expected string, and
 * its name becomes the test's suffix. The summary rows rest on the line rows, because the same
 * placeholders have to show up in the lines a summary keeps. No state passes between rows, so
 * their order is free.
 */
#include "logger/redaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarnwick::logger {
namespace TARNWICK_UNITY_ID {

// The argument comes as a path, a literal, a string and a string_view, so the call has to compile
// for each. Even an empty value gives the placeholder, so the log does not tell whether a path was
// set.
TEST(LogRedaction, PathPlaceholderIgnoresItsArgument) {
    EXPECT_EQ(sanitize_path_for_log(std::filesystem::path("/home/ana/video.mp4")), "[PATH]");
    EXPECT_EQ(sanitize_path_for_log(std::filesystem::path()), "[PATH]");
    EXPECT_EQ(sanitize_path_for_log("relative/file.srt"), "[PATH]");
    EXPECT_EQ(sanitize_path_for_log(std::string("https://example.com/a")), "[PATH]");
    EXPECT_EQ(sanitize_path_for_log(std::string_view("")), "[PATH]");
}

struct RedactCase {
    // Becomes part of the gtest test name, so it must be unique within its table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string input;
    std::string expected;
};

class RedactLine : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactLine, Redacts) {
    EXPECT_EQ(redact_sensitive_log_line(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    LogRedaction, RedactLine,
    ::testing::Values(
        RedactCase{"plain_text_untouched", "Conversion failed: Invalid data found",
                   "Conversion failed: Invalid data found"},
        RedactCase{"tabs_become_blanks", "a\tb\t\tc", "a b  c"},
        RedactCase{"url_up_to_quote", "GET 'https://x.io/v1?key=abc' failed", "GET '[URL]' failed"},
        RedactCase{"url_takes_key_in_query", "see http://h/p?api_key=123 now", "see [URL] now"},
        RedactCase{"url_up_to_angle_bracket", "<https://a.b/c>", "<[URL]>"},
        RedactCase{"key_names_any_case",
                   "API_KEY=abc Api-Key:def apikey=g TOKEN:xyz Authorization:Bearer",
                   "[SECRET] [SECRET] [SECRET] [SECRET] [SECRET]"},
        RedactCase{"goog_header", "x-goog-api-key:AIzaSy123", "[SECRET]"},
        RedactCase{"longer_key_keeps_front", "access_token=abc.def", "access_[SECRET]"},
        RedactCase{"key_needs_separator_right_after", "token = abc", "token = abc"},
        RedactCase{"key_needs_value", "token: x", "token: x"},
        RedactCase{"windows_quoted_with_blanks", R"(open "C:\Users\Ana Li\a.mp4" failed)",
                   "open [PATH] failed"},
        RedactCase{"windows_single_quoted", R"(open 'D:\My Videos\a.mp4')", "open [PATH]"},
        RedactCase{"windows_file_scheme", R"(FILE:C:\x\y.wav: No such file)",
                   "[PATH] No such file"},
        RedactCase{"windows_bare_up_to_blank", R"(C:\Program Files\ffmpeg)",
                   "[PATH] Files\\ffmpeg"},
        RedactCase{"unix_quoted_with_blanks", R"(Error opening "/Users/ana/My Movies/a b.mov".)",
                   "Error opening [PATH]."},
        RedactCase{"unix_unquoted_stops_at_blank", "/Users/ana/My Movies/a.mov: denied",
                   "[PATH] Movies/a.mov: denied"},
        RedactCase{"unix_single_quoted", "in '/tmp/tarnwick_audio x.wav'", "in [PATH]"},
        RedactCase{"unix_file_scheme", "file:/home/ana/a.wav: I/O error", "[PATH] I/O error"},
        RedactCase{"unix_each_root", "/var/x /opt/y /mnt/z /etc/w /usr/bin/ffmpeg",
                   "[PATH] [PATH] [PATH] [PATH] [PATH]"},
        RedactCase{"unix_root_case_matters", "/users/ana/a.wav /srv/data/x",
                   "/users/ana/a.wav /srv/data/x"},
        RedactCase{"unix_root_needs_folder_after", "/home", "/home"},
        RedactCase{"invalid_utf8_kept", "bad \xff byte /tmp/a", "bad \xff byte [PATH]"},
        RedactCase{"non_ascii_path", "/home/ана/видео.mp4", "[PATH]"},
        RedactCase{"unicode_space_ends_path", "/home/a\xE3\x80\x80tail", "[PATH]\xE3\x80\x80tail"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SummaryCase {
    const char* name;
    // Raw process output, which need not be valid UTF-8.
    std::string stderr_bytes;
    std::string expected;
};

class StderrSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(StderrSummary, Summarises) {
    EXPECT_EQ(safe_stderr_summary(GetParam().stderr_bytes), GetParam().expected);
}

// A summary keeps the last three non-blank lines, trimmed and joined by " | ". Redaction comes
// before the cut to 160 characters: the 220-character URL shrinks to `[URL] `, 6 characters, which
// leaves room for 154 of the b's; cutting first would leave none. Each bad byte turns into one
// U+FFFD here, whereas redacting a single line keeps such bytes.
INSTANTIATE_TEST_SUITE_P(
    LogRedaction, StderrSummary,
    ::testing::Values(
        SummaryCase{"empty", "", "empty"},
        SummaryCase{"only_blank_lines", "\n  \n\t\r\n \xC2\xA0\n", "empty"},
        SummaryCase{"one_line_no_newline", "boom", "boom"},
        SummaryCase{"last_three_of_five", "one\ntwo\nthree\nfour\nfive\n", "three | four | five"},
        SummaryCase{"blank_lines_skipped", "a\n\nb\n   \nc\n\n", "a | b | c"},
        SummaryCase{"crlf_same_as_lf", "one\r\ntwo\r\nthree\r\nfour\r\n", "two | three | four"},
        SummaryCase{"trims_unicode_whitespace", "\xE3\x80\x80  x  \xE2\x80\x83\n", "x"},
        SummaryCase{"redacts_each_line", "open /home/a/b.wav\nGET https://h/p\n",
                    "open [PATH] | GET [URL]"},
        SummaryCase{"inner_tab_becomes_blank", "a\tb", "a b"},
        SummaryCase{"invalid_utf8_replaced", "bad \xff\xfe end",
                    "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        SummaryCase{"cut_after_redaction",
                    "https://example.com/" + std::string(200, 'a') + " " + std::string(300, 'b'),
                    "[URL] " + std::string(154, 'b')},
        SummaryCase{"cut_counts_characters",
                    std::string(170, 'x') + "\n" +
                        [] {
                            std::string s;
                            // An é takes two bytes in UTF-8, so this line is 200 characters but
                            // 400 bytes.
                            for (int i = 0; i < 200; ++i)
                                s += "é";
                            return s;
                        }(),
                    std::string(160, 'x') + " | " +
                        [] {
                            std::string s;
                            // The limit applies to each line and counts characters: 160 of them
                            // fill 320 bytes here, where a limit in bytes would have kept only 80.
                            for (int i = 0; i < 160; ++i)
                                s += "é";
                            return s;
                        }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogRedaction, ClassifiesProcessFailures) {
    struct Case {
        std::string stderr_bytes;
        std::optional<std::string> expected;
    };
    // Text is matched in any case and anywhere in the output. "Encoder not found" is enough alone,
    // but "unknown encoder" counts only with libmp3lame, so libx264 gives no code. When both kinds
    // of failure appear, the runtime one wins even if it comes second.
    const Case cases[] = {
        {"", std::nullopt},
        {"Conversion failed!", std::nullopt},
        {"exited with 0xC0000135", "FFMPEG_RUNTIME_DEPENDENCY_MISSING"},
        {"status c0000135", "FFMPEG_RUNTIME_DEPENDENCY_MISSING"},
        {"UNKNOWN ENCODER 'LIBMP3LAME'", "FFMPEG_AUDIO_ENCODER_UNAVAILABLE"},
        {"[aost#0:0] Encoder not found", "FFMPEG_AUDIO_ENCODER_UNAVAILABLE"},
        {"Unknown encoder: libmp3lame", "FFMPEG_AUDIO_ENCODER_UNAVAILABLE"},
        {"Unknown encoder 'libx264'", std::nullopt},
        {"encoder not found\n0xc0000135", "FFMPEG_RUNTIME_DEPENDENCY_MISSING"},
        {"\xff\xfe encoder not found", "FFMPEG_AUDIO_ENCODER_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        // The exit status never changes the answer.
        for (std::optional<int> status :
             {std::optional<int>(), std::optional<int>(1), std::optional<int>(-1073741515)}) {
            // The status -1073741515 is 0xC0000135 read as a signed 32-bit number, yet with empty
            // stderr it still gives no code: the text alone decides.
            EXPECT_EQ(classify_process_failure(status, c.stderr_bytes), c.expected)
                << c.stderr_bytes;
        }
    }
}

}  // namespace
}  // namespace tarnwick::logger
