/*
 * Checks how a model identifier is split into a provider and a model name, what the providers call
 * themselves, and how cancelling reaches copies of an engine. Parsing never reports an error in
 * these cases: whatever is not recognised as OpenAI becomes Groq, so a mistyped provider still
 * gives a usable-looking result.
 */
#include "commands/transcription_core/engine_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

TEST(SpeechModelIdentifier, SplitsAtTheFirstColonAndOnlyOpenAiSelectsOpenAi) {
    struct Case {
        std::string identifier;
        SpeechProviderKind provider;
        std::string model;
    };
    // Nothing is trimmed, so a leading space is enough to turn "openai" into an unknown provider,
    // and spaces around the model are kept. Only a missing colon brings in the default model; an
    // empty name after the colon stays empty.
    const std::vector<Case> cases = {
        {"openai:whisper-1", SpeechProviderKind::OpenAI, "whisper-1"},
        {"OpenAI:whisper-1", SpeechProviderKind::OpenAI, "whisper-1"},
        {"OPENAI:whisper-1", SpeechProviderKind::OpenAI, "whisper-1"},
        {"groq:whisper-large-v3-turbo", SpeechProviderKind::Groq, "whisper-large-v3-turbo"},
        // No colon: the text is not a model name at all.
        {"whisper-1", SpeechProviderKind::Groq, "whisper-large-v3-turbo"},
        {"gemini:some-model", SpeechProviderKind::Groq, "some-model"},
        {"openai:", SpeechProviderKind::OpenAI, ""},
        {":whisper-1", SpeechProviderKind::Groq, "whisper-1"},
        {"openai:a:b", SpeechProviderKind::OpenAI, "a:b"},
        {" openai:whisper-1", SpeechProviderKind::Groq, "whisper-1"},
        {"openai: whisper-1 ", SpeechProviderKind::OpenAI, " whisper-1 "},
        // Only ASCII letters fold: a dotted capital I is not an i.
        {"OPENA\xC4\xB0:whisper-1", SpeechProviderKind::Groq, "whisper-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        const SpeechModel parsed = SpeechProviderKind::from_str(c.identifier);
        EXPECT_EQ(parsed.provider, c.provider);
        EXPECT_EQ(parsed.model, c.model);
    }
}

TEST(SpeechModelIdentifier, ProvidersNameTheirKeyAndThemselves) {
    EXPECT_EQ(SpeechProviderKind(SpeechProviderKind::OpenAI).id(), "openai");
    EXPECT_EQ(SpeechProviderKind(SpeechProviderKind::OpenAI).display_name(), "OpenAI");
    EXPECT_EQ(SpeechProviderKind(SpeechProviderKind::Groq).id(), "groq");
    EXPECT_EQ(SpeechProviderKind(SpeechProviderKind::Groq).display_name(), "Groq");
}

TEST(TranscriptionEngine, CopiesShareOneCancellationFlag) {
    const TranscriptionEngine engine;
    const TranscriptionEngine copy = engine;
    EXPECT_FALSE(engine.is_cancelled());
    // Cancelling works through a const copy because the flag is shared state, not part of the
    // copied value. The last check uses a new engine to show that the flag is not global.
    copy.cancel();
    EXPECT_TRUE(engine.is_cancelled());
    EXPECT_FALSE(TranscriptionEngine().is_cancelled());
}

}  // namespace
}  // namespace tarnwick::commands::transcription_core
