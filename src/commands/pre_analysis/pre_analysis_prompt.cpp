/*
 * Supplies the instruction that asks the model for the language, key terms, speakers and a content
 * summary as one JSON object. The member names in its sample are the ones the schema declares and
 * the answer reader looks up, so a rename has to be made in all three places. The closing rules
 * carry weight: the reader refuses an answer with other text around the object, and the run then
 * goes on to the next model. The limit of five themes is stated only here; neither the schema nor
 * the reader applies it.
 */
#include "commands/pre_analysis/pre_analysis_prompt.h"

#include <string_view>

namespace tarnwick::commands::pre_analysis {

namespace {

// 70 lines, no line feed after the last; the Chinese samples steer the model towards
// Chinese genre and style words for Chinese audio.
constexpr std::string_view kPrompt =
    R"PROMPT(You are an expert audio analyst. Analyze the provided audio segments and extract the following information:

1. PRIMARY LANGUAGE DETECTION
   - Identify the main spoken language in the audio
   - Output as ISO 639-1 code (zh, en, ja, ko, es, fr, de, etc.)
   - If multiple languages, choose the most frequently spoken one

2. KEY TERMINOLOGY EXTRACTION
   - Extract proper nouns, brand names, technical terms, and specialized vocabulary
   - For each term, provide:
     * term: The original term as spoken
     * translation: Standard translation (use Google Search to verify if needed)
     * keep_original: true if the speaker intentionally uses a foreign term (e.g., explaining an English term in Chinese)
     * notes: Brief context or explanation
   - Focus on terms that are important for accurate transcription
   - Avoid common words and generic terms

3. SPEAKER PROFILES
   - Identify distinct speakers by voice characteristics
   - For each speaker, provide:
     * id: Sequential ID like "Speaker 1", "Speaker 2", etc.
     * voice_description: Describe voice characteristics (gender, pitch, accent, etc.)
     * role: Infer role if possible (host, guest, narrator, interviewer, etc.)
     * gender: "male", "female", or "unknown"
     * name: Extract name if mentioned in the audio, otherwise null
   - Assign consistent IDs throughout the audio

4. CONTENT SUMMARY
   - Briefly summarize the content to help with transcription accuracy
   - Provide:
     * genre: Type of content (e.g., "科技评测", "播客访谈", "教程", "新闻", "电影", "游戏解说")
     * topic: Main subject being discussed
     * style: Presentation style (e.g., "讲解", "对话", "叙述", "访谈")
     * key_themes: Array of key topics/themes mentioned (max 5)

OUTPUT FORMAT:
Return a JSON object with the following structure:
{
  "primary_language": "zh",
  "content_summary": {
    "genre": "科技评测",
    "topic": "F1赛车直播技术",
    "style": "讲解",
    "key_themes": ["直播技术", "摄像机位", "数据传输"]
  },
  "glossary": [
    {
      "term": "ThinkStation",
      "translation": "ThinkStation",
      "keep_original": true,
      "notes": "Product name"
    }
  ],
  "speakers": [
    {
      "id": "Speaker 1",
      "voice_description": "Male, mid-range, Chinese accent",
      "role": "Host",
      "gender": "male",
      "name": null
    }
  ]
}

IMPORTANT:
- Return ONLY the JSON object, no additional text
- If no terms found, return empty glossary array
- If no speakers detected, return empty speakers array
- content_summary is always required
- Ensure all JSON is valid and properly formatted)PROMPT";

}  // namespace

// Returns a fresh copy on each call, which the caller may keep or move from. The text has no
// placeholders, and the braces in its sample are plain JSON, so it must not be used as an fmt
// format string.
std::string build_pre_analysis_prompt() {
    return std::string(kPrompt);
}

}  // namespace tarnwick::commands::pre_analysis
