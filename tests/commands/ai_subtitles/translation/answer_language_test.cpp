// What an answer's lines are judged by beyond their times: the language they are in (told by
// the language identifier), a note the model adds after a whole answer, and which lines left as
// their source a translation rightly keeps.

#include "commands/ai_subtitles/translation/answer_language.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai_subtitles/translation/answer_matching.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using segmentation::SubtitleSegment;

std::vector<SubtitleSegment> cues_of(const std::vector<std::string>& texts) {
    std::vector<SubtitleSegment> out;
    for (const std::string& text : texts)
        out.push_back({2.0 * static_cast<double>(out.size()),
                       2.0 * static_cast<double>(out.size()) + 1.5, text});
    return out;
}

// A target in another script and one in the same script, long lines judged alone and short
// ones with their batch; lines left as their source are the echo checks' to judge.
TEST(AnswerLanguage, AnAnswerInAnotherLanguageIsTold) {
    const std::vector<std::string> french = {"Je ne sais pas ce que tu veux dire, vraiment pas.",
                                             "On se voit demain matin ?", "Merci.",
                                             "Tu viens avec nous ce soir, ou tu restes ici ?"};
    struct Case {
        std::string name;
        std::vector<std::string> answer;
        std::string target;
        std::size_t wrong;  // 0: the answer is right
    };
    const std::vector<Case> cases = {
        {"Swedish, as asked",
         {"Jag vet inte vad du menar, verkligen inte.", "Ses vi i morgon bitti?", "Tack.",
          "Följer du med oss i kväll, eller stannar du här?"},
         "sv",
         0},
        {"Chinese for a Swedish target",
         {"我真的不知道你是什么意思。", "我们明天早上见？", "谢谢。",
          "你今晚跟我们一起去，还是留在这里？"},
         "sv",
         4},
        {"English for a Japanese target",
         {"I really don't know what you mean, not at all.", "See you tomorrow morning?", "Thanks.",
          "Are you coming with us tonight, or staying here?"},
         "ja",
         4},
        {"Japanese, as asked",
         {"本当に何を言っているのか分かりません。", "明日の朝に会おうか？", "ありがとう。",
          "今夜は一緒に来るの、それともここに残るの？"},
         "ja",
         0},
        {"German for an English target, in short lines told together",
         {"Das ist gut.", "Er ist tot.", "Gute Nacht, Mama.", "Ich weiß es nicht."},
         "en",
         4},
        {"Swedish for a Chinese target",
         {"Jag vet inte vad du menar, verkligen inte.", "Hej då!", "Tack.",
          "Följer du med oss i kväll, eller stannar du här?"},
         "zh-TW",
         4},
        {"the source left as it was is no wrong language", french, "sv", 0},
        {"a target the identifier does not know",
         {"I really don't know what you mean, not at all.", "See you?", "Thanks.", "Here."},
         "xx",
         0},
    };
    const std::vector<SubtitleSegment> batch = cues_of(french);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wrong = wrong_language(batch, c.answer, c.target);
        EXPECT_EQ(wrong.has_value(), c.wrong > 0) << (wrong ? wrong->text() : "");
        if (wrong) {
            EXPECT_TRUE(is_wrong_language(*wrong));
            EXPECT_TRUE(wrong->text().starts_with("WrongLanguage: " + std::to_string(c.wrong) +
                                                  " of 4 cues are in "))
                << wrong->text();
        }
    }
    // Close languages count as one, and a target's script variant as its language.
    EXPECT_FALSE(wrong_language(batch,
                                {"Jag vet inte vad du menar, verkligen inte.", "Hej då!", "Tack.",
                                 "Följer du med oss i kväll, eller stannar du här?"},
                                "sv"));
    EXPECT_FALSE(wrong_language(batch,
                                {"我真的不知道你是什么意思。", "我们明天早上见？", "谢谢。",
                                 "你今晚跟我们一起去，还是留在这里？"},
                                "zh-TW"));
}

