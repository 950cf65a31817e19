// The texts of word-indexed refinement: how words are encoded, which variant the language
// picks, where the glossary and language blocks go, and the shape of every fixed text.

#include "commands/subtitle_refine/refine_prompts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "commands/subtitle_refine/refine_prompt_templates.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

using namespace commands::subtitle_refine;

// Typed out here instead of taken from the builder, so a changed wording in the prompt shows up as
// a failure. It ends in a space, and the language follows on the same line.
constexpr std::string_view kLanguageHead =
    "\n\n[LANGUAGE CONSTRAINT - 语言约束]\n**CRITICAL**: 输出语言必须与输入字幕的语言保持一致。\n"
    "- 输入字幕语言: ";
// Ends with a blank line, so the template's title follows the block directly on a line of its own.
constexpr std::string_view kLanguageTail =
    "\n- 即使音频内容是其他语言，也必须保持输出为该语言\n- 不要将字幕\"纠正\"为音频语言\n\n";
// Ends with a single newline: the first glossary item starts right under the heading sentence.
constexpr std::string_view kGlossaryHead =
    "\n\n[GLOSSARY - 术语表]\n请在优化字幕时使用以下术语的标准翻译：\n";

// Joins head, language and tail with no trimming or escaping, so a comparison with it also proves
// that the builder passes the language through unchanged.
std::string language_block(std::string_view language) {
    std::string block(kLanguageHead);
    block.append(language);
    block.append(kLanguageTail);
    return block;
}

// Each word carries its own position as text, which lets a chunk test tell which list entry landed
// at which encoded index. Steps of 0.25 s are exact in binary, so the start times carry no
// rounding error.
std::vector<SubtitleWord> numbered_words(std::size_t n) {
    std::vector<SubtitleWord> words;
    for (std::size_t i = 0; i < n; ++i)
        words.push_back({"w" + std::to_string(i), i * 0.25, i * 0.25 + 0.2});
    return words;
}

// Counts matches that do not overlap, since the search resumes behind each match: "\n\n\n\n" holds
// "\n\n\n" once. The searched text must not be empty, as find would then return the same position
// forever.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// The text between the first opening fence and the closing fence after it.
std::string fenced_json(std::string_view text) {
    // Looks for the fence with its "json" tag, so the plain ``` fences around the examples in the
    // Chinese template are passed over.
    const std::size_t open = text.find("```json\n");
    if (open == std::string_view::npos)
        return {};
    // 8 is the length of the opening fence: three backticks, "json" and the newline.
    const std::size_t body = open + 8;
    // A line break inside a word cannot end the block early, because the encoder writes it as the
    // two characters \n. Without a closing fence the subtraction gives a huge length and substr
    // takes the rest of the text.
    const std::size_t close = text.find("\n```", body);
    return std::string(text.substr(body, close - body));
}

// Finds each heading as a whole line, searching on from the previous one, so a repeated entry such
// as "---" has to match a later line. A heading on the very first or last line is not found, since
// a newline is needed on both sides. A failed ASSERT leaves only this helper; the calling test
// goes on.
void expect_headings_in_order(std::string_view text, const std::vector<std::string>& headings) {
    std::size_t from = 0;
    for (const std::string& heading : headings) {
        SCOPED_TRACE(heading);
        const std::size_t at = text.find("\n" + heading + "\n", from);
        ASSERT_NE(at, std::string_view::npos) << "missing as its own line, or out of order";
        // Stops at the heading's last character, not behind its closing newline, because that
        // newline may also open the next heading. For "---" found at 10, the text is 11 to 13, the
        // closing newline is 14 and the search resumes at 13. An empty heading works the same way
        // and stands for a blank line directly after the previous one.
        from = at + heading.size();
    }
}

