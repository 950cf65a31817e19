// Numbers, times, dates and units as a refiner writes what was said: the spoken form and the
// written one read as the same tokens, in each language the refinement is offered in, and a
// written form of another value never does.

#include "commands/subtitle_refine/cue_tokens.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/subtitle_refine/cue_fidelity.h"
#include "utils/encoding.h"

namespace tarnwick::testing {
namespace TARNWICK_UNITY_ID {

namespace sr = commands::subtitle_refine;

std::string read_as(std::string_view language, std::string_view text) {
    const sr::TokenVocabulary vocabulary(language);
    sr::CueTokens tokens;
    vocabulary.tokenize(text, tokens);
    std::string out;
    for (const std::u32string& t : sr::token_texts(tokens)) {
        if (!out.empty())
            out += ' ';
        for (const char32_t c : t)
            utils::append_utf8(out, c);
    }
    return out;
}

TEST(SpokenForms, ASpokenNumberTimeDateOrUnitReadsAsItsWrittenFormAndNoOther) {
    const struct {
        std::string_view language;
        std::string_view spoken;
        std::string_view written;
        bool same;
    } cases[] = {
        // Amounts.
        {"en", "twelve hundred people", "1,200 people", true},
        {"en", "a hundred and twenty eight", "128", true},
        {"en", "a thousand users", "1,000 users", true},
        {"en", "one and a half million dollars", "$1.5 million", true},
        {"en", "two and a half hours", "2.5 hours", true},
        {"en", "half a million", "500,000", true},
        {"en", "one and a half million dollars", "$15 million", false},
        {"en", "a hundred and twenty eight", "120", false},
        // Times.
        {"en", "at half past nine", "at 9:30", true},
        {"en", "a quarter past ten", "10:15", true},
        {"en", "a quarter to ten", "9:45", true},
        {"en", "quarter to one", "12:45", true},
        {"en", "twenty past nine", "9:20", true},
        {"en", "twenty minutes past nine", "9:20", true},
        {"en", "half past nine", "9:15", false},
        {"en", "a quarter to ten", "10:15", false},
        {"en", "five to ten minutes", "9:55 minutes", false},  // a range, not a time
        // Dates.
        {"en", "on the third of march", "on March 3rd", true},
        {"en", "on the third of march", "on 3 March", true},
        {"en", "march the third", "Mar. 3", true},
        {"en", "the twenty first of may", "May 21st", true},
        {"en", "the third of march", "May 3rd", false},
        {"en", "the third of march", "March 4th", false},
        // Signs, temperatures and units.
        {"en", "minus three", "-3", true},
        {"en", "minus three degrees", "-3°", true},
        {"en", "minus three degrees celsius", "-3 °C", true},
        {"en", "seventy degrees fahrenheit", "70℉", true},
        {"en", "minus three", "3", false},
        {"en", "pages three-four", "pages 3 4", true},  // a hyphen between numbers is no sign
        {"en", "five kilograms", "5 kg", true},
        {"en", "five kilos", "5kg", true},
        {"en", "two hundred milliseconds", "200 ms", true},
        {"en", "three point five gigabytes", "3.5GB", true},
        {"en", "sixty kilometres an hour", "60 km/h", true},
        {"en", "thirty miles per hour", "30 mph", true},
        {"en", "ten centimeters", "10 cm", true},
        {"en", "forty five minutes", "45 min", true},
        {"en", "five kilograms", "5 km", false},
        {"en", "two hundred milliseconds", "200 s", false},
        // Fractions and parts.
        {"en", "one third", "1/3", true},
        {"en", "two thirds of them", "2/3 of them", true},
        {"en", "three quarters", "3/4", true},
        {"en", "a third of the votes", "1/3 of the votes", true},
        {"en", "about point five percent", "about 0.5%", true},
        {"en", "three pounds fifty", "£3.50", true},
        {"en", "five dollars ninety nine", "$5.99", true},
        {"en", "a dollar fifty", "$1.50", true},
        {"en", "two thirds", "3/4", false},
        {"en", "three pounds fifty", "£3.15", false},
        {"en", "open twenty four seven", "open 24/7", true},
        // Chinese.
        {"zh", "三分之一", "1/3", true},
        {"zh", "四分之三的人", "3/4的人", true},
        {"zh", "百分之三十", "30%", true},
        {"zh", "两百", "200", true},
        {"zh", "两千块", "2000块", true},
        {"zh", "两个苹果", "2个苹果", true},
        {"zh", "九点半", "9:30", true},
        {"zh", "九点半", "9点半", true},
        {"zh", "九点", "9点", true},
        {"zh", "九点十五分", "9:15", true},
        {"zh", "三点五", "3.5", true},
        {"zh", "零下三度", "-3°", true},
        {"zh", "零下三度", "零下3度", true},
        {"zh", "负五", "-5", true},
        {"zh", "五公斤", "5kg", true},
        {"zh", "两个小时", "2小时", true},
        {"zh", "三百毫秒", "300 ms", true},
        {"zh", "一点五亿美元", "1.5亿美元", true},
        {"zh-TW", "兩百萬", "200萬", true},
        {"zh-TW", "零下三度", "-3°", true},
        {"zh-TW", "九點半", "9:30", true},
        {"zh-TW", "兩個小時", "2小時", true},
        {"zh", "零下三度", "3°", false},
        {"zh", "五公斤", "5 km", false},
        {"zh", "五公斤", "5磅", false},
        {"zh", "五磅", "5 lb", true},
        {"zh", "三英里", "3 km", false},
        {"zh", "三分之一", "1/4", false},
        {"zh", "九点半", "9:15", false},
        // Other languages, from ICU's spellings.
        {"de", "minus drei Grad", "-3 °", true},
        {"de", "fünf Kilogramm", "5 kg", true},
        {"de", "zwanzig Prozent", "20 %", true},
        {"de", "am dritten März", "am 3. März", true},
        {"fr", "moins trois degrés", "-3°", true},
        {"fr", "cinq kilogrammes", "5 kg", true},
        {"es", "cinco por ciento", "5 %", true},
        {"es", "doscientos milisegundos", "200 ms", true},
        {"ru", "минус три градуса", "-3°", true},
        {"ru", "пять километров", "5 км", true},
        {"it", "cinque chilogrammi", "5 kg", true},
        {"pt-PT", "cinco quilogramas", "5 kg", true},
        {"nl", "vijf kilometer", "5 km", true},
        {"pl", "pięć kilogramów", "5 kg", true},
        {"id", "lima kilogram", "5 kg", true},
        {"de", "fünf Kilogramm", "5 km", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + std::string(c.spoken) + " / " +
                     std::string(c.written));
        if (c.same)
            EXPECT_EQ(read_as(c.language, c.spoken), read_as(c.language, c.written));
        else
            EXPECT_NE(read_as(c.language, c.spoken), read_as(c.language, c.written));
    }
}

TEST(SpokenForms, WordsOnlyReadAsAUnitOrMonthNextToANumber) {
    const struct {
        std::string_view text;
        std::string_view tokens;
    } cases[] = {
        {"it took hours", "it took hours"},
        {"in march we march", "in march we march"},
        {"may i", "may i"},
        {"it may 3d print", "it may 3d print"},
        {"half of them", "half of them"},
        {"a quarter of the budget", "a quarter of the budget"},
        {"ten to nine people", "#10 to #9 people"},
        {"five minus three", "#5 minus #3"},
        {"5 -3", "#5 #-3"},
        {"a - b", "a b"},
        {"-x", "x"},
        {"COVID-19", "covid #19"},
        {"the 1990s", "the 1990s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_as("en", c.text), c.tokens);
    }
}

// A unit after "per" (or its language's word for it, or a slash) is the unit of a rate, even
// where the word is also an ordinal ("second", "segundo"); elsewhere the ordinal stays.
TEST(SpokenForms, AUnitAfterPerOrASlashReadsAsARate) {
    const struct {
        std::string_view language;
        std::string_view text;
        std::string_view tokens;
    } cases[] = {
        {"en", "seven point eight kilometers per second", "#7.8 km/s"},
        {"en", "7.8 km/s", "#7.8 km/s"},
        {"en", "ninety kilometers per hour", "#90 km/h"},
        {"en", "90 km/h", "#90 km/h"},
        {"en", "twelve liters per minute", "#12 l/min"},
        {"en", "requests per second", "requests /s"},
        {"en", "requests per sec", "requests /s"},
        {"en", "requests/s", "requests /s"},
        {"en", "the second time", "the #2 time"},
        {"en", "one second", "#1 s"},
        {"en", "seven kilometers a second", "#7 km/s"},
        {"en", "wait a second", "wait a #2"},
        {"en", "per cent", "%"},
        {"en", "per person", "per person"},
        {"en", "and/or", "and or"},
        {"de", "sieben komma acht kilometer pro sekunde", "#7.8 km/s"},
        {"de", "das zweite mal", "das #2 mal"},
        {"de", "7,8 km/s schnell über uns", "#7.8 km/s schnell über uns"},
        {"de", "und/oder für alle", "und oder für alle"},
        {"es", "siete coma ocho kilómetros por segundo", "#7.8 km/s"},
        {"es", "el segundo intento", "el #2 intento"},
        {"es", "un segundo", "#1 s"},
        {"auto", "sieben komma acht kilometer pro sekunde", "#7.8 km/s"},
        {"auto", "kilómetros por segundo", "kilómetros /s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + std::string(c.text));
        EXPECT_EQ(read_as(c.language, c.text), c.tokens);
    }
}

// A dot groups thousands where the language writes them so ("3.000 €"), and is a decimal
// point elsewhere; thousands said as one word, the hundreds after them too, read as one number.
TEST(SpokenForms, ADotGroupsThousandsWhereTheLanguageWritesThemSo) {
    const struct {
        std::string_view language;
        std::string_view text;
        std::string_view tokens;
    } cases[] = {
        {"de", "3.000 €", "#3000 €"},
        {"de", "12.345,67", "#12345.67"},
        {"de", "1.5", "#1.5"},
        {"de", "dreitausend", "#3000"},
        {"de", "zehntausend", "#10000"},
        {"es", "3.000", "#3000"},
        {"en", "3.000", "#3"},
        {"en", "three thousand five hundred", "#3500"},
        {"auto", "3.000", "#3"},
        // Thousands and hundreds in one word; a word that only holds such a piece is a word.
        {"de", "dreitausendfünfhundert", "#3500"},
        {"de", "dreitausendzweihundert", "#3200"},
        {"de", "zwölftausenddreihundertvierzig leute", "#12340 leute"},
        {"de", "zweitausendvierundzwanzig", "#2024"},
        {"auto", "dreitausendfünfhundert euro", "#3500 €"},
        {"de", "dreitausendmal", "dreitausendmal"},
        {"de", "tausendfüßler", "tausendfüßler"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + std::string(c.text));
        EXPECT_EQ(read_as(c.language, c.text), c.tokens);
    }
}

// A dot written between two words or before one reads as the "dot" said for it, in ASCII text
// and in any other alike; a sentence's point, an ellipsis and a decimal point do not.
TEST(SpokenForms, ADotJoiningWordsReadsAsTheWordSaidForIt) {
    const struct {
        std::string_view text;
        std::string_view tokens;
    } cases[] = {
        {"config.yaml", "config dot yaml"},
        {"open the .env file", "open the dot env file"},
        {"version two dot one", "version #2.1"},
        {"version 2.1", "version #2.1"},
        {"a red dot", "a red dot"},
        {"it ended. then", "it ended then"},
        {"wait...what", "wait what"},
        {"it costs 2.5 dollars", "it costs #2.5 $"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_as("en", c.text), c.tokens);
        // The same read the Unicode way, a non-ASCII sign after it.
        EXPECT_EQ(read_as("en", std::string(c.text) + " \u2014"), c.tokens);
    }
}

// A run that knows no language reads the numbers of every offered language, but no word that
// another offered language says for something else, and English as English reads it.
TEST(SpokenForms, ARunThatKnowsNoLanguageReadsTheNumbersNoLanguageSaysOtherwise) {
    const struct {
        std::string_view text;
        std::string_view tokens;
    } cases[] = {
        {"zweiundvierzig euro", "#42 €"},
        {"hundertzwanzig", "#120"},
        {"neunzehnhundertneunundachtzig", "#1989"},
        {"cuarenta y dos euros", "#42 €"},
        {"cuarenta y dos dólares", "#42 $"},
        {"quarante deux", "#42"},
        {"twenty one", "#21"},
        {"half past nine", "#9 #30"},
        // A preposition in Turkish or English, an article in French and Spanish, "of the" in
        // Portuguese: no number where the language is not known.
        {"on", "on"},
        {"un", "un"},
        {"dos", "dos"},
        // "never" in Italian, May in German and French: no month.
        {"3 mai", "#3 mai"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_as("auto", c.text), c.tokens);
    }
}

// Every token's key is the key of its letters, however the reading wrote them: digits written
// as they are made, words lower-cased where their token lies, a value told from its digits.
TEST(CueTokens, EveryTokenIsKeyedByItsLetters) {
    const std::string_view cases[] = {
        "Revenue grew 25% this year.",
        "We sold 1,200 copies in the first week.",
        "it was -3 out",
        "minus zero",
        "0 and 007",
        "2.3 million",
        "1/3 of it",
        "1,5 kg",
        "1000000000000000000000",
        "half past nine",
        "a quarter to ten",
        "the third of march",
        "one and a half million dollars",
        "It costs $49 a month.",
        "I'm not sure it'll work.",
        "uh um hmm the the",
        "零下三度",
        "百分之二十五",
        "九点半",
        "三分之一",
    };
    for (const std::string_view text : cases) {
        SCOPED_TRACE(std::string(text));
        const sr::CueTokens read = sr::cue_tokens(text);
        for (const sr::CueToken& t : read.tokens) {
            std::uint64_t key = sr::kTokenKeyBasis;
            for (const char32_t c : read.letters_of(t))
                key = sr::token_key_step(key, c);
            EXPECT_EQ(t.key, key);
        }
    }
}

// A number's token is "#" and its value's digits, keyed by them, on either side of where the
// short ways of valuing digits and of writing a small whole number end.
TEST(CueTokens, ANumberIsWrittenAsItsValuesDigits) {
    const struct {
        std::string_view text;
        std::u32string_view token;
    } cases[] = {
        {"0", U"#0"},
        {"9", U"#9"},
        {"10", U"#10"},
        {"99", U"#99"},
        {"100", U"#100"},
        {"999", U"#999"},
        {"1,000", U"#1000"},
        {"9999", U"#9999"},
        {"10,000", U"#10000"},
        {"1,200,300", U"#1200300"},
        {"1,5", U"#1.5"},  // a comma before other than three digits is a decimal one
        {"12,3456", U"#12.3456"},
        {"1,234.5", U"#1234.5"},
        {"1,234,567,890,123,456", U"#1.23456789e+15"},
        {"-3", U"#-3"},
        {"2.5", U"#2.5"},
        {"nine thousand nine hundred", U"#9900"},
        {"minus zero", U"#0"},
        {"21st", U"#21"},
        {"007", U"#7"},
        {"999999999999999", U"#999999999999999"},
        {"1234567890123456", U"#1.23456789e+15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const sr::CueTokens read = sr::cue_tokens(c.text);
        ASSERT_EQ(read.tokens.size(), 1U);
        EXPECT_EQ(read.letters_of(read.tokens[0]), c.token);
        EXPECT_EQ(read.tokens[0].key, sr::token_key_of(c.token));
        EXPECT_EQ(read.tokens[0].weight, 3U);
    }
}

// Tokens moved out of a store leave it empty with no room, so a store read into again after
// its tokens were moved away (or moved onto) grows afresh instead of writing past its room.
TEST(CueTokens, AStoreMovedFromReadsAgainFromEmpty) {
    const sr::TokenVocabulary& english = sr::english_vocabulary();
    const auto texts_of = [](std::string_view text) {
        return sr::token_texts(sr::cue_tokens(text));
    };
    sr::CueTokens first;
    english.tokenize("We sold 1,200 copies in the first week.", first);
    sr::CueTokens moved(std::move(first));
    english.tokenize("twenty five percent of them", first);
    EXPECT_EQ(sr::token_texts(first), texts_of("twenty five percent of them"));
    EXPECT_EQ(sr::token_texts(moved), texts_of("We sold 1,200 copies in the first week."));

    sr::CueTokens assigned;
    assigned = std::move(moved);
    english.tokenize("It costs $49 a month.", moved);
    EXPECT_EQ(sr::token_texts(moved), texts_of("It costs $49 a month."));
    EXPECT_EQ(sr::token_texts(assigned), texts_of("We sold 1,200 copies in the first week."));
}

// A plain word (ASCII letters only, none a reading of numbers, signs or contractions takes) has
// the token its own reading makes, however it is asked for: its key, weight and marks, and its
// letters where they are kept. Any other word has none.
TEST(CueTokens, APlainWordHasTheTokenItsReadingMakes) {
    const struct {
        std::string_view word;
        bool plain;
    } cases[] = {
        {"I", true},
        {"We", true},
        {"zZ", true},
        {"copies", true},
        {"KUBERNETES", true},  // a glossary term
        {"uh", true},          // hesitations
        {"Umm", true},
        {"hmm", true},
        {"mhm", true},
        {"erm", true},
        {"um", true},
        {"ahh", true},  // shaped as one, and none
        {"are", true},
        {"abcdefghijklmnopqrstuvwxyzabcdef", true},  // 32 letters
        {"abcdefghijklmnopqrstuvwxyzabcdefg", false},
        {"", false},
        {"twenty", false},  // words a reading takes
        {"Percent", false},
        {"dollars", false},
        {"first", false},
        {"a", false},  // "a third", "kilometers a second"
        {"it's", false},
        {"x1", false},
        {"@t", false},  // the bytes next to the letters
        {"a[", false},
        {"`a", false},
        {"a{", false},
        {"caf\xc3\xa9", false},
        {"\xc1\xc2", false},
    };
    const sr::TokenVocabulary vocabulary("en", {"Kubernetes"});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word));
        // The word written in the other case is the same word; with its last letter changed,
        // it is not.
        std::string other_case(c.word);
        for (char& ch : other_case) {
            if (std::isalpha(static_cast<unsigned char>(ch)) != 0)
                ch = static_cast<char>(ch ^ 0x20);
        }
        std::string changed(c.word);
        if (!changed.empty())
            changed.back() = (changed.back() | 0x20) == 'q' ? 'r' : 'q';
        EXPECT_FALSE(vocabulary.plain_token(c.word, changed.data()));

        const std::optional<sr::CueToken> asked[] = {
            vocabulary.plain_token(c.word),
            vocabulary.plain_token(c.word, c.word.data()),
            vocabulary.plain_token(c.word, other_case.data()),
        };
        sr::CueTokens appended;
        ASSERT_EQ(vocabulary.append_plain_token(c.word, 7, appended), c.plain);
        for (const std::optional<sr::CueToken>& t : asked)
            ASSERT_EQ(t.has_value(), c.plain);
        if (!c.plain) {
            EXPECT_TRUE(appended.tokens.empty());
            continue;
        }
        vocabulary.mark_run(appended, 0);  // its glossary mark
        sr::CueTokens read;
        vocabulary.tokenize(c.word, read);
        ASSERT_EQ(read.tokens.size(), 1U);
        const sr::CueToken& r = read.tokens[0];
        ASSERT_EQ(appended.tokens.size(), 1U);
        const sr::CueToken& a = appended.tokens[0];
        EXPECT_EQ(appended.letters_of(a), read.letters_of(r));
        EXPECT_EQ(a.source, 7U);
        for (const sr::CueToken& t : {*asked[0], *asked[1], *asked[2], a}) {
            EXPECT_EQ(t.key, r.key);
            EXPECT_EQ(t.weight, r.weight);
            EXPECT_EQ(t.filler, r.filler);
            EXPECT_EQ(t.term, r.term);
        }
    }
}

// What the hold makes of such an edit: kept as written, and a sign, a month or a time of
// another value in a short cue is not.
TEST(SpokenForms, TheHoldKeepsAWrittenFormOfTheSameValueOnly) {
    const struct {
        std::string_view first_pass;
        std::string_view refined;
        bool holds;
    } cases[] = {
        {"we meet at half past nine tomorrow", "We meet at 9:30 tomorrow.", true},
        {"it was minus three degrees outside", "It was -3°C outside.", true},
        {"the launch is on the third of march", "The launch is on March 3rd.", true},
        {"they raised one and a half million dollars", "They raised $1.5 million.", true},
        {"the box weighs five kilograms", "The box weighs 5 kg.", true},
        {"three quarters of users agreed", "75% of users agreed.", true},
        {"the train leaves at a quarter to ten", "The train leaves at 9:45.", true},
        {"it was minus three degrees", "It was 3°C.", false},
        {"on the third of march", "On May 3rd.", false},
        {"at half past nine", "At 10:15.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first_pass) + " / " + std::string(c.refined));
        EXPECT_EQ(sr::cue_fidelity(c.refined, c.first_pass).holds, c.holds);
    }
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::testing
