// The refining stage over the Gemini fake with a known first pass (three chunks of real
// speech), answered in the shapes models really answer in, on the text and the audio path:
// the refined lines hold every first-pass word once and in order (a word-level diff that
// allows only what a faithful answer changes), no line passes the split limits, and the run
// says when words came from the first pass. Then one busy model of the chain.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/ai_subtitles/pipeline/refining_stage.h"
#include "commands/subtitle_refine/refine_harness.h"
#include "support/temp_data_dir.h"

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

using segmentation::SubtitleSegment;
using subtitle_refine::testing::kFlashStream;
using subtitle_refine::testing::kLiteStream;
using tarnwick::testing::FakeGemini;
using tarnwick::testing::FakeReply;
using utils::Json;

// Runs the refining stage over three chunks that hold this same speech, while the fake's answer is
// bent by a Reshape function before it is sent. speech_chunk builds the first pass, run starts the
// stage, and expect_every_word_once compares the lines with the first-pass words; note tells
// whether the stage had to fall back on those words. The audio test must first upload the chunks
// and store their addresses in the shared chunks member. The speech has 47 plain lower-case words,
// and the line counts below rest on that number.
constexpr std::string_view kSpeech =
    "so we started the project last year because the old system kept failing every night and "
    "nobody could tell us why it happened until one engineer looked at the logs and found that "
    "a single backup job was filling the disk before the reports ran at midnight";

// Serves as both reporters the stage asks for. It discards what it is told and is never cancelled,
// so each run goes on to its end.
class Reporter final : public engine::ProgressReporter, public StreamingProgressReporter {
  public:
    void report_phase(std::string_view, std::string_view, std::optional<float>,
                      std::optional<std::string_view>, std::optional<std::uint32_t>,
                      std::optional<std::uint32_t>) override {}
    void report_error(std::string_view) override {}
    bool is_cancelled() override { return false; }
    void report_refined_chunk(std::string_view, std::string_view,
                              std::optional<utils::Json>) override {}
};

// Keeps only letters and digits in lower case, so "Logs," and "logs" compare equal. The casts
// matter: isalnum and tolower are undefined for negative char values.
std::string plain(std::string_view w) {
    std::string out;
    for (const char c : w) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// A token of punctuation alone is dropped, so a blank or purely punctuated text gives an empty
// list.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    std::string w;
    while (in >> w) {
        if (std::string p = plain(w); !p.empty())
            out.push_back(std::move(p));
    }
    return out;
}

// Chunk i: the speech's words 0.5 s apart from 300 i s on, first-pass lines of six words.
ChunkPipelineData speech_chunk(std::size_t i) {
    ChunkPipelineData c;
    c.chunk_index = i;
    c.window = {i, 300.0 * static_cast<double>(i), 300.0 * static_cast<double>(i + 1)};
    double t = c.window.start;
    for (const std::string& w : words_of(kSpeech)) {
        // Each word lasts 0.4 s and the next starts 0.5 s after it, leaving a gap of 0.1 s.
        c.words.push_back({t, t + 0.4, w});
        t += 0.5;
    }
    for (std::size_t a = 0; a < c.words.size(); a += 6) {
        // b is the last word of the line, included. For 47 words the last line starts at 42 and
        // ends at 46, so it has five words instead of six.
        const std::size_t b = std::min(a + 6, c.words.size()) - 1;
        std::string text;
        for (std::size_t k = a; k <= b; ++k)
            text += (k == a ? "" : " ") + c.words[k].word;
        c.segments.push_back({c.words[a].start, c.words[b].end, text});
    }
    return c;
}

using Reshape = std::function<Json(Json cues)>;

// Doubles the cues at index 4, 9 and so on: the 12 cues of a chunk become 14.
Json every_nth_twice(Json cues) {
    Json out = Json::array();
    for (std::size_t i = 0; i < cues.size(); ++i) {
        out.push_back(cues[i]);
        if (i % 5 == 4)
            out.push_back(cues[i]);
    }
    return out;
}

