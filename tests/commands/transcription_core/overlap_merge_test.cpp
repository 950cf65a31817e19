#include "commands/transcription_core/overlap_merge.h"
#include "commands/transcription_core/seam_join.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tarnwick::commands::transcription_core {
namespace TARNWICK_UNITY_ID {

using Segments = std::vector<services::whisper::WhisperSegment>;
using Words = std::vector<services::whisper::WhisperWord>;

ChunkMergeInput chunk(double start, Segments segments, Words words = {}) {
    return ChunkMergeInput{ChunkWindow{0, start, start + 300.0}, std::move(segments),
                           std::move(words)};
}

std::vector<std::string> word_texts(const Words& words) {
    std::vector<std::string> out;
    for (const services::whisper::WhisperWord& w : words)
        out.push_back(w.word);
    return out;
}

std::vector<std::string> segment_texts(const Segments& segments) {
    std::vector<std::string> out;
    for (const services::whisper::WhisperSegment& s : segments)
        out.push_back(s.text);
    return out;
}

TEST(OverlapMerge, NoOrOneChunkIsReturnedAsItIs) {
    EXPECT_TRUE(merge_overlapping_chunks({}, 0.0).segments.empty());
    // Out of order, but a single chunk is not sorted.
    const Segments unsorted = {{5.0, 6.0, "b"}, {1.0, 2.0, "a"}};
    const MergedTimeline one =
        merge_overlapping_chunks({chunk(0.0, unsorted, {{5.0, 6.0, "b"}, {1.0, 2.0, "a"}})}, 0.0);
    EXPECT_EQ(one.segments, unsorted);
    EXPECT_EQ(word_texts(one.words), (std::vector<std::string>{"b", "a"}));
}

TEST(OverlapMerge, WithoutOverlapEveryJoinIsCutAtTheWindowStart) {
    std::vector<ChunkMergeInput> chunks;
    // Given out of order: they are merged in order of window start.
    chunks.push_back(chunk(600.0, {{600.0, 605.0, "c1"}}));
    chunks.push_back(chunk(
        0.0, {{0.0, 5.0, "a1"}, {298.0, 301.0, "a2 spans the cut"}, {300.0, 302.0, "a3 after"}}));
    chunks.push_back(chunk(300.0, {{299.0, 300.5, "b0 before its window"},
                                   {300.5, 301.5, "b1 inside a2"},
                                   {301.5, 303.0, "b2"},
                                   {599.0, 600.5, "b3"}}));
    const MergedTimeline merged = merge_overlapping_chunks(std::move(chunks), 0.0);
    // a3 starts at the cut and goes; a2 started before it and stays. b0 starts before its
    // window and inside a2, so it goes; everything from the window start on joins.
    EXPECT_EQ(
        segment_texts(merged.segments),
        (std::vector<std::string>{"a1", "a2 spans the cut", "b1 inside a2", "b2", "b3", "c1"}));
}

TEST(OverlapMerge, LaterItemsBeforeTheOverlapEndNeedToStartAfterTheLastKeptItem) {
    // With an overlap of 2 s and nothing to align, a segment of the later chunk that starts
    // inside the overlap but not after the end of the earlier segment that stays is dropped.
    const MergedTimeline merged = merge_overlapping_chunks(
        {chunk(0.0, {{0.0, 10.5, "a spans"}}),
         chunk(10.0, {{10.2, 10.5, "dropped"}, {10.6, 11.0, "kept"}, {12.0, 13.0, "after"}})},
        2.0);
    EXPECT_EQ(segment_texts(merged.segments),
              (std::vector<std::string>{"a spans", "kept", "after"}));
}

TEST(OverlapMerge, AlignedOverlapHandsOverAtTheMiddleWord) {
    // Four words heard by both chunks, pauses between them.
    const Words overlap = {{300.0, 300.4, "one"},
                           {300.5, 300.9, "two"},
                           {301.0, 301.4, "three"},
                           {301.5, 301.9, "four"}};
    Words earlier = {{299.0, 299.5, "zero"}};
    earlier.insert(earlier.end(), overlap.begin(), overlap.end());
    Words later = overlap;
    later.push_back({302.5, 303.0, "five"});
    // The later copies carry a mark so we can see which chunk supplied each word.
    for (services::whisper::WhisperWord& w : later)
        w.end += 0.01;

    testing::LogCapture logs("debug");
    const MergedTimeline merged = merge_overlapping_chunks(
        {chunk(0.0, {{299.0, 300.9, "zero one two"}, {301.0, 301.9, "three four"}}, earlier),
         chunk(300.0,
               {{300.0, 300.91, "one two"}, {301.0, 301.91, "three four"}, {302.5, 303.01, "five"}},
               later)},
        5.0);
    EXPECT_EQ(word_texts(merged.words),
              (std::vector<std::string>{"zero", "one", "two", "three", "four", "five"}));
    EXPECT_DOUBLE_EQ(merged.words[2].end, 300.9);   // two: the earlier chunk's
    EXPECT_DOUBLE_EQ(merged.words[3].end, 301.41);  // three: the later chunk's
    EXPECT_EQ(segment_texts(merged.segments),
              (std::vector<std::string>{"zero one two", "three four", "five"}));
    EXPECT_TRUE(
        logs.has_message("[Sub:Merge] Overlap [300.0s-305.0s]: 4 matches, cut at word 3, seg 1"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has_message("[Sub:Merge] Final: 3 segments, 6 words"));
}

TEST(OverlapMerge, AWordThatStartsWhereTheLastKeptOneEndsIsKept) {
    const Words earlier = {{300.0, 300.4, "one"},
                           {300.5, 301.0, "two"},
                           {301.0, 301.4, "three"},
                           {301.5, 301.9, "four"}};
    const MergedTimeline merged =
        merge_overlapping_chunks({chunk(0.0, {}, earlier), chunk(300.0, {}, earlier)}, 5.0);
    // The cut falls at "three"; the later "three" starts exactly where "two" ends.
    EXPECT_EQ(word_texts(merged.words), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(OverlapMerge, AWindowThatStartsBeforeThePreviousCutDoublesNothing) {
    // The second window starts 4 s before the first one's end, at a pause; both chunks
    // heard "d" and "e", a few hundredths apart.
    const Words first = {{290.0, 290.4, "a"},
                         {292.0, 292.4, "b"},
                         {294.0, 294.4, "c"},
                         {296.0, 296.4, "d"},
                         {298.0, 298.4, "e"}};
    const Words second = {
        {296.05, 296.45, "d"}, {298.05, 298.45, "e"}, {300.0, 300.4, "f"}, {302.0, 302.4, "g"}};
    for (const double overlap : {0.0, 2.0, 5.0}) {
        SCOPED_TRACE(overlap);
        MergedTimeline merged = merge_overlapping_chunks(
            {ChunkMergeInput{ChunkWindow{0, 0.0, 300.0}, {{290.0, 298.4, "a b c d e"}}, first},
             ChunkMergeInput{ChunkWindow{1, 296.0, 600.0},
                             {{296.05, 298.45, "d e"}, {300.0, 302.4, "f g"}},
                             second}},
            overlap);
        EXPECT_EQ(word_texts(merged.words),
                  (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
        if (overlap == 0.0) {
            // The segments hold each word once too: the later "d e" goes with its words.
            ASSERT_EQ(merged.segments.size(), 2u);
            EXPECT_EQ(merged.segments[0].text, "a b c d e");
            EXPECT_EQ(merged.segments[1].text, "f g");
        }
    }
}

TEST(SeamJoin, WordsAndSegmentsAreCutAtTheSameTime) {
    std::vector<services::whisper::WhisperSegment> kept_segments = {
        {8.0, 11.0, " Peter lost the singer."}};
    Words kept = {
        {8.0, 8.4, "Peter"}, {8.5, 8.9, "lost"}, {9.0, 9.3, "the"}, {9.4, 11.0, "singer"}};
    // The later chunk heard "the singer" again, a hair later, in one segment with new words;
    // its next word starts just before "singer" ends.
    const std::size_t dropped = join_at_seam(
        kept_segments, kept, {{9.02, 12.5, " The singer, and went home."}, {13.0, 14.0, " Bye."}},
        {{9.02, 9.32, "The"},
         {9.42, 11.0, "singer"},
         {10.95, 11.4, "and"},
         {11.5, 11.8, "went"},
         {11.9, 12.5, "home"},
         {13.0, 14.0, "Bye"}});
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(word_texts(kept), (std::vector<std::string>{"Peter", "lost", "the", "singer", "and",
                                                          "went", "home", "Bye"}));
    ASSERT_EQ(kept_segments.size(), 3u);
    EXPECT_EQ(kept_segments[1].text, " and went home.");
    EXPECT_DOUBLE_EQ(kept_segments[1].start, 10.95);
    EXPECT_EQ(kept_segments[2].text, " Bye.");

    // Nothing kept yet: everything joins.
    std::vector<services::whisper::WhisperSegment> no_segments;
    Words none;
    EXPECT_EQ(join_at_seam(no_segments, none, {{1.0, 2.0, "x"}}, {{1.0, 2.0, "x"}}), 0u);
    EXPECT_EQ(word_texts(none), (std::vector<std::string>{"x"}));
    // A segment without words of its own is judged by its middle.
    std::vector<services::whisper::WhisperSegment> segments = {{0.0, 5.0, "a"}};
    Words no_words;
    join_at_seam(segments, no_words, {{4.0, 5.5, "b"}, {4.5, 7.0, "c"}}, {});
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].text, "c");
}

TEST(SeamJoin, TextAfterTheDroppedWords) {
    struct Case {
        std::string text;
        std::vector<std::string> dropped;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {" The singer, and went home.", {"The", "singer"}, "and went home."},
        {" \"Don't,\" she said.", {"don't"}, "she said."},
        {"你好世界", {"你", "好"}, "世界"},
        {" Hello there.", {"Hello", "there"}, ""},
        {" Hello there.", {"Goodbye"}, std::nullopt},
        {" Hi.", {"Hi", "again"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Words dropped;
        for (const std::string& w : c.dropped)
            dropped.push_back({0.0, 0.0, w});
        EXPECT_EQ(text_after_words(c.text, dropped), c.expected);
    }
}

TEST(MergeCutPoints, ScoresTiesAndTooFewMatches) {
    auto words = [](std::vector<std::string> texts) {
        Words out;
        for (std::size_t i = 0; i < texts.size(); ++i)
            out.push_back({static_cast<double>(i), i + 0.5, texts[i]});
        return out;
    };
    auto pointers = [](const Words& w) {
        std::vector<const services::whisper::WhisperWord*> out;
        for (const services::whisper::WhisperWord& x : w)
            out.push_back(&x);
        return out;
    };
    struct Case {
        std::vector<std::string> earlier;
        std::vector<std::string> later;
        MergeCut expected;
    };
    const std::vector<Case> cases = {
        // Shifts 2 and 4 both match 2 of 2; the later shift wins.
        {{"x", "y", "x", "y"}, {"x", "y"}, {3, 2}},
        {{"one", "two", "three", "four"}, {"one", "two", "three", "four"}, {2, 4}},
        // Never two equal words at one shift: the middle of the earlier words.
        {{"a", "b", "c", "d", "e"}, {"c", "x", "y"}, {2, 0}},
        {{"a"}, {"a"}, {0, 0}},
        // Case and punctuation matter.
        {{"Hello", "world,"}, {"hello", "world"}, {1, 0}},
    };
    for (const Case& c : cases) {
        const Words a = words(c.earlier);
        const Words b = words(c.later);
        const MergeCut cut = find_merge_cut_points(pointers(a), pointers(b));
        EXPECT_EQ(cut.position, c.expected.position) << c.earlier.front();
        EXPECT_EQ(cut.match_count, c.expected.match_count) << c.earlier.front();
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::transcription_core
