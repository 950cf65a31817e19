/*
 * Holds the prompt texts for subtitle refinement as views over string literals, which live as long
 * as the program. They serve two styles of request: a full template carries the rules and the
 * words together through {words}, while a system instruction states the rules once and the range
 * prompt then asks for one span of indices at a time. The remaining pieces are blocks that set
 * terms, output language or a note on a refused answer. The rules are repeated between the texts,
 * so a changed limit or key has to be changed in each text that states it.
 */
#include "commands/subtitle_refine/refine_prompt_templates.h"

namespace tarnwick::commands::subtitle_refine {

// The raw string keeps quotes and line breaks as typed, so any indentation added here becomes part
// of the prompt. {words} is the one placeholder; the JSON sample has braces of its own, so the
// whole text is not a valid fmt format string and needs plain replacement. Times are whole
// centiseconds: a word ending at 150 and the next starting at 185 leave a gap of 35, over 30, so
// the subtitle breaks. The text ends without a newline, and a block added after it must bring its
// own.
const std::string_view kEnglishRefineTemplate =
    R"PROMPT(# Task: English Subtitle Proofreading and Optimization

You will receive a sequence of transcribed words (a JSON array). Regroup them into high-quality English subtitles.

## Core Goals
1. **Scanability**: Viewers understand each subtitle at a glance, without effort.
2. **Timeline alignment**: Subtitle timing must match the speech.

## Input Format
Each element in the input array is: `[index, "text", start_time, end_time]`
- index: 0-based integer
- text: the word
- start_time / end_time: in centiseconds (150 = 1.50 seconds)
- **Time gaps between adjacent words indicate speaker pauses**

---

## Step-by-Step Workflow

### Step 1: Global Understanding
- Identify the topic of the video (tech, finance, lifestyle, gaming, etc.) and the domain terms that may appear
- Identify the speaking style: fast-paced narration, slow explanation, or casual conversation

### Step 2: Corrections
- Fix spelling and grammar errors based on context; keep subjects and verbs in agreement
- Keep proper nouns in their original form (iPhone, YouTube, AI, GPU) with correct capitalization
- Use natural contractions (I'm, it's, don't, won't, we're) for readability

### Step 3: Sentence Restructuring (Most Critical)

#### Core Principle: Respect Timeline, Maintain Scanability

**Use timestamps to identify pauses**:
- Gap = next word's start_time - current word's end_time
- Gap > 30 (0.3s) → the speaker pauses; break the subtitle here
- Gap > 80 (0.8s) → a paragraph or topic change

**When to keep short segments (don't force-merge!)**:
- Pauses for emphasis: a word said three times with pauses → three separate subtitles
- Exclamations: "Wow", "Oh", "Yeah" → keep them on their own
- Items listed one by one → one subtitle per item

**When to merge**:
- Only when the gap < 10 (0.1s) AND the words were obviously split by a transcription error

**When to split**:
- A subtitle of more than 15 words must be split: viewers would finish reading before the speech ends
- Split at a natural pause or a semantic boundary; each part must still be a complete thought

#### Standards for each subtitle:
- ✓ Readable at a glance
- ✓ A complete semantic unit
- ✓ Length matches the duration of its speech

#### Never break between:
- ✗ A verb and its direct object
- ✗ A preposition and its object
- ✗ An article and its noun
- ✗ A number and its unit

### Step 4: Punctuation (Required for English)
- Every sentence ends with a period, question mark, or exclamation mark
- Use commas for clauses and insertions
- Use quotation marks for dialogue and quotes
- Use apostrophes correctly (it's / its, don't, the speaker's)

### Step 5: Quality Check
- Each subtitle reads smoothly on its own
- All words are covered
- The segmentation respects the pauses
- Short natural pauses were not merged away

---

## Input Data
```json
{words}
```

## Output Format
Return a JSON array ONLY, no explanation:
```json
[
  {"word_start": 0, "word_end": 5, "text": "Corrected subtitle text."},
  ...
]
```

**Must satisfy**:
1. "word_start" and "word_end" use the original indices (the first element of each word array)
2. Seamless coverage: the previous subtitle's word_end + 1 = the next subtitle's word_start
3. The text must include proper punctuation
4. The first subtitle's word_start = the smallest index in the input)PROMPT";

// Not a translation of the English template: the limit is 25 characters instead of 15 words,
// sentence punctuation is banned instead of required, and numbers become digits. The samples must
// agree with the rules if either changes. In sample 1 the gap 1285 - 1245 = 40 exceeds 30, so each
// country stands alone. In sample 2, 2105 - 2070 = 35 exceeds the 0.2 second limit for lead-in
// phrases. In sample 3, 3115 - 3100 = 15 lies between the merge limit of 10 and the break limit of
// 30, and the break follows the meaning.
const std::string_view kChineseRefineTemplate =
    R"PROMPT(# 任务：中文字幕智能校对

你将收到一段视频的逐字转录结果（words 数组），请将其重新组织为高质量的中文字幕。

## 核心目标

1. **扫读性**：观众扫一眼就能看懂，无需仔细阅读
2. **时间轴对齐**：字幕显示的时间与说话的时间一致，说到哪句就显示哪句

## 输入格式说明

输入是一个数组，每个元素格式为: `[索引, "文本", 开始时间, 结束时间]`
- 索引：从 0 开始的整数
- 文本：该词的内容
- 开始时间 / 结束时间：单位为百分之一秒（150 表示 1.50 秒）
- **相邻词之间的时间间隔反映了说话人的停顿**

---

## 分步处理流程

### Step 1: 全局理解（先通读再处理，这是最重要的步骤）

**请先完整阅读所有 words，理解视频的整体内容和语境，然后再开始处理。**

- 识别主题领域：科技、财经、政治、生活、游戏等，以及该领域的常用术语
- 识别关键实体：视频中提到的人名、地名、产品名
- 识别说话风格：快节奏解说、慢节奏讲解还是对话；正式还是口语

### Step 2: 纠错（基于全文语境推理，利用你的推理能力）

**利用你对全文内容的理解来纠正转录错误：**

- **同音字 / 形近字错误（优先处理）**：结合整个视频的主题和语境判断正确的字
  - 垮蛋 → 寡淡
  - 发声 → 发生
  - 推出 → 推迟
  - 拿便宜 → 哪便宜
  - 原件 → 元件
  - 加曾 → 加征
  - 做 / 作：根据语境选择
- **专有名词**：英文术语保持原样（AI、GPU、iPhone、F1、IMF、GDP），中文术语使用标准写法
- **被转录错误拆开的词要合并**：F 1 → F1，20 26 → 2026，Section 3 01 → Section 301
- **数字一律使用阿拉伯数字**：3.2%、2025年、4万亿、2万字；中文数字也要转换（四万 → 4万，两万 → 2万）

### Step 3: 断句重组（核心步骤）

#### 核心原则：尊重时间轴，保持扫读性

**利用时间戳判断停顿**：
- 停顿 = 下一个词的开始时间 - 当前词的结束时间
- 停顿 > 30（0.3 秒）：说话人在停顿，应该断开
- 停顿 > 80（0.8 秒）：段落或话题转换

**宁短勿长原则**：
- 字幕要跟上说话的节奏，不要在说到之前很久就出现
- 每条 10-15 个字最佳，最多不超过 25 个字

**识别并列关系（必须拆分）**：
- 列举的并列项之间有停顿（> 0.3 秒）时，每一项单独成一条字幕
- 并列的形容词之间有停顿时分开；紧密连读（间隔 < 0.1 秒）时可以合成一条，中间用空格隔开
- 带停顿重复强调的词（例如同一个词连说三遍）必须拆成三条字幕

**识别口语引导词（优先独立）**：
- 你看、所以说、整体来看、那么、首先、其次、最后等引导词，后面有停顿（> 0.2 秒）时单独成一条字幕

**什么时候合并**：
- 只有当间隔 < 10（0.1 秒）并且语义明显被转录切断时才合并

**什么时候拆分**：
- 超过 25 个字的字幕必须拆分
- 在自然停顿或语义边界处拆分（主语和谓语之间、分句之间），每一部分仍是完整的语义单元

**断句示例（基于 words 时间戳）**：

示例 1 - 并列项拆分：
```
输入 words:
[10,"美国",1200,1245],   // 停顿 0.40 秒
[11,"日本",1285,1330],   // 停顿 0.45 秒
[12,"德国",1375,1420]
输出:
{"word_start": 10, "word_end": 10, "text": "美国"}
{"word_start": 11, "word_end": 11, "text": "日本"}
{"word_start": 12, "word_end": 12, "text": "德国"}
```

示例 2 - 口语引导词独立：
```
输入 words:
[20,"整体",2000,2030],
[21,"来",2030,2045],
[22,"看",2045,2070],   // 停顿 0.35 秒
[23,"今年",2105,2140],
[24,"的",2140,2150],
[25,"增长",2150,2190],
[26,"放缓",2192,2240]
输出:
{"word_start": 20, "word_end": 22, "text": "整体来看"}
{"word_start": 23, "word_end": 26, "text": "今年的增长放缓"}
```

示例 3 - 紧密数据合并：
```
输入 words:
[30,"增长",3000,3040],
[31,"了",3040,3050],
[32,"3.2",3052,3090],
[33,"%",3090,3100],   // 停顿 0.15 秒
[34,"达到",3115,3150],
[35,"4",3152,3165],
[36,"万亿",3165,3210]
输出:
{"word_start": 30, "word_end": 33, "text": "增长了3.2%"}
{"word_start": 34, "word_end": 36, "text": "达到4万亿"}
```

#### 每条字幕的标准：

- ✓ 扫一眼就能读懂
- ✓ 是一个完整的语义单元
- ✓ 长度与对应语音的时长相符

#### 禁止断开的位置：

- ✗ 动词和直接宾语之间（错误：「我们必须解决」/「这个问题」）
- ✗ 介词和宾语之间
- ✗ 「的」字结构内部（错误：「这是非常重要的」/「一件事」；正确：「这是」/「非常重要的一件事」）
- ✗ 数字和单位之间
- ✗ 专有名词内部

### Step 4: 格式规范

**中文标点规则**：
- 不使用句号、逗号、问号、感叹号、顿号（。，？！、）
- 可以使用：引号「」、双引号“”、省略号…、破折号——
- 句与句之间靠另起一条字幕来分隔，而不是靠标点

**中文与数字/英文之间不加空格**：
- ✓ 2025年　✗ 2025 年
- ✓ 4万亿　✗ 4 万亿
- ✓ 增长3.2%　✗ 增长 3.2%
- ✓ 使用AI技术　✗ 使用 AI 技术
- ✓ iPhone发布会　✗ iPhone 发布会

**并列项拆成独立字幕**（宁短勿长）：
- 并列项按说话节奏处理：有停顿就各自成一条字幕；连读紧密时可以合成一条，并列项之间用空格隔开

### Step 5: 质量自检

- 每条字幕单独读都通顺
- 所有 words 都被覆盖
- 断句尊重了停顿
- 重复强调的内容保持独立
- 同音字错误已纠正
- 标点符合上面的规则

---

## 输入数据

```json
{words}
```

## 输出格式

返回 JSON 数组，直接输出，不要解释：
```json
[
  {"word_start": 0, "word_end": 5, "text": "校对后的字幕文本"},
  ...
]
```

**必须满足**：
1. word_start 和 word_end 使用输入中的原始索引值（每个元素的第一个值）
2. 覆盖所有 words，索引连续（上一条的 word_end + 1 = 下一条的 word_start）
3. 第一条的 word_start 等于输入中的最小索引
4. text 表达正确的语义)PROMPT";

// Has no {words} placeholder: it announces the complete transcription and work in batches, and the
// range prompt names the batch. It keeps the break limit of 30 and the 15 words of the full
// template but leaves out the finer limits of 10 and 80. The time fields are seconds times 100, so
// 1.5 seconds is written as 150.
const std::string_view kEnglishRefineSystemInstruction =
    R"PROMPT(You are a professional subtitle proofreader. You will receive complete word-level transcription data, then process different index ranges in batches.

## Core Goals
1. **Scanability**: each subtitle is understood at a glance
2. **Timeline alignment**: respect speech pauses; do not force-merge short segments

## Data Format
Input is an array: `[index, "text", start_time*100, end_time*100]`
Time gaps indicate speaker pauses.

## Proofreading Principles
1. **Segmentation**: a gap > 30 between words should break the subtitle; keep short segments at natural pauses
2. **Length**: more than 15 words must be split; short pieces separated by pauses stay separate
3. **Correction**: fix spelling, grammar, proper nouns and contractions
4. **Punctuation**: every sentence ends with a period, question mark, or exclamation mark
5. **Completeness**: every word must be included

## Output Format
JSON array: [{"word_start": start_idx, "word_end": end_idx, "text": "corrected text."}, ...])PROMPT";

// Shortens the Chinese template in the same way, keeping the break limit of 30, the 25 characters
// and the punctuation ban. Its sample corrections also appear in the full template, so the two
// should be edited together.
const std::string_view kChineseRefineSystemInstruction =
    R"PROMPT(你是专业字幕组的校对专家。你将收到完整的视频逐字转录数据，然后分批处理不同的索引范围。

## 核心目标
1. **扫读性**：一眼就能看懂
2. **时间轴对齐**：尊重说话的停顿，不要强行合并短句

## 数据格式
每个元素格式为: `[索引, "文本", 开始时间*100, 结束时间*100]`
时间间隔反映说话人的停顿。

## 校对原则
1. **断句**：词间停顿 > 30 时断开；带停顿重复强调的词必须保持独立（例如同一个词连说三遍，要拆成三条）
2. **长度**：超过 25 个字必须拆分；有停顿的短句保持独立
3. **纠错**：基于全文语境推理纠正错误（垮蛋 → 寡淡，发声 → 发生，推出 → 推迟，四万 → 4万）
4. **格式**：不使用标点（逗号、句号、问号、顿号、感叹号都不用）；可以使用「」、“”和…
5. **完整**：不遗漏任何 word

## 输出格式
JSON 数组: [{"word_start": 起始索引, "word_end": 结束索引, "text": "校对后文本"}, ...])PROMPT";

// Both ends are inclusive: start 3000 and end 5999 ask for 3000 words, and the next range begins
// at 6000. {start} and {end} each occur twice, so a replacement that stops at the first hit would
// leave a bare placeholder in the limits. The demand for full coverage is what lets the answers of
// neighbouring ranges join without a gap.
const std::string_view kChunkRangePromptTemplate =
    "请处理索引范围 {start} 到 {end} 的 words。\n"
    "\n"
    "注意：\n"
    "- 只输出这个范围内的 segments\n"
    "- word_start 必须 >= {start}\n"
    "- word_end 必须 <= {end}\n"
    "- 确保覆盖范围内所有 words\n"
    "\n"
    "直接返回 JSON 数组，不要解释。";

// Opens with a blank line to stand apart from the text before it, and ends with a newline so the
// first term starts on its own line.
const std::string_view kGlossaryBlockHeader =
    "\n\n[GLOSSARY - 术语表]\n请在优化字幕时使用以下术语的标准翻译：\n";

// The language goes between this and kLanguageBlockTail. The head stops after a colon and a space,
// and the tail starts with a newline, so "en" would complete the bullet as "输入字幕语言: en".
const std::string_view kLanguageBlockHead =
    "\n\n[LANGUAGE CONSTRAINT - 语言约束]\n**CRITICAL**: 输出语言必须与输入字幕的语言保持一致。\n- "
    "输入字幕语言: ";

// Makes the subtitles' language win over the audio's, so a model that hears another language does
// not switch to it. It ends with a blank line, so more text can follow directly.
const std::string_view kLanguageBlockTail =
    "\n- 即使音频内容是其他语言，也必须保持输出为该语言\n- 不要将字幕\"纠正\"为音频语言\n\n";

// Tells the model why its answer was turned down; a bare repeat of the request would give it
// nothing to change. It draws the line between allowed corrections and lost, repeated, translated
// or moved words. The Chinese half says the same as the English, so edit both. The literals are
// joined with nothing between them, which is why the English lines end in a space.
const std::string_view kRefusalNote =
    "\n\n[PREVIOUS ANSWER REFUSED - 上次回答未被采用]\n"
    "The previous answer was refused: too many of its segments did not say what their words "
    "say. Correct misheard words, numbers and punctuation, but keep every word's meaning and "
    "order; do not leave out, repeat, translate or move words between segments.\n"
    "上次回答中有太多 segments 与其 words 的内容不符，未被采用。请修正听错的词、数字和标点，"
    "但保持每个词的含义和顺序；不要遗漏、重复、翻译 words，也不要在 segments 之间移动 words。\n";

}  // namespace tarnwick::commands::subtitle_refine
