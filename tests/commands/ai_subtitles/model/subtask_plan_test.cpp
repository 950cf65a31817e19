// What a subtask's record says it will do: its phases and the keys it reads. The cases are a
// table the page's tests read too, so both sides answer them alike.

#include "commands/ai_subtitles/model/subtask_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/ai_subtitles/model/task_records.h"
#include "support/golden.h"
#include "utils/json_text.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

std::vector<std::string> texts(const std::vector<std::string_view>& list) {
    return {list.begin(), list.end()};
}

TEST(SubtaskPlan, EachCaseOfTheSharedTableHasItsPhasesAndKeys) {
    const std::string text = testing::read_text_file(
        std::filesystem::path(TARNWICK_SOURCE_DIR) /
        "tests/commands/ai_subtitles/model/fixtures/subtask_plans.json");
    const utils::Json cases = utils::Json::parse(text);
    ASSERT_TRUE(cases.is_array());
    ASSERT_FALSE(cases.empty());
    for (const utils::Json& c : cases) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        SubTask s;
        s.id = "s1";
        auto type = enum_from_text<SubTaskType>(c.at("task_type").get<std::string>());
        ASSERT_TRUE(type.has_value());
        s.task_type = *type;
        if (!c.at("options").is_null()) {
            auto options = SubTaskOptions::from_json_text(c.at("options").dump());
            ASSERT_TRUE(options.has_value()) << options.error().text();
            s.options = *options;
        }
        const auto phases = c.at("planned_phases").get<std::vector<std::string>>();
        const auto keys = c.at("required_keys").get<std::vector<std::string>>();
        EXPECT_EQ(texts(planned_phases(s)), phases);
        EXPECT_EQ(texts(required_keys(s)), keys);
        EXPECT_EQ(subtask_needs_gemini(s), std::find(keys.begin(), keys.end(), "gemini") != keys.end());

        // The record carries both, in the tree and in the text written without it.
        const utils::OrderedJson record = s.to_json();
        EXPECT_EQ(record.at("planned_phases").get<std::vector<std::string>>(), phases);
        EXPECT_EQ(record.at("required_keys").get<std::vector<std::string>>(), keys);
        EXPECT_EQ(utils::dump_json(record), s.to_json_text());
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