// Covers the text side too: quotes, backslashes and control characters are escaped, other UTF-8
// stays raw, and a stray byte or a cut-off sequence becomes one U+FFFD each. The literals are
// split before "b" because a hex escape would otherwise take that letter as another digit.
TEST(RefinePromptsEncode, WordArrays) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        std::vector<SubtitleWord> words;
        std::uint64_t first_index;
        std::string expected;
    };
    // Times become hundredths of a second, rounded after the multiplication in double. 1.005 * 100
    // falls just under 100.5 and gives 100, while 1.115 * 100 comes out as exactly 111.5 and gives
    // 112. 0.125 gives 12.5 and then 13, and its negative gives -13. NaN turns into 0, and values
    // too large for int64, infinities included, stop at its limits.
    const std::vector<Case> cases = {
        {"empty run", {}, 0, "[]"},
        {"empty run at an offset", {}, 1500, "[]"},
        {"one word", {{"hi", 0.0, 0.5}}, 0, R"([[0,"hi",0,50]])"},
        {"indices count from first_index",
         {{"a", 1.0, 1.5}, {"b", 1.5, 2.0}},
         1500,
         R"([[1500,"a",100,150],[1501,"b",150,200]])"},
        {"products just below a half", {{"x", 1.005, 0.285}}, 0, R"([[0,"x",100,28]])"},
        {"exact halves round away from zero", {{"x", 0.125, 1.115}}, 0, R"([[0,"x",13,112]])"},
        {"negative half", {{"x", -0.125, -0.004}}, 0, R"([[0,"x",-13,0]])"},
        {"not a number", {{"x", kNan, -kNan}}, 0, R"([[0,"x",0,0]])"},
        {"beyond int64",
         {{"x", 1e300, -1e300}, {"y", kInf, -kInf}},
         0,
         R"([[0,"x",9223372036854775807,-9223372036854775808],)"
         R"([1,"y",9223372036854775807,-9223372036854775808]])"},
        {"escapes",
         {{"say \"hi\"\\\n\t\r\b\f\x01\x1f", 0, 0}},
         0,
         R"([[0,"say \"hi\"\\\n\t\r\b\f\u0001\u001f",0,0]])"},
        {"non-ASCII raw", {{"日本語 é/", 0, 0}}, 0, R"([[0,"日本語 é/",0,0]])"},
        {"invalid UTF-8 replaced",
         {{"a\xff"
           "b\xe6\x97",
           0, 0}},
         0,
         "[[0,\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\",0,0]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encoded = encode_words_for_prompt(c.words, c.first_index);
        EXPECT_EQ(encoded, c.expected);
        // A second check with an independent parser: the comparison alone would accept an expected
        // string that is itself malformed.
        EXPECT_TRUE(nlohmann::json::accept(encoded));
    }
}

