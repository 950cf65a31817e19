// What the create command refuses before it stores anything.

#include "commands/ai_subtitles/store/create_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// A group of `subtasks` (each a JSON object's inside).
CreateTaskGroupRequest group(const std::vector<std::string>& subtasks) {
    // The first entry opens with "{" and later ones with ",{", so two subtasks become {..},{..}
    // and an empty vector gives an empty JSON array.
    std::string list;
    for (const std::string& s : subtasks)
        list += (list.empty() ? "{" : ",{") + s + "}";
    auto req = CreateTaskGroupRequest::from_json_text(
        R"({"source_file":"/m/a.wav","source_type":"media","subtasks":[)" + list + "]}");
    // This check doesn't stop the test: a request that fails to parse is recorded here, and the
    // caller goes on with a default-built one.
    EXPECT_TRUE(req) << req.error().text();
    return req.value_or(CreateTaskGroupRequest{});
}

constexpr const char* kTranscribe = R"("task_type":"transcribe")";

std::string transcribe_with(const std::string& model) {
    return R"("task_type":"transcribe","options":{"type":"transcribe","model":")" + model +
           R"(","language":"en","output_formats":["srt"]})";
}

// `depends` is spliced in between two members, so it must bring its own trailing comma; left
// empty, the key is absent altogether.
std::string translate_with(const std::string& model, const std::string& depends = "") {
    return R"("task_type":"translate",)" + depends + R"("options":{"type":"translate","model":")" +
           model + R"(","target_language":"fr","output_formats":["srt"]})";
}

TEST(CreateChecks, RefusesGroupsThatCannotRunAndAcceptsTheRest) {
    struct Case {
        std::vector<std::string> subtasks;
        std::string error;  // empty: accepted
    };
    // A dependency must point to a smaller index: from subtask 1, index 0 passes, while 1 (itself)
    // and 2 (past the end) get the same message. For models, a transcribe subtask needs a provider
    // prefix, whose letter case is ignored in "OpenAI:whisper-1", whereas translate takes a bare
    // "gemini-2.5-flash" or an empty name.
    const std::vector<Case> cases = {
        {{}, "A task group needs at least one subtask"},
        {{kTranscribe}, ""},
        {{kTranscribe, translate_with("", R"("depends_on_index":0,)")}, ""},
        {{kTranscribe, translate_with("", R"("depends_on_index":1,)")},
         "Subtask 1 depends on subtask 1, which is not an earlier subtask of the group"},
        {{kTranscribe, translate_with("", R"("depends_on_index":2,)")},
         "Subtask 1 depends on subtask 2, which is not an earlier subtask of the group"},
        {{R"("task_type":"transcribe","depends_on_index":0)"},
         "Subtask 0 depends on subtask 0, which is not an earlier subtask of the group"},
        {{transcribe_with("acme:nonsense")}, "Unknown model: acme:nonsense"},
        {{transcribe_with("groq:")}, "Unknown model: groq:"},
        {{transcribe_with("whisper-1")}, "Unknown model: whisper-1"},
        {{transcribe_with("groq:whisper-large-v3-turbo")}, ""},
        {{transcribe_with("OpenAI:whisper-1")}, ""},
        {{translate_with("acme:nonsense")}, "Unknown model: acme:nonsense"},
        {{translate_with("gemini-2.5-flash")}, ""},
    };
    for (const Case& c : cases) {
        const auto checked = check_create_request(group(c.subtasks));
        SCOPED_TRACE(::testing::PrintToString(c.subtasks));
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error().text();
        } else {
            // Stops the test on an accepted request, which would have no error to read on the next
            // line.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
