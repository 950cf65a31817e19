/*
 * Pins how a speech model identifier is read into a provider and a model, which texts the provider
 * kinds report, and how cancelling reaches copies of an engine. The parsing rules sit in one table
 * that runs through SpeechProviderKind::from_str, so a new rule becomes a new row. The tests share
 * no state and can run in any order.
 */
#include "engine/engine_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

TEST(SpeechModelIdentifier, SplitsAtTheFirstColonAndOnlyOpenAiSelectsOpenAi) {
    struct Case {
        std::string identifier;
        engine::SpeechProviderKind provider;
        std::string model;
    };
    // Text without a colon falls back to Groq and its default model, but a colon with nothing
    // after it keeps an empty model: "openai:" gives "", not a default. Spaces are not trimmed on
    // either side, so a leading space is enough to lose OpenAI.
    const std::vector<Case> cases = {
        {"openai:whisper-1", engine::SpeechProviderKind::OpenAI, "whisper-1"},
        {"OpenAI:whisper-1", engine::SpeechProviderKind::OpenAI, "whisper-1"},
        {"OPENAI:whisper-1", engine::SpeechProviderKind::OpenAI, "whisper-1"},
        {"groq:whisper-large-v3-turbo", engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"},
        // No colon: the text is not a model name at all.
        {"whisper-1", engine::SpeechProviderKind::Groq, "whisper-large-v3-turbo"},
        {"gemini:some-model", engine::SpeechProviderKind::Groq, "some-model"},
        {"openai:", engine::SpeechProviderKind::OpenAI, ""},
        {":whisper-1", engine::SpeechProviderKind::Groq, "whisper-1"},
        {"openai:a:b", engine::SpeechProviderKind::OpenAI, "a:b"},
        {" openai:whisper-1", engine::SpeechProviderKind::Groq, "whisper-1"},
        {"openai: whisper-1 ", engine::SpeechProviderKind::OpenAI, " whisper-1 "},
        // Only ASCII letters fold: a dotted capital I is not an i.
        {"OPENA\xC4\xB0:whisper-1", engine::SpeechProviderKind::Groq, "whisper-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const engine::SpeechModel parsed = engine::SpeechProviderKind::from_str(c.identifier);
        EXPECT_EQ(parsed.provider, c.provider);
        EXPECT_EQ(parsed.model, c.model);
    }
}

TEST(SpeechModelIdentifier, ProvidersNameTheirKeyAndThemselves) {
    EXPECT_EQ(engine::SpeechProviderKind(engine::SpeechProviderKind::OpenAI).id(), "openai");
    EXPECT_EQ(engine::SpeechProviderKind(engine::SpeechProviderKind::OpenAI).display_name(),
              "OpenAI");
    EXPECT_EQ(engine::SpeechProviderKind(engine::SpeechProviderKind::Groq).id(), "groq");
    EXPECT_EQ(engine::SpeechProviderKind(engine::SpeechProviderKind::Groq).display_name(), "Groq");
}

TEST(TranscriptionEngine, CopiesShareOneCancellationFlag) {
    const engine::TranscriptionEngine engine;
    const engine::TranscriptionEngine copy = engine;
    EXPECT_FALSE(engine.is_cancelled());
    // The copy is const and is still able to cancel, so the flag has to live outside the object's
    // own constant state.
    copy.cancel();
    EXPECT_TRUE(engine.is_cancelled());
    // A newly built engine starts with its own flag. One flag for the whole program would pass the
    // two checks above and fail here.
    EXPECT_FALSE(engine::TranscriptionEngine().is_cancelled());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