// A note added after one cue per batch cue, inside the last one's time, is dropped; a last cue
// split in two (its first piece ending early) is joined as before.
TEST(AnswerMatching, ANoteAfterAWholeAnswerIsDropped) {
    const std::vector<SubtitleSegment> batch = {{0.0, 1.5, "Bonjour."}, {2.0, 4.0, "Au revoir."}};
    const std::vector<SubtitleSegment> noted = {{0.0, 1.5, "こんにちは。"},
                                                {2.0, 4.0, "さようなら。"},
                                                {2.0, 4.0, "（訳注：原文はフランス語）"}};
    auto matched = match_answer_to_batch(batch, noted, {true, "ja"});
    ASSERT_TRUE(matched.has_value()) << matched.error().text();
    EXPECT_EQ(matched->texts, (std::vector<std::string>{"こんにちは。", "さようなら。"}));
    EXPECT_EQ(matched->notes_dropped, 1u);

    const std::vector<SubtitleSegment> split = {
        {0.0, 1.5, "こんにちは。"}, {2.0, 3.0, "さよう"}, {3.0, 4.0, "なら。"}};
    auto joined = match_answer_to_batch(batch, split, {true, "ja"});
    ASSERT_TRUE(joined.has_value()) << joined.error().text();
    EXPECT_EQ(joined->texts, (std::vector<std::string>{"こんにちは。", "さようなら。"}));
    EXPECT_EQ(joined->notes_dropped, 0u);

    // A cue after the batch's time is no note.
    const std::vector<SubtitleSegment> beyond = {
        {0.0, 1.5, "こんにちは。"}, {2.0, 4.0, "さようなら。"}, {9.0, 10.0, "（訳注）"}};
    auto placed = match_answer_to_batch(batch, beyond, {true, "ja"});
    EXPECT_FALSE(placed.has_value() && placed->notes_dropped > 0);
}

// Short dialogue is dialogue whatever its capitals; sites, lines without letters and credits in
// a run are kept; a line already in the target language is no line left untranslated.
TEST(AnswerMatching, OnlyWhatIsPlainlyNoDialogueIsKept) {
    const std::vector<std::string> dialogue = {"Thank you.",   "Come on.",          "He is my son.",
                                               "Das ist gut.", "Gute Nacht, Mama.", "Er ist tot."};
    for (const std::string& line : dialogue)
        EXPECT_FALSE(kept_lines(cues_of({line, "Where were you?"}))[0]) << line;
    for (std::string_view line : {"Downloaded From www.AllSubs.org", "♪ ♪", "1985"})
        EXPECT_TRUE(is_kept_line(line)) << line;

    const std::vector<SubtitleSegment> film =
        cues_of({"Where were you last night?", "Marion Cotillard", "Jean-Pierre Léaud",
                 "Directed by Paul Martin", "Paul Martin", "Where were you?"});
    EXPECT_EQ(kept_lines(film), (std::vector<bool>{false, true, true, true, true, false}));
    // One name among dialogue is said, not a credit.
    EXPECT_FALSE(kept_lines(cues_of({"Where were you?", "Paul Martin", "Go home."}))[1]);

    // Everything echoed: the English line of an English target is right, the rest is counted.
    const std::vector<SubtitleSegment> sources =
        cues_of({"Das ist gut, wirklich sehr gut.", "Where were you on the night of the fifth?",
                 "Gute Nacht, Mama.", "www.example.com"});
    std::vector<std::string> echoed;
    for (const SubtitleSegment& cue : sources)
        echoed.push_back(cue.text);
    const UntranslatedLines left = count_untranslated_lines(sources, echoed, "en");
    EXPECT_EQ(left.untranslated, 2u);
    EXPECT_TRUE(left.any());
    EXPECT_EQ(untranslated_cue_positions(sources, echoed, "en"), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(untranslated_cue_positions(sources, echoed), (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
