// The Gemini fake's refining answer reads the words a refinement request carries and answers
// cues over them; the mixed fixture is what the transcription run would have written.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/transcription_core/transcription_run.h"
#include "platform/http_client.h"
#include "services/whisper/whisper_records.h"
#include "support/fake_gemini_refine.h"
#include "support/fake_servers.h"
#include "utils/json_text.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using services::whisper::WhisperWord;
using utils::Json;

// Runs a fake Gemini server and talks to it over real HTTP, checking that its refining answer is
// built from the words in the request. Words come from the fixture or are made up in a test, are
// encoded as JSON arrays, wrapped in one of several prompt shapes and posted; the reply is then
// gathered from one body or from a stream of events and its cues are checked for gaps. The server
// keeps its settings between requests, so a test sets the refining answer before it posts and a
// later setting replaces the earlier one.
constexpr const char* kStream = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";
constexpr const char* kGenerate = "/v1beta/models/gemini-2.5-flash:generateContent";
constexpr const char* kKey = "refine-key";
// The single request puts this after the words. It is a second fenced block with an object and a
// bare "..." in it, so the fake has to pick out the word arrays and not just the last fence it
// finds.
constexpr const char* kOutputExample =
    "## Output Format\nReturn a JSON array ONLY, no explanation:\n```json\n[\n"
    "  {\"word_start\": 0, \"word_end\": 5, \"text\": \"Corrected subtitle text.\"},\n  "
    "...\n]\n```";

std::string fixture_text() {
    // Built from the source directory, so the test does not depend on where it is run from.
    const auto path = std::filesystem::path(TARNWICK_SOURCE_DIR) /
                      "tests/commands/subtitle_refine/fixtures/mixed.origin.verbose.json";
    // Binary mode keeps line endings as they are on disk; the fixture test compares these bytes
    // with what the writer produces.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<WhisperWord> fixture_words() {
    // A fixture that is missing or does not read gives an empty list, which the callers catch by
    // asserting 1200 words.
    auto verbose = services::whisper::read_whisper_verbose_json(fixture_text());
    if (!verbose || !verbose->words)
        return {};
    return *verbose->words;
}

// Word arrays as the refinement prompts write them.
std::string encode(const std::vector<WhisperWord>& words, std::size_t first, std::size_t last) {
    // Both bounds are inclusive, and the index written is the word's place in the full list, not
    // in the slice. For an empty list the callers' `size() - 1` wraps to the largest value, but
    // the size check in the loop still ends it at once and gives "[]".
    Json arrays = Json::array();
    for (std::size_t i = first; i <= last && i < words.size(); ++i) {
        // Times go out in whole hundredths: a start of 0.125 becomes 12.5 and is rounded away from
        // zero to 13.
        arrays.push_back(Json::array({i, words[i].word, std::llround(words[i].start * 100),
                                      std::llround(words[i].end * 100)}));
    }
    return utils::dump_json(arrays);
}

std::string words_block(const std::vector<WhisperWord>& words) {
    return "Below is the full word-level transcription data (" + std::to_string(words.size()) +
           " words total):\n\n```json\n" + encode(words, 0, words.size() - 1) + "\n```";
}

// Carries a range and no words, so the words must come from another message or from a cache. Both
// ends belong to the range.
std::string range_prompt(std::size_t start, std::size_t end) {
    const std::string s = std::to_string(start);
    const std::string e = std::to_string(end);
    return "请处理索引范围 " + s + " 到 " + e +
           " 的 words。\n\n注意：\n- 只输出这个范围内的 segments\n" + "- word_start 必须 >= " + s +
           "\n- word_end 必须 <= " + e +
           "\n- 确保覆盖范围内所有 words\n\n直接返回 JSON 数组，不要解释。";
}

Json user(const std::string& text) {
    return {{"role", "user"}, {"parts", Json::array({{{"text", text}}})}};
}

Json system_instruction() {
    return {{"parts", Json::array({{{"text", "You are a professional subtitle proofreader."}}})}};
}

// The single request's body: the words between the template's sections.
std::string single_request(const std::vector<WhisperWord>& words) {
    const std::string prompt = "# Task\n\n## Input Data\n```json\n" +
                               encode(words, 0, words.size() - 1) + "\n```\n\n" + kOutputExample;
    return Json{{"contents", Json::array({user(prompt)})},
                {"generationConfig", {{"responseMimeType", "application/json"}}},
                {"safetySettings", Json::array()}}
        .dump();
}