// Drops the cues at index 4 and 9 of a chunk's 12, so eight of its words are missing from the
// answer.
Json every_nth_left_out(Json cues) {
    Json out = Json::array();
    for (std::size_t i = 0; i < cues.size(); ++i) {
        if (i % 5 != 4)
            out.push_back(cues[i]);
    }
    return out;
}

// Only the text changes. Ranges or times stay as they were, so a cue still claims the words its
// new text no longer holds.
Json with_texts(Json cues, const std::function<std::string(const std::string&)>& f) {
    for (Json& c : cues)
        c["text"] = f(c["text"].get<std::string>());
    return cues;
}

// Rounds down: a cue of four words keeps two, and the chunk's last cue of three keeps one.
std::string halved(const std::string& text) {
    const auto w = words_of(text);
    std::string out;
    for (std::size_t i = 0; i < w.size() / 2; ++i)
        out += (i == 0 ? "" : " ") + w[i];
    return out;
}

// Four neighbours as one cue; on the audio path the span of all four.
Json four_joined(Json cues) {
    // Twelve cues become three. Sixteen words last 7.9 s, beyond the 5 s limit, so the stage has
    // to split the joined cues again.
    Json out = Json::array();
    for (std::size_t i = 0; i < cues.size(); i += 4) {
        Json joined = cues[i];
        for (std::size_t j = i + 1; j < std::min<std::size_t>(i + 4, cues.size()); ++j) {
            joined["text"] =
                joined["text"].get<std::string>() + " " + cues[j]["text"].get<std::string>();
            // Text cues end in word_end and audio cues in end. Copying whichever key is there lets
            // one shape serve both paths, and the last neighbour's value wins.
            for (const char* key : {"word_end", "end"}) {
                if (cues[j].contains(key))
                    joined[key] = cues[j][key];
            }
        }
        out.push_back(joined);
    }
    return out;
}

class RefiningAnswerShapes : public subtitle_refine::testing::RefineHarness {
  protected:
    Result<std::vector<SubtitleSegment>> run(std::string mode) {
        options.refinement_mode = std::move(mode);
        options.refine_model = "gemini-2.5-flash-lite";
        // The shapes run one after another in the same test, so a note left by the previous one
        // would be taken for this run's.
        note.clear();
        return run_refining_stage(RefiningInputs{options, mode_is_audio, chunks, pre_segmented, 3,
                                                 analysis, nullptr, reporter, reporter, &sleeper,
                                                 &note});
    }

    // Every first-pass word once, in order, and every line within the split limits.
    void expect_every_word_once(const std::vector<SubtitleSegment>& lines) {
        std::vector<std::string> expected;
        for (const ChunkPipelineData& c : chunks)
            for (const services::whisper::WhisperWord& w : c.words)
                expected.push_back(w.word);
        // Comparing the two whole lists finds lost, doubled and swapped words alike, across chunk
        // borders too.
        std::vector<std::string> written;
        for (const SubtitleSegment& line : lines) {
            for (std::string& w : words_of(line.text))
                written.push_back(std::move(w));
            // The small margin absorbs rounding in the subtraction of two times.
            EXPECT_LE(line.end - line.start, 5.0 + 1e-9) << line.text;
            EXPECT_LE(line.text.size(), 50u) << line.text;
        }
        EXPECT_EQ(written, expected);
    }

    TranscribeWithRefineOptions options;
    std::vector<ChunkPipelineData> chunks{speech_chunk(0), speech_chunk(1), speech_chunk(2)};
    std::vector<services::whisper::WhisperSegment> pre_segmented{};
    AnalysisResult analysis;
    Reporter reporter;
    std::string note;
    // Starts on the text path; the audio test switches it on once the chunks have their addresses.
    bool mode_is_audio = false;
};

// One way of bending the answer, with what the run must say about it.
struct Shape {
    std::string name;
    Reshape reshape;
    bool noted;  // the run says some words came from the first pass
};

