// A plain transcribe group through a real headless host on a video whose audio starts 2.5 s
// after its picture, as camcorders and screen recorders write them. The Groq fake listens
// like a recognizer: it decodes each chunk it is sent with the bundled ffmpeg and answers one
// word for every tone burst it hears, named by the burst's pitch and timed where the burst
// sounds in that chunk. So every word's time in the written files shows where the run put
// its chunk on the media clock, and a chunk that holds audio of its neighbour repeats words.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "support/fake_servers.h"
#include "support/golden.h"
#include "support/headless_host.h"
#include "support/temp_data_dir.h"
#include "utils/uuid.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::Json;

const fs::path kBin = TARNWICK_BIN_DIR;

// Words of 0.35 s every 0.5 s, eight to a sentence, a sentence every 5 s; word n sounds at
// one of twelve pitches, 600 + 150 * (n mod 12) Hz.
constexpr double kWordPeriod = 0.5;
constexpr double kWordLength = 0.35;
constexpr int kWordsPerSentence = 8;
constexpr double kSentencePeriod = 5.0;
constexpr int kPitches = 12;
constexpr double kAudioDelay = 2.5;
constexpr double kAudioSeconds = 395.0;  // 79 whole sentences
constexpr int kRate = 16000;

double pitch(int index) {
    return 600.0 + 150.0 * index;
}

struct HeardWord {
    std::string word;
    double start = 0.0;
};

// The words the recording holds, at their times on the media clock.
std::vector<HeardWord> spoken_words() {
    std::vector<HeardWord> words;
    for (int s = 0; s * kSentencePeriod < kAudioSeconds; ++s) {
        for (int w = 0; w < kWordsPerSentence; ++w) {
            const int n = s * kWordsPerSentence + w;
            words.push_back({fmt::format("p{}", n % kPitches),
                             kAudioDelay + s * kSentencePeriod + w * kWordPeriod});
        }
    }
    return words;
}

// 16 kHz mono samples of `file` as ffmpeg decodes it.
std::vector<double> decode(const fs::path& file) {
    auto out =
        platform::run_process(kBin / "ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(),
                                                "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
    std::vector<double> samples;
    if (!out || !out->status.success())
        return samples;
    samples.resize(out->stdout_data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, out->stdout_data.data() + 2 * i, 2);
        samples[i] = v / 32768.0;
    }
    return samples;
}

// The tone bursts in `samples`: 20 ms frames every 10 ms, each taken by the pitch that sounds
// loudest in it (Goertzel) when that is at least a third of the loudest anywhere; a run of
// frames of one pitch lasting 0.1 s or more is a word, starting at its first frame's middle.
std::vector<HeardWord> listen(const std::vector<double>& samples) {
    constexpr std::size_t kFrame = 320;
    constexpr std::size_t kHop = 160;
    std::vector<std::pair<int, double>> frames;  // pitch, magnitude
    double loudest = 0.0;
    for (std::size_t at = 0; at + kFrame <= samples.size(); at += kHop) {
        int best = 0;
        double best_power = 0.0;
        for (int k = 0; k < kPitches; ++k) {
            const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * pitch(k) / kRate);
            double s1 = 0.0, s2 = 0.0;
            for (std::size_t i = at; i < at + kFrame; ++i) {
                const double s0 = samples[i] + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
            if (power > best_power) {
                best_power = power;
                best = k;
            }
        }
        frames.emplace_back(best, best_power);
        loudest = std::max(loudest, best_power);
    }
    std::vector<HeardWord> words;
    const double hop = static_cast<double>(kHop) / kRate;
    std::size_t i = 0;
    while (i < frames.size()) {
        if (frames[i].second < loudest / 9.0) {
            ++i;
            continue;
        }
        std::size_t last = i;
        while (last + 1 < frames.size() && frames[last + 1].first == frames[i].first &&
               frames[last + 1].second >= loudest / 9.0)
            ++last;
        if (static_cast<double>(last - i + 1) * hop >= 0.1)
            words.push_back({fmt::format("p{}", frames[i].first), i * hop + 0.01});
        i = last + 1;
    }
    return words;
}

class MediaClockOnTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes_.groq.accept_only_key("gsk-clock");
        fakes_.groq.whisper().set_answer([this](const RecordedRequest& r) { return hear(r); });
        wait_for_database(host_);
        ASSERT_EQ(host_.call("save_api_key", {{"provider", "groq"}, {"key", "gsk-clock"}})["ok"],
                  Json(true));
    }

    FakeReply hear(const RecordedRequest& request) {
        const RecordedPart* file = request.part("file");
        const fs::path chunk = heard_.path() / (utils::new_uuid_v4() + "_" + file->filename);
        {
            std::ofstream out(chunk, std::ios::binary);
            out << file->content;
        }
        Json words = Json::array();
        std::string text;
        for (const HeardWord& w : listen(decode(chunk))) {
            words.push_back({{"word", w.word}, {"start", w.start}, {"end", w.start + kWordLength}});
            text += " " + w.word;
        }
        fs::remove(chunk);
        return FakeReply::json(200, Json({{"text", text}, {"words", words}}).dump());
    }

    TempDataDir data_;
    TempFolder media_;
    TempFolder tmp_;
    TempFolder heard_;
    TempFolder out_;
    FakeProviders fakes_;
    HeadlessHost host_{headless_program(), host_environment(fakes_.environment(), tmp_.path())};
};