struct Answer {
    int status = 0;
    std::string text;
    // Keeps the last reason seen, as events without one leave it alone.
    std::string finish_reason;
    std::size_t events = 0;
    // Overwritten by each event, so it ends up describing the last one. It does not tell whether
    // an earlier event carried usage as well.
    bool usage_on_last = false;
    std::string body;
};

// Sends one request and takes the reply apart. Status and body are filled for any response; text,
// finish reason and event count only for a 200 from a generating path, so error and cache tests
// read `body` themselves.
Answer post(const FakeGemini& gemini, const std::string& path, const std::string& body,
            const std::string& key = kKey) {
    auto client = platform::HttpClient::create();
    EXPECT_TRUE(client.has_value());
    platform::HttpRequest request;
    request.method = "POST";
    request.url = gemini.origin() + path;
    request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", key}};
    request.body = body;
    auto response = client->send(request);
    EXPECT_TRUE(response.has_value());
    Answer answer;
    // The ASSERT macros need a function returning void, so a failed send is recorded above and
    // leaves here with status 0, which no check for 200 accepts.
    if (!response)
        return answer;
    answer.status = response->status;
    answer.body = response->body;
    // Streaming paths are known by their query, since ":streamGenerateContent" does not contain
    // ":generateContent" with the colon in front. Creating a cache matches neither and has no
    // candidates to read.
    const bool generation =
        path.find(":generateContent") != std::string::npos || path.ends_with("?alt=sse");
    if (answer.status != 200 || !generation)
        return answer;
    auto take = [&](const Json& reply) {
        const Json& candidate = reply["candidates"][0];
        // Pieces are joined in the order they arrive, so a cue split between two events is whole
        // again before the text is parsed.
        answer.text += candidate["content"]["parts"][0]["text"].get<std::string>();
        if (candidate.contains("finishReason"))
            answer.finish_reason = candidate["finishReason"];
        answer.usage_on_last = reply.contains("usageMetadata");
        ++answer.events;
    };
    if (!path.ends_with("?alt=sse")) {
        take(Json::parse(response->body));
        return answer;
    }
    std::string_view rest = response->body;
    while (!rest.empty()) {
        // A blank line ends an event. If the last event lacks one, `find` gives `npos`, the event
        // is the rest of the body and the loop ends.
        const auto end = rest.find("\r\n\r\n");
        std::string_view event = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 4);
        EXPECT_TRUE(event.starts_with("data: ")) << event;
        // Six is the length of "data: ". What remains must be a complete JSON document for each
        // event.
        event.remove_prefix(6);
        take(Json::parse(event));
    }
    return answer;
}

// The cues' word ranges must follow each other without a gap from `first` to `last`.
void expect_cover(const Json& cues, long long first, long long last) {
    // A failed ASSERT here leaves this helper only; the calling test goes on.
    ASSERT_TRUE(cues.is_array());
    ASSERT_FALSE(cues.empty());
    long long next = first;
    for (const Json& cue : cues) {
        EXPECT_EQ(cue["word_start"].get<long long>(), next) << cue.dump();
        // `word_end` is inclusive, so the next cue starts one further on. Cues 0 to 3 and 4 to 7
        // move `next` from 0 to 4 to 8, and the last word covered is 8 - 1 = 7.
        next = cue["word_end"].get<long long>() + 1;
    }
    EXPECT_EQ(next - 1, last);
}

TEST(MixedFixture, ReadsBackAsTheTranscriptionRunWritesIt) {
    const std::string text = fixture_text();
    auto verbose = services::whisper::read_whisper_verbose_json(text);
    ASSERT_TRUE(verbose.has_value()) << verbose.error().message;
    // The three parts are optional and are dereferenced below, so the test has to stop here if one
    // is absent.
    ASSERT_TRUE(verbose->words && verbose->segments && verbose->text);
    EXPECT_EQ(verbose->language, "zh");
    // Written again by the run's own writer, it is the same bytes.
    EXPECT_EQ(commands::transcription_core::verbose_json_document(
                  verbose->language, *verbose->segments, *verbose->text, *verbose->words),
              text);

    const std::vector<WhisperWord>& words = *verbose->words;
    ASSERT_EQ(words.size(), 1200u);
    // A backslash and quotes need escaping in JSON, so these two words show that the fixture
    // carries such characters through reading.
    EXPECT_EQ(words[428].word, "C:\\path");
    EXPECT_EQ(words[431].word, "\"quoted\"");
    // Compared exactly, without a tolerance. These times sit on half hundredths, where `encode`
    // rounds by the binary value: 0.125 gives 13, but 1.005 times 100 comes out just under 100.5
    // and gives 100.
    EXPECT_EQ(words[0].start, 0.125);
    EXPECT_EQ(words[0].end, 0.285);
    EXPECT_EQ(words[2].end, 1.005);
    EXPECT_EQ(words[3].end, 1.115);
    std::size_t pauses = 0;
    std::size_t long_pauses = 0;
    std::size_t chinese = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_LT(words[i].start, words[i].end) << i;
        if (i + 1 < words.size()) {
            // Words may touch but not overlap, so a gap of zero is allowed and a negative one is
            // not.
            EXPECT_LE(words[i].end, words[i + 1].start) << i;
            const double gap = words[i + 1].start - words[i].end;
            pauses += gap > 0.3 ? 1 : 0;
            long_pauses += gap > 0.8 ? 1 : 0;
        }
        // A first byte of 0x80 or more starts a non-ASCII character in UTF-8, which is counted as
        // Chinese here. Without the cast, a platform with signed `char` would see a negative
        // number and count none.
        if (static_cast<unsigned char>(words[i].word[0]) >= 0x80)
            ++chinese;
    }
    // Long pauses are counted in `pauses` too, so this holds only if at least one gap lies above
    // 0.3 and not above 0.8.
    EXPECT_GT(pauses, long_pauses);
    EXPECT_GT(long_pauses, 0u);
    // Keeps the fixture mixed: between a quarter and three quarters of its 1200 words must be
    // Chinese.
    EXPECT_GT(chinese, 300u);
    EXPECT_LT(chinese, 900u);
}