// These touch only what text and audio cues have in common, so both path tests use them. Repeated
// and joined cues lose no words and must leave no note; the others force words back from the first
// pass.
std::vector<Shape> shared_shapes() {
    return {
        {"repeated cues", every_nth_twice, false},
        {"every 5th cue left out", every_nth_left_out, true},
        {"empty texts", [](Json c) { return with_texts(std::move(c), [](auto&) { return ""; }); },
         true},
        {"blank texts",
         [](Json c) { return with_texts(std::move(c), [](auto&) { return " \n "; }); }, true},
        {"halved texts", [](Json c) { return with_texts(std::move(c), halved); }, true},
        {"another language",
         [](Json c) {
             // The cue keeps its place, but none of its words were spoken there, so the original
             // words have to return.
             return with_texts(std::move(c), [](auto&) { return "Das wurde so nicht gesagt."; });
         },
         true},
        {"four lines joined", four_joined, false},
    };
}

TEST_F(RefiningAnswerShapes, TheTextPathWritesEveryWordOnceWhateverTheShape) {
    std::vector<Shape> shapes = shared_shapes();
    shapes.push_back({"ranges overlapping by a restated word",
                      [](Json cues) {
                          for (std::size_t i = 1; i < cues.size(); ++i) {
                              // The previous cue may already have been given its own extra word,
                              // but that went in front, so its last word is still the right one. A
                              // cue on words 4 to 7 becomes 3 to 7, "the project last year
                              // because", after "so we started the".
                              const std::string before =
                                  words_of(cues[i - 1]["text"].get<std::string>()).back();
                              cues[i]["word_start"] = cues[i]["word_start"].get<int>() - 1;
                              cues[i]["text"] = before + " " + cues[i]["text"].get<std::string>();
                          }
                          return cues;
                      },
                      false});
    shapes.push_back({"counted from 1",
                      [](Json cues) {
                          for (Json& c : cues) {
                              // A range of 0 to 3 arrives as 1 to 4 with its text unchanged, so
                              // the stage has to go by the words to put the cue back in place.
                              c["word_start"] = c["word_start"].get<int>() + 1;
                              c["word_end"] = c["word_end"].get<int>() + 1;
                          }
                          return cues;
                      },
                      false});
    shapes.push_back({"one cue for the chunk",
                      [](Json cues) {
                          // All 47 words arrive as a single cue, far over both limits, and must be
                          // split without losing one.
                          Json all = cues[0];
                          for (std::size_t i = 1; i < cues.size(); ++i)
                              all["text"] = all["text"].get<std::string>() + " " +
                                            cues[i]["text"].get<std::string>();
                          all["word_end"] = cues.back()["word_end"];
                          return Json::array({all});
                      },
                      false});
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Four words per cue against six in the first pass, so refined lines and first-pass lines
        // differ in length.
        gemini.set_refining_answer({.words_per_cue = 4, .reshape = shape.reshape});
        Result<std::vector<SubtitleSegment>> lines = run("text");
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        expect_every_word_once(*lines);
        EXPECT_EQ(!note.empty(), shape.noted) << note;
    }
}

TEST_F(RefiningAnswerShapes, AFaithfulRefinementIsKeptAsTheModelWroteIt) {
    // Casing, punctuation, a respelt term: what refinement is for.
    gemini.set_refining_answer({.words_per_cue = 4, .reshape = [](Json cues) {
                                    return with_texts(std::move(cues), [](const std::string& t) {
                                        std::string out = t;
                                        out[0] = static_cast<char>(std::toupper(out[0]));
                                        // One spoken word becomes two written ones, which must
                                        // still pass as the same word respelt and not as an added
                                        // one.
                                        if (const auto at = out.find("logs");
                                            at != std::string::npos)
                                            out.replace(at, 4, "log files");
                                        return out + ".";
                                    });
                                }});
    Result<std::vector<SubtitleSegment>> lines = run("text");
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    EXPECT_EQ(note, "");
    // 47 words in fours make 12 cues a chunk, 36 for three chunks. The first pass would give only
    // 24 lines.
    ASSERT_EQ(lines->size(), 36u);
    EXPECT_EQ(lines->front().text, "So we started the.");
    bool respelt = false;
    for (const SubtitleSegment& line : *lines)
        respelt = respelt || line.text.find("log files") != std::string::npos;
    EXPECT_TRUE(respelt);
}