// Both runs on one video: the plain transcription, and the pipeline without refinement (its
// origin set). Every word of each written JSON at its time, and none twice.
TEST_F(MediaClockOnTheHost, EveryWordOfADelayedAudioStreamIsAtItsTimeAndOnce) {
    // 400 s of picture, the talk from 2.5 s (ffprobe gives the audio a start time of 2.436:
    // its encoder delay lies before the offset); two chunks, cut near five minutes.
    const fs::path video = media_.path() / "talk.mp4";
    const std::string talk = fmt::format(
        "aevalsrc=0.5*sin(2*PI*(600+150*mod({w}*floor(t/{p})+floor(mod(t\\,{p})/{wp})\\,{k}))*t)"
        "*lt(mod(t\\,{p})\\,{w}*{wp})*lt(mod(t\\,{wp})\\,{wl}):s=16000:d={d}",
        fmt::arg("w", kWordsPerSentence), fmt::arg("p", kSentencePeriod),
        fmt::arg("wp", kWordPeriod), fmt::arg("k", kPitches), fmt::arg("wl", kWordLength),
        fmt::arg("d", kAudioSeconds));
    auto made = platform::run_process(kBin / "ffmpeg", {"-y",
                                                        "-nostdin",
                                                        "-hide_banner",
                                                        "-loglevel",
                                                        "error",
                                                        "-f",
                                                        "lavfi",
                                                        "-i",
                                                        "testsrc=size=32x24:rate=1:duration=400",
                                                        "-itsoffset",
                                                        fmt::format("{}", kAudioDelay),
                                                        "-f",
                                                        "lavfi",
                                                        "-i",
                                                        talk,
                                                        "-map",
                                                        "0:v",
                                                        "-map",
                                                        "1:a",
                                                        "-c:v",
                                                        "mpeg4",
                                                        "-c:a",
                                                        "aac",
                                                        "-b:a",
                                                        "64k",
                                                        video.string()});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : "");

    const utils::OrderedJson pipeline = {
        {"req",
         {{"source_file", video.string()},
          {"source_type", "media"},
          {"output_dir", out_.path().string()},
          {"subtasks",
           utils::OrderedJson::array({{{"task_type", "transcribe_with_refine"},
                                       {"input", {{"type", "media"}, {"path", video.string()}}},
                                       {"options",
                                        {{"type", "transcribe_with_refine"},
                                         {"transcribe_model", "groq:whisper-large-v3-turbo"},
                                         {"refine_model", "gemini-2.5-flash-lite"},
                                         {"primary_language", "auto"},
                                         {"glossary_mode", "off"},
                                         {"enable_speakers", false},
                                         {"refinement_mode", "none"},
                                         {"output_formats", {"srt"}}}}}})}}}};
    const struct {
        const char* name;
        utils::OrderedJson request;
        fs::path written;
    } runs[] = {
        {"plain run", transcribe_group_request(video), media_.path() / "talk.origin.verbose.json"},
        {"pipeline", pipeline, out_.path() / "talk.origin.verbose.json"},
    };
    const std::vector<HeardWord> expected = spoken_words();
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        fakes_.groq.clear_requests();
        const Json reply = host_.call("create_ai_task_group", run.request);
        ASSERT_EQ(reply["value"]["success"], Json(true)) << reply.dump();
        const std::string id = reply["value"]["data"]["subtasks"][0]["id"].get<std::string>();
        ASSERT_EQ(host_.call("start_ai_scheduler")["value"]["success"], Json(true));
        if (!wait_for_subtask_end(host_, id, 1))
            FAIL() << "the subtask never finished\n" << host_.stderr_text();
        EXPECT_EQ(fakes_.groq.requests_to("POST", "/openai/v1/audio/transcriptions").size(), 2u);

        const Json verbose = Json::parse(read_text_file(run.written), nullptr, false);
        ASSERT_TRUE(verbose.is_object() && verbose.contains("words")) << verbose.dump();
        const Json& words = verbose["words"];
        ASSERT_EQ(words.size(), expected.size()) << "a word lost or repeated at the seam";
        std::size_t off = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const double start = words[i]["start"].get<double>();
            if (words[i]["word"] != expected[i].word ||
                std::fabs(start - expected[i].start) > 0.05) {
                if (++off <= 5)
                    ADD_FAILURE() << "word " << i << ": " << words[i].dump() << ", spoken "
                                  << expected[i].word << " at " << expected[i].start;
            }
        }
        EXPECT_EQ(off, 0u) << "of " << expected.size() << " words";
    }
    EXPECT_EQ(host_.wait_exit(), 0);
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