TEST(FakeGeminiRefine, JoinsCueWordsAsTheLanguageIsWritten) {
    // A space goes between two words without Chinese and is left out next to a Chinese one. "GPU"
    // and "2025年" meet at two ASCII characters and still get no space, so the touching characters
    // alone do not decide it. Spaces around a word are dropped, and a blank word adds nothing.
    const struct {
        std::vector<std::string> words;
        std::string text;
    } cases[] = {
        {{"Hello", "world"}, "Hello world"},
        {{"你好", "世界"}, "你好世界"},
        {{"新款", "GPU", "的"}, "新款GPU的"},
        {{"GPU", "2025年"}, "GPU2025年"},
        {{" don't", "stop "}, "don't stop"},
        {{"C:\\path", "\"quoted\""}, "C:\\path \"quoted\""},
        {{" ", "好"}, "好"},
        {{}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join_cue_words(c.words), c.text) << c.text;
}

TEST(FakeGeminiRefine, SingleRequestGetsCuesOverEveryWordSent) {
    FakeGemini gemini;
    gemini.accept_only_key(kKey);
    gemini.set_refining_answer({});
    const std::vector<WhisperWord> words = fixture_words();
    ASSERT_EQ(words.size(), 1200u);

    const Answer streamed = post(gemini, std::string(kStream) + "?alt=sse", single_request(words));
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(streamed.events, 3u);
    EXPECT_EQ(streamed.finish_reason, "STOP");
    EXPECT_TRUE(streamed.usage_on_last);
    const Json cues = Json::parse(streamed.text);
    // Default options put four words in a cue: 1200 / 4 = 300.
    ASSERT_EQ(cues.size(), 300u);
    expect_cover(cues, 0, 1199);
    EXPECT_EQ(cues[0]["text"], "大家好欢迎回到");
    // Cue 107 starts at word 107 * 4 = 428 and ends at 431, the two words with a backslash and
    // quotes, so this checks that they survive the escaping in the request and in the answer.
    EXPECT_EQ(cues[107]["text"], "C:\\path and said \"quoted\"");

    // The same answer in one reply.
    const Answer whole = post(gemini, kGenerate, single_request(words));
    EXPECT_EQ(whole.text, streamed.text);
    EXPECT_EQ(whole.finish_reason, "STOP");
}

TEST(FakeGeminiRefine, DressesTheAnswerAsAsked) {
    FakeGemini gemini;
    std::vector<WhisperWord> words;
    for (int i = 0; i < 10; ++i)
        words.push_back({0.5 * i, 0.5 * i + 0.4, i % 2 == 0 ? "词语" : "word"});
    // Built directly with default options, without the server, as the reference the cut cases
    // compare the streamed text with. The lambdas in the table hold it by reference, so it has to
    // be declared before them.
    const std::string uncut = refining_answer_text(
        [&] {
            std::vector<RefineWord> sent;
            for (std::size_t i = 0; i < words.size(); ++i)
                sent.push_back({static_cast<long long>(i), words[i].word, 0, 0});
            return sent;
        }(),
        {});
    // One byte into the first cue's first Chinese character: the cut must stop before it.
    const std::size_t inside_character = uncut.find("词") + 1;

    const struct {
        const char* name;
        RefiningAnswer options;
        // Options not named in a case keep their defaults, which give three events.
        std::size_t events;
        const char* finish_reason;
        std::function<void(const std::string&)> check;
    } cases[] = {
        {"plain",
         {},
         3,
         "STOP",
         [](const std::string& text) { expect_cover(Json::parse(text), 0, 9); }},
        {"one word a cue",
         {.words_per_cue = 1, .events = 5},
         5,
         "STOP",
         [](const std::string& text) { EXPECT_EQ(Json::parse(text).size(), 10u); }},
        {"fenced",
         {.fenced = true, .events = 1},
         1,
         "STOP",
         [](const std::string& text) {
             const std::string open = "```json\n";
             const auto at = text.find(open);
             ASSERT_NE(at, std::string::npos);
             EXPECT_GT(at, 0u);  // a sentence comes first
             ASSERT_TRUE(text.ends_with("\n```"));
             // Takes what lies between the fences; the 4 is the length of the closing newline and
             // three backticks.
             const std::string inner =
                 text.substr(at + open.size(), text.size() - at - open.size() - 4);
             expect_cover(Json::parse(inner), 0, 9);
         }},
        {"trailing comma",
         {.trailing_comma = true},
         3,
         "STOP",
         [](const std::string& text) {
             ASSERT_TRUE(text.ends_with("},\n]"));
             // With exceptions turned off, `parse` returns a discarded value for bad JSON, so the
             // comma is shown to really break the array.
             EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded());
             std::string mended = text;
             // The text ends in a comma, a newline and a bracket, which puts the comma three from
             // the end.
             mended.erase(mended.size() - 3, 1);
             expect_cover(Json::parse(mended), 0, 9);
         }},
        {"cut",
         {.cut_at_bytes = 150},
         3,
         "MAX_TOKENS",
         [&](const std::string& text) {
             EXPECT_LE(text.size(), 150u);
             // Backing off to a character boundary drops at most three bytes, as a UTF-8 character
             // has at most four. A cut at 150 therefore keeps at least 147.
             EXPECT_GT(text.size(), 145u);
             EXPECT_TRUE(uncut.starts_with(text));
             // Every line before the cut one is a whole cue.
             const std::string whole = text.substr(0, text.rfind(",\n")) + "\n]";
             // Ten words at four a cue make cues 0 to 3, 4 to 7 and 8 to 9. The cut falls in the
             // third, so closing the array after the second leaves words 0 to 7.
             expect_cover(Json::parse(whole), 0, 7);
         }},
        {"cut inside a character",
         {.cut_at_bytes = inside_character},
         3,
         "MAX_TOKENS",
         [&](const std::string& text) {
             // The cut was asked for one byte after the character's start, so the text must end
             // right before that character.
             EXPECT_EQ(text.size(), inside_character - 1);
             EXPECT_TRUE(uncut.starts_with(text));
             // `dump` throws on invalid UTF-8, so this fails if half a character was left at the
             // end.
             EXPECT_NO_THROW(Json(text).dump());
         }},
        {"cut beyond the end",
         {.cut_at_bytes = 100000},
         3,
         "MAX_TOKENS",
         [&](const std::string& text) { EXPECT_EQ(text, uncut); }},
        {"token limit without a cut",
         {.max_tokens = true},
         3,
         "MAX_TOKENS",
         [&](const std::string& text) { EXPECT_EQ(text, uncut); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gemini.set_refining_answer(c.options);
        const Answer answer =
            post(gemini, std::string(kStream) + "?alt=sse", single_request(words));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.events, c.events);
        // The reason follows the options and not what was lost: a cut at 100000 bytes reports
        // MAX_TOKENS although the text is complete.
        EXPECT_EQ(answer.finish_reason, c.finish_reason);
        c.check(answer.text);
    }
}

TEST(FakeGeminiRefine, ChunkRequestsGetTheRangeTheyAskFor) {
    FakeGemini gemini;
    // Seven does not divide the ranges evenly: 400 words make 57 full cues and one of a single
    // word, so the last cue must stop at the range's end.
    gemini.set_refining_answer({.words_per_cue = 7});
    const std::vector<WhisperWord> words = fixture_words();
    ASSERT_EQ(words.size(), 1200u);

    // Only these 400 words are sent, numbered as in the full list, so the cues have to start at
    // 400 and not at 0.
    const std::string standalone =
        "This is part 2 of the word-level transcription data (index 400 to 799, 400 words "
        "total):\n\n```json\n" +
        encode(words, 400, 799) + "\n```\n\nProcess these words and return a JSON array.";
    // The range is taken from the last message only: one given earlier is ignored and the whole
    // list is answered. A range reaching past the words, 1150 to 1499, is cut back to the last
    // one, 1199.
    const struct {
        const char* name;
        const char* path;
        Json body;
        long long first;
        long long last;
    } cases[] = {
        {"implicit cache",
         kGenerate,
         {{"contents", Json::array({user(words_block(words)), user(range_prompt(400, 799))})},
          {"systemInstruction", system_instruction()}},
         400,
         799},
        {"range past the last word",
         kGenerate,
         {{"contents", Json::array({user(words_block(words)), user(range_prompt(1150, 1499))})}},
         1150,
         1199},
        {"range only in an earlier message",
         kGenerate,
         {{"contents", Json::array({user(range_prompt(10, 20)), user(words_block(words))})}},
         0,
         1199},
        {"standalone",
         "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse",
         {{"contents", Json::array({user(standalone)})},
          {"systemInstruction", system_instruction()}},
         400,
         799},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = post(gemini, c.path, c.body.dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
        expect_cover(Json::parse(answer.text), c.first, c.last);
    }

    // Over an explicit cache the words are the cache's.
    const Json cache_body = {{"model", "models/gemini-2.5-flash"},
                             {"systemInstruction", system_instruction()},
                             {"contents", Json::array({user(words_block(words))})},
                             {"ttl", "3600s"}};
    const Answer created = post(gemini, "/v1beta/cachedContents", cache_body.dump());
    ASSERT_EQ(created.status, 200);
    // The name serves twice: as the reference in the request and, below, as the path under
    // "/v1beta/" that deletes the cache.
    const std::string cache = Json::parse(created.body)["name"];
    const std::string over_cache =
        Json{{"cachedContent", cache}, {"contents", Json::array({user(range_prompt(800, 1199))})}}
            .dump();
    const Answer cached = post(gemini, std::string(kStream) + "?alt=sse", over_cache);
    ASSERT_EQ(cached.status, 200) << cached.body;
    const Json cues = Json::parse(cached.text);
    expect_cover(cues, 800, 1199);
    EXPECT_EQ(cues.back()["word_end"], 1199);

    // Once the cache is gone, the request carries no words.
    auto client = platform::HttpClient::create();
    ASSERT_TRUE(client.has_value());
    platform::HttpRequest remove;
    remove.method = "DELETE";
    remove.url = gemini.origin() + "/v1beta/" + cache;
    ASSERT_EQ(client->send(remove)->status, 200);
    // The very same body that worked before now fails, which shows that its words came from the
    // cache.
    const Answer stale = post(gemini, std::string(kStream) + "?alt=sse", over_cache);
    EXPECT_EQ(stale.status, 400);
    EXPECT_NE(stale.body.find("no word arrays"), std::string::npos);
}

TEST(FakeGeminiRefine, QueuedRepliesAndTheKeyCheckComeFirst) {
    FakeGemini gemini;
    gemini.accept_only_key(kKey);
    gemini.set_refining_answer({.events = 1});
    // Queued under the path without "?alt=sse", yet it answers a request that has the query. It is
    // used up by one request, so the second post gets the refining answer.
    gemini.enqueue("POST", kStream, FakeGemini::overloaded());
    std::vector<WhisperWord> words = {{0.0, 0.5, "Hello"}, {0.52, 0.9, "world"}};
    const std::string path = std::string(kStream) + "?alt=sse";

    EXPECT_EQ(post(gemini, path, single_request(words)).status, 503);
    const Answer refined = post(gemini, path, single_request(words));
    // Compared as text and not as parsed JSON, so the layout counts: one cue on a line, indented
    // by two spaces.
    EXPECT_EQ(refined.text,
              "[\n  {\"word_start\": 0, \"word_end\": 1, \"text\": \"Hello world\"}\n]");

    // A refining answer is still set here, so the 400 shows that the key is checked before the
    // words are read.
    const Answer refused = post(gemini, path, single_request(words), "other-key");
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("API_KEY_INVALID"), std::string::npos);

    // A request without word arrays is answered with an error, not with an empty array.
    const Answer wordless =
        post(gemini, path, Json{{"contents", Json::array({user("Hi")})}}.dump());
    EXPECT_EQ(wordless.status, 400);
    // An empty run is a run: it gets an empty array.
    const Answer empty =
        post(gemini, path, Json{{"contents", Json::array({user("```json\n[]\n```")})}}.dump());
    EXPECT_EQ(empty.text, "[]");

    gemini.clear_refining_answer();
    // With the refining answer cleared, the same request gets plain text in place of a cue array.
    EXPECT_EQ(post(gemini, path, single_request(words)).text, "Hello world");
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