TEST_F(RefiningAnswerShapes, TheAudioPathWritesEveryWordOnceWhateverTheShape) {
    // Declared before the upload so that the files exist for the rest of the test.
    tarnwick::testing::TempFolder folder;
    UploadTrackInputs up;
    up.api_key = std::string(subtitle_refine::testing::kGeminiKey);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto path = folder.path() / fmt::format("chunk_{}.wav", i);
        std::ofstream(path, std::ios::binary) << "RIFF....WAVEfmt " << i;
        up.chunks.push_back(ExtractedChunk{i, path, chunks[i].window});
    }
    UploadTrackResult uploaded = run_upload_track(std::move(up));
    // Checked first because the loop below fills one address per chunk, and the audio path needs
    // each of them.
    ASSERT_EQ(uploaded.cache.chunks().size(), chunks.size());
    // Entries are matched by their chunk index, so the order in the cache does not matter.
    for (const ChunkAudioCache& c : uploaded.cache.chunks())
        chunks[c.chunk_index].audio_uri = c.uri;
    mode_is_audio = true;

    std::vector<Shape> shapes = shared_shapes();
    shapes.push_back({"speech before the chunk's first line restated",
                      [](Json cues) {
                          // The added cue ends 0.2 s before the first one. Its words are the
                          // closing words of the speech, so from the second chunk on it repeats
                          // what the chunk before has already said, and it must vanish without a
                          // note.
                          const double first = cues[0]["start"].get<double>();
                          cues.insert(cues.begin(), Json{{"start", first - 1.5},
                                                         {"end", first - 0.2},
                                                         {"text", "at midnight"}});
                          return cues;
                      },
                      false});
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The function refers to the current shape, so it is set anew in each round before the run
        // that uses it.
        gemini.set_audio_refining_answer(
            [&](const Json& cues) { return shape.reshape(cues).dump(); });
        Result<std::vector<SubtitleSegment>> lines = run("audio");
        ASSERT_TRUE(lines.has_value()) << lines.error().message;
        expect_every_word_once(*lines);
        EXPECT_EQ(!note.empty(), shape.noted) << note;
    }
}

TEST_F(RefiningAnswerShapes, OneBusyModelLeavesTheNextModelOfTheChainToRefine) {
    // Flash-Lite is overloaded on every request; Flash answers. Every chunk is refined by
    // Flash, Flash-Lite is held after its third failure (the later chunks go to Flash at
    // once) and Gemini as a whole stays open for what follows the run.
    for (const ChunkPipelineData& c : chunks) {
        // Three overloaded replies per chunk make nine, more than the six requests allowed below,
        // so this model cannot start answering during the run.
        gemini.enqueue_matching("POST", std::string(kLiteStream), "", FakeGemini::overloaded(), 3);
        (void)c;
    }
    gemini.set_refining_answer({.words_per_cue = 4});
    Result<std::vector<SubtitleSegment>> lines = run("text");
    ASSERT_TRUE(lines.has_value()) << lines.error().message;
    // The chunks run side by side: once three failures are in, each may still have one
    // request under way, and none goes to Flash-Lite after that.
    EXPECT_GE(requests_to(kLiteStream), 3u);
    // Three failures plus one request still under way for each of three chunks gives at most six.
    EXPECT_LE(requests_to(kLiteStream), 3u + chunks.size());
    // One request per chunk: the next model answers at the first try and no chunk is refined
    // twice.
    EXPECT_EQ(requests_to(kFlashStream), 3u);
    EXPECT_EQ(note, "");
    EXPECT_EQ(lines->size(), 36u);  // four words a line: refined, not the six-word first pass
    // Failures of one model must not be held against the service as a whole.
    EXPECT_FALSE(gemini_circuit_breaker::is_gemini_cooldown_active());
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::commands::ai_subtitles
