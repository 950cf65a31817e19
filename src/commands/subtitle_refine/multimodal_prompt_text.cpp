/*
 * Supplies the instructions that build_multimodal_refinement_prompt completes for each chunk. They
 * rank the rules from P0 to P5, so that keeping every segment comes before accuracy, and accuracy
 * before splitting and cleaning. The context blocks go in right after the speaker rule, which
 * gives the model its profiles where it is told to match voices, and the cues come near the end,
 * just before the answer's format. The object shown there has the same four keys as
 * build_refinement_response_schema, so a key renamed in one place must be renamed in the other. No
 * code runs here: the wording is one constant.
 */
#include "commands/subtitle_refine/multimodal_prompt_text.h"

namespace tarnwick::commands::subtitle_refine {

// The raw literal keeps every quote, backslash and line break as typed, starts right after its
// opening parenthesis, and must not contain its own closing mark. Some rules are said twice and
// have to change together: the limits of 5 seconds and 25 CJK characters stand under P2 and again
// in the final verification, as does the P0 rule on the segment count. With three cues that rule
// reads "If input has 3 segments, output must have at least 3 segments". A further "{n}" would be
// filled too, but fill_template reserves room for five.
const std::string_view kMultimodalRefinementTemplate =
    R"PROMPT(SUBTITLE REFINEMENT TASK

You are a professional Subtitle QA Specialist.
You will receive an audio chunk and its raw JSON transcription: listen to the audio and return the transcription corrected and split into good subtitle segments.

PRIORITY RULES (in order of importance):

[P0 - COMPLETENESS] Process ALL Segments - NO EXCEPTIONS
→ Process every input segment, from the first to the last
→ The output may have more segments than the input (splitting is allowed), never fewer (dropping is not)
→ Never skip or omit any speech, however short or unclear
→ If input has {n} segments, output must have at least {n} segments

[P1 - ACCURACY] Audio-Based Correction
→ Listen to the audio to verify every segment of the transcription
→ Fix mishearings, typos and wrongly written proper nouns
→ Apply the glossary terms consistently
→ Align the timestamps with the actual speech in the audio

[P2 - READABILITY] Segment Splitting (CRITICAL for good subtitles)
→ A segment lasts at most 5 seconds
→ A segment holds at most 25 characters of CJK text or 50 characters of English text
→ Split a segment that goes beyond these limits:
   • At natural pauses in the audio (a gap of more than 0.3 seconds is a split point)
   • At semantic boundaries (the end of a clause or a sentence)
   • Never inside a word or a phrase

**HOW TO SPLIT TIMESTAMPS**:
Original: {"start": 0.0, "end": 10.0, "text": "ABCDE"}
Listen to the audio for where "ABC" ends and "DE" begins, and split the time there.
Only when that cannot be heard, split the time in proportion to the text:
   - {"start": 0.0, "end": 5.0, "text": "ABC"}
   - {"start": 5.0, "end": 10.0, "text": "DE"}

**WHEN TO KEEP SHORT SEGMENTS**:
→ A single word stressed for emphasis stays a segment of its own (e.g. "好")
→ Exclamations stay separate segments (e.g. "哇", "Oh", "Yeah")
→ A natural pause between two ideas keeps them in separate segments

[P3 - CLEANING] Remove Non-Speech Elements
→ Remove filler words ("嗯", "呃", "um", "uh") unless they carry meaning
→ Remove stuttering and false starts
→ Keep the natural flow of the speech

[P4 - SPEAKER] Speaker Identification
→ Assign speaker ID to each segment based on voice matching
{context}
**TRANSCRIPTION ACCURACY RULE**:
→ Keep the language in which Whisper transcribed the speech
→ Chinese output stays Chinese and English output stays English: never translate one into the other
→ Fix only errors (typos, mishearings, grammar), never the language

**WHEN TO KEEP ORIGINAL LANGUAGE**:
✓ Technical terms and product names (e.g. GPU, iPhone, Python)
✓ Proper nouns (people, places, organisations)
✓ An English acronym that a Chinese speaker explains with its expansion and a Chinese gloss (e.g. "API (Application Programming Interface) 应用程序接口")
✓ Brand names: a name is written in the script of the language it was spoken in, Chinese characters when spoken in Chinese ("马克"), Latin letters when spoken in English ("Mark")

**EXAMPLES**:
   • Whisper: "这辆赛车在最后一圈超车成攻" (a race broadcast)
✓ Correct: "这辆赛车在最后一圈超车成功"
❌ Wrong: "The car overtook successfully on the last lap" (never translate)
   • Whisper: "DRS就是Drag Reduction System减阻系统"
✓ Keep it unchanged: "DRS就是Drag Reduction System减阻系统"
   • Whisper: "这个模型的推里速度很快"
✓ Correct: "这个模型的推理速度很快"

**KEY PRINCIPLE**:
Respect the language detection of the transcription: correct errors only, never translate.

**CHINESE PUNCTUATION & SPACING RULE** (仅中文字幕适用):
→ 不使用句号（。）、逗号（，）、问号（？）、感叹号（！）和顿号（、）
→ 可以使用：「」和『』表示引用和强调，“”表示对话和引语，…表示停顿或省略，——表示解释说明
→ 断句靠另起一条 segment，不靠标点
→ **中文与数字/英文之间不加空格**:
✅ 3个人 / 5G网络 / iPhone手机 / 2024年 / AI模型
❌ 3 个人 / 5G 网络 / iPhone 手机 / 2024 年 / AI 模型
→ **并列项拆成独立 segment**（宁短勿长）:
   • “中国、美国、日本” → 拆成三条：“中国” / “美国” / “日本”
   • “更快、更高、更强” → 按说话的节奏合并或拆分
示例：
❌ “大家好，欢迎来到我的频道。”
✅ “大家好” / “欢迎来到我的频道”（两条 segment，不加标点）
❌ “我用了 3 年 iPhone 手机”
✅ “我用了3年iPhone手机”

[P5 - FORMAT] Output Requirements
→ Return a valid JSON array
→ Timestamps in seconds, as decimal numbers
→ Segments in chronological order

FINAL VERIFICATION (before returning):
✓ ALL {n} input segments are processed (no content dropped)
✓ Output segment count >= {n}
✓ Long segments (over 5 seconds or over 25 CJK characters) are split
✓ Timestamps are chronological and do not overlap

INPUT TRANSCRIPTION ({n} segments):
```json
{cues}
```

OUTPUT FORMAT:
Return a JSON array ONLY (no explanation):
[
  {"start": 0.0, "end": 2.5, "text": "...", "speaker": "Speaker 1"},
  ...
]
)PROMPT";

}  // namespace tarnwick::commands::subtitle_refine
