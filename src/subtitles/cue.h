#pragma once

// One timed subtitle cue, as every reader gives it and every writer takes it, and the one
// conversion between the areas' own cue and word records. Each area keeps its record under its
// own name (a speech segment, a refined segment, a burn-in cue, a transcript segment); they all
// hold a start, an end and a text, and words a start, an end and a word, so one conversion by
// field name serves every pair.

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::subtitles {

struct Cue {
    double start = 0.0;  // seconds
    double end = 0.0;
    std::string text;
    // A WebVTT cue's settings as written after its end time ("align:start line:0%"); empty
    // for the other formats and for readers that do not keep them.
    std::string settings = {};

    bool operator==(const Cue&) const = default;
};

// What the writers read of a cue: its times and a view of its text (and, for WebVTT, of its
// settings, written after the end time when there are any).
struct CueText {
    double start = 0.0;
    double end = 0.0;
    std::string_view text;
    std::string_view settings = {};
};

template <typename C>
concept TimedText = requires(C c) {
    c.start;
    c.end;
    c.text;
};

template <typename W>
concept TimedWord = requires(W w) {
    w.start;
    w.end;
    w.word;
};

// The same cue as another record: start, end and text copied (moved from an rvalue); every
// other field of the target keeps its default.
template <TimedText To, TimedText From>
To cue_as(From&& from) {
    To out{};
    out.start = from.start;
    out.end = from.end;
    if constexpr (std::is_rvalue_reference_v<From&&>)
        out.text = std::move(from.text);
    else
        out.text = from.text;
    return out;
}

template <TimedText To, TimedText From>
std::vector<To> cues_as(std::span<const From> from) {
    std::vector<To> out;
    out.reserve(from.size());
    for (const From& cue : from)
        out.push_back(cue_as<To>(cue));
    return out;
}

template <TimedText To, TimedText From>
std::vector<To> cues_as(std::vector<From>&& from) {
    std::vector<To> out;
    out.reserve(from.size());
    for (From& cue : from)
        out.push_back(cue_as<To>(std::move(cue)));
    return out;
}

template <TimedWord To, TimedWord From>
To word_as(const From& from) {
    To out{};
    out.start = from.start;
    out.end = from.end;
    out.word = from.word;
    return out;
}

template <TimedText C>
std::vector<CueText> cue_texts(std::span<const C> cues) {
    std::vector<CueText> out;
    out.reserve(cues.size());
    for (const C& cue : cues)
        out.push_back(CueText{cue.start, cue.end, cue.text});
    return out;
}

}  // namespace tarnwick::subtitles
