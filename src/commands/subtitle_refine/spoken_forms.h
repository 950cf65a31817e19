#pragma once

// The words a language says units and months with, as ICU spells them (its measure and date
// formats), so that "five kilograms", "fünf Kilogramm" and "5 kg" read alike. Built once per
// language by the word hold's vocabulary; every phrase is lower-cased and split into words as
// a text is (at blanks and punctuation).

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::commands::subtitle_refine {

struct SpokenUnit {
    std::vector<std::u32string>
        words;              // what is said after a number: {"kilometers", "per", "hour"}
    std::u32string symbol;  // what it reads as: "km/h"
};

struct SpokenMonth {
    std::vector<std::u32string> words;  // "march", "mar", "märz"
    int month = 0;                      // 1..12
    bool abbreviated = false;           // "mar", "sept."
};

struct SpokenForms {
    std::vector<SpokenUnit> units;
    std::vector<SpokenMonth> months;
    // The month names a date is written with ("march"), by month - 1.
    std::vector<std::u32string> month_names;
    // What a negative number is said after ("minus", "moins", "минус").
    std::vector<std::u32string> minus_words;
    // What a rate is said with between its units ("per", "pro", "por").
    std::vector<std::u32string> per_words;
};

// `language` a BCP 47 tag; one ICU has no data for reads as its root (English names).
SpokenForms spoken_forms(const std::string& language);

// The units Chinese says after a number, written without blanks ("公斤", "摄氏度"), and the
// symbol each reads as; simplified, then traditional where it is written otherwise.
std::span<const std::pair<std::u32string_view, std::u32string_view>> chinese_units();

}  // namespace tarnwick::commands::subtitle_refine