// Only the part before the first "-" or "_" counts, compared without regard to case. It must be
// exactly "en", so "eng" and "zh-en" are not English, and neither is " en" or "en\n", because
// nothing is trimmed.
TEST(RefinePromptsLanguage, APrimarySubtagOfEnSelectsEnglish) {
    struct Case {
        std::string language;
        bool english;
    };
    const std::vector<Case> cases = {
        {"en", true},   {"EN", true},       {"en-US", true}, {"en-gb", true},   {"En_GB", true},
        {"eng", false}, {"english", false}, {"auto", false}, {"ja", false},     {"", false},
        {" en", false}, {"en\n", false},    {"zh-en", false}, {"zh-TW", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("language \"" + c.language + "\"");
        EXPECT_EQ(is_english_prompt_language(c.language), c.english);

        // The system instruction and the prompt template have to switch together; otherwise the
        // model would get its rules in one language and its task in the other.
        EXPECT_EQ(refine_system_instruction(c.language),
                  c.english ? kEnglishRefineSystemInstruction : kChineseRefineSystemInstruction);

        RefinementOptions options;
        options.language = c.language;
        const std::string prompt = build_refinement_prompt({{"w", 0, 1}}, options);
        // The constraint block is Chinese and names the language unchanged for every variant.
        const std::string block = language_block(c.language);
        // ASSERT, because substr throws when the prompt is shorter than the block.
        ASSERT_TRUE(prompt.starts_with(block));
        const std::string_view rest = std::string_view(prompt).substr(block.size());
        EXPECT_TRUE(rest.starts_with(c.english ? "# Task: English Subtitle Proofreading"
                                               : "# 任务：中文字幕智能校对"));
    }
}

// Default options leave the language empty. The line is still written, with its colon and space,
// and the next bullet follows at once.
TEST(RefinePromptsLanguage, EmptyLanguageLineEndsAfterColon) {
    const std::string prompt = build_refinement_prompt({}, RefinementOptions{});
    EXPECT_NE(prompt.find("\n- 输入字幕语言: \n- 即使音频内容"), std::string::npos);
}

TEST(RefinePromptsGlossary, BlockPlacement) {
    const std::vector<GlossaryItem> two = {
        {"1", "Kubernetes", "K8s", true, std::nullopt},
        {"2", "GPU", "图形处理器", false, "ignored"},
    };
    // A true flag adds the keep-original note after the translation. A false one adds nothing, but
    // the space before the note stays, hence the blank at the end of the GPU line. The last field,
    // "ignored", must not show up at all.
    const std::string lines = "  - Kubernetes: K8s (保留原文)\n  - GPU: 图形处理器 \n";
    const std::string glossary = std::string(kGlossaryHead) + lines;
    const std::vector<SubtitleWord> words = {{"hello", 0, 1}};

    struct Case {
        std::string name;
        std::string language;
        std::optional<std::vector<GlossaryItem>> glossary;
        std::string expected_start;
    };
    // The glossary goes in front of the first "INPUT WORDS:" in the prompt, or at the very start
    // if there is none. The templates do not contain that marker, so the last case brings it in
    // through the language, twice, to show that only the first one counts and that the language
    // block is split there.
    const std::vector<Case> cases = {
        {"no glossary", "zh", std::nullopt, language_block("zh")},
        {"empty glossary adds nothing", "zh", std::vector<GlossaryItem>{}, language_block("zh")},
        {"glossary first, then language block", "zh", two, glossary + language_block("zh")},
        {"English template gets the same blocks", "en", two, glossary + language_block("en")},
        {"before the first marker in the language text", "x INPUT WORDS: y INPUT WORDS:", two,
         std::string(kLanguageHead) + "x " + glossary +
             "INPUT WORDS: y INPUT WORDS:" + std::string(kLanguageTail)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefinementOptions options;
        options.language = c.language;
        options.glossary = c.glossary;
        const std::string prompt = build_refinement_prompt(words, options);
        EXPECT_TRUE(prompt.starts_with(c.expected_start)) << prompt.substr(0, 400);
        // Guards against a second insertion further down, which the check of the start would miss.
        // An empty glossary must not leave a bare heading either.
        EXPECT_EQ(count(prompt, "[GLOSSARY - 术语表]"),
                  c.glossary && !c.glossary->empty() ? 1u : 0u);
    }
}

// The marker is looked for after the words have been filled in, so a word with that text decides
// the place and the prompt starts with the language block.
TEST(RefinePromptsGlossary, MarkerInsideAWord) {
    RefinementOptions options;
    options.language = "en";
    options.glossary = std::vector<GlossaryItem>{{"1", "a", "b", false, std::nullopt}};
    const std::string prompt = build_refinement_prompt({{"INPUT WORDS:", 0, 1}}, options);
    EXPECT_TRUE(prompt.starts_with(language_block("en")));
    const std::string glossary = std::string(kGlossaryHead) + "  - a: b \n";
    EXPECT_NE(prompt.find("[[0,\"" + glossary + "INPUT WORDS:\",0,100]]"), std::string::npos);
}

TEST(RefinePromptsTemplates, Structure) {
    struct Case {
        std::string name;
        std::string_view text;
        std::vector<std::string> headings;
    };
    // The lists follow the order of the lines in each template, with repeated lines entered as
    // often as they are expected. The empty entries in the Chinese list require a blank line at
    // that point.
    const std::vector<Case> cases = {
        {"English",
         kEnglishRefineTemplate,
         {"## Core Goals",
          "## Input Format",
          "---",
          "## Step-by-Step Workflow",
          "### Step 1: Global Understanding",
          "### Step 2: Corrections",
          "### Step 3: Sentence Restructuring (Most Critical)",
          "#### Core Principle: Respect Timeline, Maintain Scanability",
          "**Use timestamps to identify pauses**:",
          "**When to keep short segments (don't force-merge!)**:",
          "**When to merge**:",
          "**When to split**:",
          "#### Standards for each subtitle:",
          "#### Never break between:",
          "### Step 4: Punctuation (Required for English)",
          "### Step 5: Quality Check",
          "---",
          "## Input Data",
          "```json",
          "{words}",
          "```",
          "## Output Format",
          "Return a JSON array ONLY, no explanation:",
          "```json",
          "[",
          R"(  {"word_start": 0, "word_end": 5, "text": "Corrected subtitle text."},)",
          "  ...",
          "]",
          "```",
          "**Must satisfy**:"}},
        {"Chinese",
         kChineseRefineTemplate,
         {"## 核心目标",
          "## 输入格式说明",
          "---",
          "## 分步处理流程",
          "### Step 1: 全局理解（先通读再处理，这是最重要的步骤）",
          "**请先完整阅读所有 words，理解视频的整体内容和语境，然后再开始处理。**",
          "### Step 2: 纠错（基于全文语境推理，利用你的推理能力）",
          "**利用你对全文内容的理解来纠正转录错误：**",
          "### Step 3: 断句重组（核心步骤）",
          "#### 核心原则：尊重时间轴，保持扫读性",
          "**利用时间戳判断停顿**：",
          "**宁短勿长原则**：",
          "**识别并列关系（必须拆分）**：",
          "**识别口语引导词（优先独立）**：",
          "**什么时候合并**：",
          "**什么时候拆分**：",
          "**断句示例（基于 words 时间戳）**：",
          "示例 1 - 并列项拆分：",
          "```",
          "```",
          "示例 2 - 口语引导词独立：",
          "```",
          "```",
          "示例 3 - 紧密数据合并：",
          "```",
          "```",
          "#### 每条字幕的标准：",
          "#### 禁止断开的位置：",
          "### Step 4: 格式规范",
          "**中文标点规则**：",
          "**中文与数字/英文之间不加空格**：",
          "**并列项拆成独立字幕**（宁短勿长）：",
          "### Step 5: 质量自检",
          "---",
          "## 输入数据",
          "",
          "```json",
          "{words}",
          "```",
          "## 输出格式",
          "",
          "返回 JSON 数组，直接输出，不要解释：",
          "```json",
          "[",
          R"(  {"word_start": 0, "word_end": 5, "text": "校对后的字幕文本"},)",
          "  ...",
          "]",
          "```",
          "**必须满足**："}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_headings_in_order(c.text, c.headings);
        EXPECT_EQ(count(c.text, "{words}"), 1u);
        // The placeholder must stand alone in its fence, since the filled-in array is read back
        // from between the two fence lines.
        EXPECT_EQ(count(c.text, "\n```json\n{words}\n```\n"), 1u);
        // A marker in a template would move the glossary from the front of the prompt to that
        // spot.
        EXPECT_EQ(count(c.text, "INPUT WORDS:"), 0u);
        ASSERT_FALSE(c.text.ends_with("\n"));
        // The template closes with the four numbered conditions.
        const std::string closing = "\n" + c.headings.back() + "\n";
        // Searches from the end, so that what follows is the final section even if the same line
        // occurs earlier.
        const std::size_t conditions = c.text.rfind(closing);
        ASSERT_NE(conditions, std::string_view::npos);
        std::string_view rest = c.text.substr(conditions + closing.size());
        for (int n = 1; n <= 4; ++n) {
            EXPECT_TRUE(rest.starts_with(std::to_string(n) + ". ")) << rest;
            const std::size_t eol = rest.find('\n');
            // Only the fourth line may lack a newline, which proves that there are exactly four
            // conditions and nothing after them.
            EXPECT_EQ(eol == std::string_view::npos, n == 4);
            rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        }
    }
    // The titles are checked apart from the headings because they are at the very first byte, with
    // no newline before them.
    EXPECT_TRUE(kEnglishRefineTemplate.starts_with(
        "# Task: English Subtitle Proofreading and Optimization\n"));
    EXPECT_TRUE(kChineseRefineTemplate.starts_with("# 任务：中文字幕智能校对\n"));
    // The order described to the model, index, text, start, end, must match what
    // encode_words_for_prompt writes.
    EXPECT_NE(kEnglishRefineTemplate.find(
                  "Each element in the input array is: `[index, \"text\", start_time, end_time]`"),
              std::string_view::npos);
    EXPECT_NE(kChineseRefineTemplate.find(
                  "输入是一个数组，每个元素格式为: `[索引, \"文本\", 开始时间, 结束时间]`"),
              std::string_view::npos);
}

// The first word is the placeholder itself. Were the replacement repeated over its own output, the
// array would be inserted into that word again.
TEST(RefinePromptsTemplates, WordsReplacedOnceAndNotExpandedAgain) {
    const std::vector<SubtitleWord> words = {{"{words}", 0.0, 0.5}, {"b", 0.5, 1.0}};
    for (const std::string language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        RefinementOptions options;
        options.language = language;
        const std::string prompt = build_refinement_prompt(words, options);
        EXPECT_EQ(fenced_json(prompt), R"([[0,"{words}",0,50],[1,"b",50,100]])");
        EXPECT_EQ(count(prompt, "{words}"), 1u);  // the word's own text
        const std::string_view tmpl =
            language == "en" ? kEnglishRefineTemplate : kChineseRefineTemplate;
        // From the last newline to the end is the fourth closing condition. Finding it at the end
        // of the prompt shows that the text after the words survived the replacement.
        const std::string_view last_line = tmpl.substr(tmpl.rfind('\n'));
        EXPECT_TRUE(prompt.ends_with(last_line));
    }
}

TEST(RefinePromptsSystemInstruction, Structure) {
    struct Case {
        std::string_view text;
        std::string first_line;
        std::vector<std::string> headings;
        std::string last_line;
    };
    const std::vector<Case> cases = {
        {kEnglishRefineSystemInstruction,
         "You are a professional subtitle proofreader. You will receive complete word-level "
         "transcription data, then process different index ranges in batches.",
         {"## Core Goals", "## Data Format", "## Proofreading Principles", "## Output Format"},
         R"(JSON array: [{"word_start": start_idx, "word_end": end_idx, "text": "corrected text."}, ...])"},
        {kChineseRefineSystemInstruction,
         "你是专业字幕组的校对专家。你将收到完整的视频逐字转录数据，然后分批处理不同的索引范围。",
         {"## 核心目标", "## 数据格式", "## 校对原则", "## 输出格式"},
         R"(JSON 数组: [{"word_start": 起始索引, "word_end": 结束索引, "text": "校对后文本"}, ...])"},
    };
    // Each heading has a blank line before it and occurs once, and no two blank lines follow each
    // other. Equal brace counts catch a JSON example that was cut short.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        EXPECT_TRUE(c.text.starts_with(c.first_line + "\n\n" + c.headings.front() + "\n"));
        expect_headings_in_order(c.text, c.headings);
        for (const std::string& heading : c.headings)
            EXPECT_EQ(count(c.text, "\n\n" + heading + "\n"), 1u) << heading;
        EXPECT_EQ(count(c.text, "\n\n\n"), 0u);
        EXPECT_EQ(count(c.text, "{"), count(c.text, "}"));
        EXPECT_TRUE(c.text.ends_with("\n" + c.last_line));
        EXPECT_NE(c.text.find("\n5. "), std::string_view::npos);
    }
    // The factor of 100 tells the model the unit the encoder uses, where 0.5 s is written as 50.
    EXPECT_NE(kEnglishRefineSystemInstruction.find(
                  "\nInput is an array: `[index, \"text\", start_time*100, end_time*100]`\n"
                  "Time gaps indicate speaker pauses.\n"),
              std::string_view::npos);
}

// The block numbers its words from 0 and states how many there are. An empty list still gives a
// valid fenced array, and no newline follows the closing fence.
TEST(RefinePromptsWordsBlock, ShapeAndCount) {
    EXPECT_EQ(build_words_block({}),
              "Below is the full word-level transcription data (0 words total):\n\n"
              "```json\n[]\n```");
    EXPECT_EQ(build_words_block({{"a", 0, 0.1}, {"b", 0.1, 0.2}}),
              "Below is the full word-level transcription data (2 words total):\n\n"
              "```json\n[[0,\"a\",0,10],[1,\"b\",10,20]]\n```");
}

TEST(RefinePromptsChunkRange, BothPlaceholdersReplaced) {
    // Counts bytes, not characters: each Chinese character takes three in UTF-8. Any edit to the
    // template that changes its length has to change this number.
    EXPECT_EQ(kChunkRangePromptTemplate.size(), 240u);
    // Both placeholders occur twice, so a builder that replaced only the first match would leave
    // one behind.
    EXPECT_EQ(count(kChunkRangePromptTemplate, "{start}"), 2u);
    EXPECT_EQ(count(kChunkRangePromptTemplate, "{end}"), 2u);
    EXPECT_EQ(build_chunk_range_prompt(3000, 3499),
              "请处理索引范围 3000 到 3499 的 words。\n"
              "\n"
              "注意：\n"
              "- 只输出这个范围内的 segments\n"
              "- word_start 必须 >= 3000\n"
              "- word_end 必须 <= 3499\n"
              "- 确保覆盖范围内所有 words\n"
              "\n"
              "直接返回 JSON 数组，不要解释。");
}

TEST(RefinePromptsStandalone, ChunkWords) {
    struct Case {
        std::string name;
        std::size_t list_size;
        std::uint64_t chunk_number, start, end;
        std::string first_line;
        std::size_t encoded;
    };
    // The end index is inclusive: 3000 to 3499 is 500 words. With 3200 words only 3000 to 3199
    // exist, so the line keeps the requested range but counts 200. A start behind the list gives
    // an empty array. In the last case, end + 1 would wrap to 0, so the end must be limited to the
    // list before one is added.
    const std::vector<Case> cases = {
        {"third chunk of 3500 words", 3500, 3, 3000, 3499,
         "This is part 3 of the word-level transcription data (index 3000 to 3499, 500 words "
         "total):",
         500},
        {"end beyond the list", 3200, 3, 3000, 3499,
         "This is part 3 of the word-level transcription data (index 3000 to 3499, 200 words "
         "total):",
         200},
        {"start beyond the list", 10, 2, 1500, 2999,
         "This is part 2 of the word-level transcription data (index 1500 to 2999, 0 words "
         "total):",
         0},
        {"end at the maximum index", 5, 1, 0, std::numeric_limits<std::uint64_t>::max(),
         "This is part 1 of the word-level transcription data (index 0 to "
         "18446744073709551615, 5 words total):",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SubtitleWord> words = numbered_words(c.list_size);
        const std::string prompt =
            build_standalone_chunk_prompt(c.chunk_number, c.start, c.end, words);
        EXPECT_TRUE(prompt.starts_with(c.first_line + "\n\n```json\n")) << prompt.substr(0, 200);
        EXPECT_TRUE(prompt.ends_with("\n```\n\nProcess these words and return a JSON array."));

        const nlohmann::json arrays = nlohmann::json::parse(fenced_json(prompt));
        // Must hold before the loop, which indexes the word list by it: in the second case the
        // last access is 3000 + 199 = 3199, the final word.
        ASSERT_EQ(arrays.size(), c.encoded);
        for (std::size_t k = 0; k < arrays.size(); ++k) {
            // Indices are positions in the whole list, not in the chunk, so that answers for
            // different chunks can be put together without shifting.
            ASSERT_EQ(arrays[k][0], c.start + k);
            ASSERT_EQ(arrays[k][1], words[c.start + k].word);
        }
    }
}

}  // namespace
}  // namespace tarnwick::testing
