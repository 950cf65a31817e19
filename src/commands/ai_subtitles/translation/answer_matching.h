#pragma once

// Putting a model's answer on the batch it was asked about. Models round times, move an end,
// number their cues 0, 1, 2…, merge the two cues of a sentence split over them or split a long
// one. An answer whose cues each start where their batch cue starts (all moved alike, at most)
// is taken by position;
// otherwise its times place it: an answer cue spanning several batch cues has its text divided
// over them, the pieces of a split cue are joined again. Only when the times place nothing and
// the count and order are the batch's is the answer taken by position once more.
// Texts are tidied for the writers: a blank text is no translation, and a blank line inside
// one would end an SRT block.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "segmentation/subtitle_segment.h"
#include "utils/result.h"

namespace tarnwick::commands::ai_subtitles {

inline constexpr double kStartTolerance = 0.05;

// The texts of every cue with words to translate came back unchanged.
inline constexpr std::string_view kNotTranslated =
    "NotTranslated: the model did not translate, its answer repeats the source texts";
// Its reason (Error::service.reason), by which it is told apart.
inline constexpr std::string_view kNotTranslatedReason = "NOT_TRANSLATED";

// kNotTranslated, of kind bad_answer with kNotTranslatedReason.
Error not_translated_error();
bool is_not_translated(const Error& error);

struct MatchedAnswer {
    std::vector<std::string> texts;  // one per batch cue, in the batch's order
    bool reordered = false;          // matched by time, and not in the batch's order
    bool regrouped = false;          // some answer cue was merged over or split from batch cues
    std::size_t unchanged = 0;       // cues with words to translate that came back as they were
    std::size_t notes_dropped = 0;   // cues added after a whole answer inside the last one's time
};

// What the caller knows beyond the batch: whether an answer equal to its source may be right
// (the model has translated another batch of the run, so lines kept in the target language or
// names are what it meant) and the target language, whose script tells an echo that cannot be
// right (a Latin source for a Chinese target).
struct AnswerChecks {
    bool echo_may_be_right = false;
    std::string_view target_language = {};
};

// The answer's texts on the batch's cues. Cues added after one cue per batch cue that lie inside
// the last cue's time (a translator's note) are dropped first. By position when the counts are
// equal and every answer cue, less the answer's median shift, starts within a third of the gap to
// its neighbouring starts (at least kStartTolerance) of its batch cue. Otherwise by times: an
// answer cue covering at least half of batch cues goes to those (its text divided at word
// boundaries, or between characters in scripts without blanks, in proportion to their source texts'
// lengths); one lying mostly inside a single batch cue is a piece of it. Every batch cue must get
// text. Failing that, by position when the counts are equal and the starts keep the batch's order.
// Anything else fails (ErrorKind::bad_answer) with "CountMismatch: expected {n}, got {m}",
// "TimeMismatch: {k} of {n} cues carry no time of the batch", "BlankText: cue {i} has no text" (i
// 1-based, in the batch's order) or kNotTranslated when the answer repeats the batch's texts and
// that cannot be right (see AnswerChecks).
Result<MatchedAnswer> match_answer_to_batch(
    const std::vector<segmentation::SubtitleSegment>& batch,
    const std::vector<segmentation::SubtitleSegment>& answer, const AnswerChecks& checks = {});

// The texts over `sources` cues: cut at blanks (between characters when there are too few
// words), each piece's share of the text about its source's share of the sources' length.
// Nothing when the text has fewer pieces to give than there are sources.
std::optional<std::vector<std::string>> divide_text(std::string_view text,
                                                    const std::vector<std::string_view>& sources);

// Whether `text`'s letters are mostly in a script other than the one `target_language` is
// written in; false when either is unknown.
bool script_differs_from_target(std::string_view text, std::string_view target_language);

// True when every cue with words to translate has its source text, and there is one such cue.
// A cue of numbers or symbols only, or of one word without blanks in a script that writes
// blanks (most often a name), reads the same in any language and is not counted.
bool repeats_source(const std::vector<segmentation::SubtitleSegment>& batch,
                    const std::vector<std::string>& texts);

// A cue a translation would change: words in a script without blanks, or two words; markup
// tags are not counted.
bool has_words_to_translate(std::string_view source);

// A line a translation rightly keeps as it is, whatever lines stand around it: one naming a
// site ("www.", "://", "name.com"), or one without letters. Short dialogue ("Thank you.",
// "Das ist gut.") is no such line.
bool is_kept_line(std::string_view source);

// Of each line, whether a translation rightly keeps it: is_kept_line, or a credit in a run of
// credits (three lines or more in a row, or two making the whole list, of a few capitalised
// words, names' particles aside, without a sentence's closing mark: a cast list, a roll).
std::vector<bool> kept_lines(std::span<const segmentation::SubtitleSegment> sources);

// The cue has words to translate and `text` is its source, tidied.
bool came_back_unchanged(std::string_view source, std::string_view text);

// The translated cues that came back as their sources, of those with words to translate.
struct UnchangedLines {
    std::size_t unchanged = 0;
    std::size_t translatable = 0;
    std::vector<std::string> lines = {};  // the unchanged ones, tidied, in the file's order

    // Enough that the user should look: a scene already in the target language or a credits
    // list is right, but a tenth of a file left alone may be a model that stopped translating.
    bool many() const { return unchanged >= 3 && unchanged * 10 >= translatable; }
};

// Over the cues both lists have, position by position.
UnchangedLines count_unchanged_lines(const std::vector<segmentation::SubtitleSegment>& sources,
                                     const std::vector<segmentation::SubtitleSegment>& translated);

// Of the cues with words to translate, those that came back as their source and are no line a
// translation keeps (kept_lines) nor, when the target language is given, a line the language
// identifier finds already in it (an English scene of a French film translated to English).
struct UntranslatedLines {
    std::size_t untranslated = 0;
    std::size_t translatable = 0;

    // Some line was left in the source language: whatever their share, such lines are the
    // translation the user asked for still to do.
    bool any() const { return untranslated > 0; }
};
UntranslatedLines count_untranslated_lines(std::span<const segmentation::SubtitleSegment> sources,
                                           std::span<const std::string> texts,
                                           std::string_view target_language = {});
// The positions of the cues count_untranslated_lines counts as untranslated, in order.
std::vector<std::size_t> untranslated_cue_positions(
    std::span<const segmentation::SubtitleSegment> sources, std::span<const std::string> texts,
    std::string_view target_language = {});

// The text trimmed, its lines without trailing blanks and without the lines that are blank;
// nothing when no line is left.
std::optional<std::string> tidy_cue_text(std::string_view text);

// The first few of `lines` quoted, on one line, for a warning that names them: "“A”, “B”, …".
std::string quoted_lines(const std::vector<std::string>& lines);

}  // namespace tarnwick::commands::ai_subtitles
