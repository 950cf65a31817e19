/*
 * Turns ICU's own formatting into the phrases a language uses for units, months and negative
 * numbers: sample values are formatted, broken into lower-cased words, and the words that are not
 * the number are kept. spoken_forms runs these steps in turn on one SpokenForms and adds fixed
 * tables for symbols and for English. A step for which ICU reports failure adds nothing and raises
 * no error, so the result can lack forms but still holds the fixed units. Chinese units, written
 * against their number without a blank, stay in a separate table that is not merged into that
 * result.
 */
#include "commands/subtitle_refine/spoken_forms.h"

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/rbnf.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "commands/subtitle_refine/lower_case.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

using Words = std::vector<std::u32string>;

// Split as the hold's reading splits a text: at anything neither a letter, a digit nor a mark,
// each word lower-cased.
Words words_of(const icu::UnicodeString& text) {
    Words out;
    std::u32string word;
    // The empty test keeps a run of separators, as in "km / h", from yielding empty words. A
    // moved-from string has no promised content, so the clear is what readies it for the next
    // word.
    const auto close = [&] {
        if (!word.empty())
            out.push_back(std::move(word));
        word.clear();
    };
    for (std::int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        // Steps by the character's own length, since one outside the basic plane takes two UTF-16
        // units and would otherwise be read again from its second half.
        i += U16_LENGTH(c);
        // Marks stay inside their word, so accents and vowel signs do not split it. "°" and "%"
        // are neither letter, digit nor mark and vanish: "5 °C" gives "5" and "c".
        if (u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) {
            auto put = [&](char32_t l) { word.push_back(l); };
            emit_lower(static_cast<char32_t>(c), put);
        } else {
            close();
        }
    }
    close();
    return out;
}

// Decimal digits of every script count, not just 0 to 9, because ICU may write a locale's numbers
// in its own digits.
bool starts_with_digit(const std::u32string& w) {
    return !w.empty() && u_isdigit(static_cast<UChar32>(w.front()));
}

struct UnitKind {
    // ICU's factory for the unit, called anew for each measure.
    icu::MeasureUnit (*unit)();
    std::u32string_view symbol;
};

// The units a talk says numbers with, and the symbol each is written as.
const std::array<UnitKind, 28>& unit_kinds() {
    // Built on the first call and kept for the life of the program, so the reference stays valid.
    // The array size must equal the number of entries: a spare one would hold a null function
    // pointer, which add_units would call.
    static const std::array<UnitKind, 28> kinds = {{
        {&icu::MeasureUnit::getKilogram, U"kg"},
        {&icu::MeasureUnit::getGram, U"g"},
        {&icu::MeasureUnit::getMilligram, U"mg"},
        {&icu::MeasureUnit::getKilometer, U"km"},
        {&icu::MeasureUnit::getMeter, U"m"},
        {&icu::MeasureUnit::getCentimeter, U"cm"},
        {&icu::MeasureUnit::getMillimeter, U"mm"},
        {&icu::MeasureUnit::getMile, U"mi"},
        {&icu::MeasureUnit::getFoot, U"ft"},
        {&icu::MeasureUnit::getLiter, U"l"},
        {&icu::MeasureUnit::getMilliliter, U"ml"},
        {&icu::MeasureUnit::getHour, U"h"},
        {&icu::MeasureUnit::getMinute, U"min"},
        {&icu::MeasureUnit::getSecond, U"s"},
        {&icu::MeasureUnit::getMillisecond, U"ms"},
        {&icu::MeasureUnit::getPercent, U"%"},
        {&icu::MeasureUnit::getCelsius, U"°c"},
        {&icu::MeasureUnit::getFahrenheit, U"°f"},
        {&icu::MeasureUnit::getGenericTemperature, U"°"},
        {&icu::MeasureUnit::getKilometerPerHour, U"km/h"},
        {&icu::MeasureUnit::getMilePerHour, U"mph"},
        {&icu::MeasureUnit::getKilobyte, U"kb"},
        {&icu::MeasureUnit::getMegabyte, U"mb"},
        {&icu::MeasureUnit::getGigabyte, U"gb"},
        {&icu::MeasureUnit::getTerabyte, U"tb"},
        {&icu::MeasureUnit::getHertz, U"hz"},
        {&icu::MeasureUnit::getGigahertz, U"ghz"},
        {&icu::MeasureUnit::getKilowatt, U"kw"},
    }};
    return kinds;
}

// Symbols and names written the same in every language's texts, and English names ICU's
// formats do not give ("kilos", "degrees", "miles an hour").
constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 42> kFixedUnits = {{
    {U"kg", U"kg"},      {U"kilo", U"kg"},       {U"kilos", U"kg"},  {U"g", U"g"},
    {U"mg", U"mg"},      {U"km", U"km"},         {U"m", U"m"},       {U"cm", U"cm"},
    {U"mm", U"mm"},      {U"mi", U"mi"},         {U"ft", U"ft"},     {U"l", U"l"},
    {U"ml", U"ml"},      {U"h", U"h"},           {U"hr", U"h"},      {U"hrs", U"h"},
    {U"min", U"min"},    {U"mins", U"min"},      {U"s", U"s"},       {U"sec", U"s"},
    {U"secs", U"s"},     {U"ms", U"ms"},         {U"km h", U"km/h"}, {U"kmh", U"km/h"},
    {U"kph", U"km/h"},   {U"mph", U"mph"},       {U"kb", U"kb"},     {U"mb", U"mb"},
    {U"gb", U"gb"},      {U"tb", U"tb"},         {U"hz", U"hz"},     {U"ghz", U"ghz"},
    {U"kw", U"kw"},      {U"°", U"°"},           {U"° c", U"°c"},    {U"° f", U"°f"},
    {U"℃", U"°c"},       {U"℉", U"°f"},          {U"degrees", U"°"}, {U"degree", U"°"},
    {U"celsius", U"°c"}, {U"fahrenheit", U"°f"},
}};
constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 8> kEnglishUnits = {{
    {U"kilometers an hour", U"km/h"},
    {U"kilometres an hour", U"km/h"},
    {U"miles an hour", U"mph"},
    {U"degrees celsius", U"°c"},
    {U"degrees fahrenheit", U"°f"},
    {U"degrees centigrade", U"°c"},
    {U"megs", U"mb"},
    {U"gigs", U"gb"},
}};

// Splits at blanks only, so "°" survives as a word where words_of would drop it: "° c" gives "°"
// and "c". Nothing is lower-cased and blanks are not merged, so table phrases must be in lower
// case with single blanks.
Words split_fixed(std::u32string_view phrase) {
    Words out;
    std::u32string word;
    for (const char32_t c : phrase) {
        if (c == U' ') {
            out.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    out.push_back(std::move(word));
    return out;
}

// The words after the number in `text` (a number and its unit); nothing when words come
// before the number too ("yüzde 5", "時速 5 キロメートル": a form the reading does not take).
Words unit_words_of(const icu::UnicodeString& text) {
    const Words words = words_of(text);
    // The number may be split at its decimal mark ("1", "5").
    std::size_t after = 0;
    // "1.5 kilograms" splits into "1", "5" and "kilograms": the loop stops at 2 and only
    // "kilograms" is returned.
    while (after < words.size() && starts_with_digit(words[after]))
        ++after;
    // Also empty when the value is said without digits, and when the unit is written against the
    // number: "5公斤" is a single word that starts with a digit, so nothing is left after it.
    if (after == 0 || after == words.size() ||
        std::any_of(words.begin() + after, words.end(), starts_with_digit))
        return {};
    return Words(words.begin() + after, words.end());
}

void add_units(const icu::Locale& locale, SpokenForms& out) {
    // Enough values to meet every plural form of the languages offered (Arabic has six).
    constexpr std::array<double, 9> kValues = {0, 1, 2, 3, 5, 11, 21, 100, 1.5};
    for (const UMeasureFormatWidth width : {UMEASFMT_WIDTH_WIDE, UMEASFMT_WIDTH_SHORT}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::MeasureFormat format(locale, width, status);
        if (U_FAILURE(status))
            continue;
        for (const UnitKind& kind : unit_kinds()) {
            for (const double value : kValues) {
                // A fresh status for each value: ICU calls do nothing once their status holds a
                // failure, so a shared one would let a single failure silence all later values.
                UErrorCode s = U_ZERO_ERROR;
                // The measure takes ownership of the cloned unit and deletes it.
                const icu::Measure measure(icu::Formattable(value), kind.unit().clone(), s);
                icu::UnicodeString text;
                icu::FieldPosition position;
                format.formatMeasures(&measure, 1, text, position, s);
                if (U_FAILURE(s))
                    continue;
                Words words = unit_words_of(text);
                // Counted over all the words, so "km" passes the test below with 2 while "g" and
                // "m" fail with 1; those two come back through kFixedUnits.
                std::size_t letters = 0;
                for (const auto& w : words)
                    letters += w.size();
                // A short form of one letter ("с", "ч") is a common word as often as a unit.
                if (words.empty() || (width == UMEASFMT_WIDTH_SHORT && letters < 2))
                    continue;
                // "degrees temperature": the generic degree is said with its first word only.
                if (kind.symbol == U"°" && words.size() > 1)
                    words.resize(1);
                // Repeats are kept: in English the value 1 gives "kilogram" and the other eight
                // each add "kilograms".
                out.units.push_back({std::move(words), std::u32string(kind.symbol)});
            }
        }
    }
}

void add_months(const icu::Locale& locale, SpokenForms& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::DateFormatSymbols symbols(locale, status);
    if (U_FAILURE(status))
        return;
    const std::pair<icu::DateFormatSymbols::DtContextType, icu::DateFormatSymbols::DtWidthType>
        forms[] = {{icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE},
                   {icu::DateFormatSymbols::STANDALONE, icu::DateFormatSymbols::WIDE},
                   {icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED}};
    for (const auto& [context, width] : forms) {
        std::int32_t count = 0;
        // The names belong to `symbols` and are valid only while it lives.
        const icu::UnicodeString* names = symbols.getMonths(count, context, width);
        for (std::int32_t m = 0; m < std::min<std::int32_t>(count, 12); ++m) {
            // Punctuation falls away here, so an abbreviation such as "Sept." is stored as "sept".
            Words words = words_of(names[m]);
            // A name holding its number ("3月", "tháng 3") is read as the number it holds.
            if (words.size() != 1 || starts_with_digit(words[0]) ||
                std::any_of(words[0].begin(), words[0].end(),
                            [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }))
                continue;
            // Only the wide form used inside a date fills month_names, so Russian gets "марта"
            // there, while "март" goes to `months` alone. The name is copied before `words` is
            // moved away below.
            if (out.month_names.size() < 12 && context == icu::DateFormatSymbols::FORMAT &&
                width == icu::DateFormatSymbols::WIDE)
                out.month_names.push_back(words[0]);
            out.months.push_back({std::move(words), m + 1});
        }
    }
    // All or nothing: a skipped name shifts the later ones down, and month_names is indexed by
    // month - 1, so fewer than twelve would name wrong months.
    if (out.month_names.size() != 12) {
        out.month_names.clear();
        out.months.clear();
    }
}

// Finds the word by spelling out -3 and 3 and comparing them. A language that joins the sign to
// the number, as in "负三", or needs more than one word for it, gets none.
void add_minus_words(const icu::Locale& locale, SpokenForms& out) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, locale, status);
    if (U_FAILURE(status))
        return;
    icu::UnicodeString negative;
    icu::UnicodeString positive;
    format.format(static_cast<std::int32_t>(-3), negative);
    format.format(static_cast<std::int32_t>(3), positive);
    const Words minus = words_of(negative);
    const Words three = words_of(positive);
    // "minus three": the words before the number's own.
    if (minus.size() == three.size() + 1 &&
        std::equal(three.begin(), three.end(), minus.begin() + 1))
        out.minus_words.push_back(minus.front());
}

}  // namespace

// The table is static, so the span never dangles. Where one unit begins with another, as "秒钟" with
// "秒", both read as the same symbol.
std::span<const std::pair<std::u32string_view, std::u32string_view>> chinese_units() {
    static constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 30> kUnits = {{
        {U"摄氏度", U"°c"}, {U"华氏度", U"°f"}, {U"个小时", U"h"}, {U"公里", U"km"},
        {U"英里", U"mi"},   {U"英尺", U"ft"},   {U"盎司", U"oz"},  {U"磅", U"lb"},
        {U"千米", U"km"},   {U"公斤", U"kg"},   {U"千克", U"kg"},  {U"毫克", U"mg"},
        {U"厘米", U"cm"},   {U"毫米", U"mm"},   {U"毫升", U"ml"},  {U"毫秒", U"ms"},
        {U"分钟", U"min"},  {U"小时", U"h"},    {U"秒钟", U"s"},   {U"度", U"°"},
        {U"克", U"g"},      {U"米", U"m"},      {U"秒", U"s"},     {U"攝氏度", U"°c"},
        {U"華氏度", U"°f"}, {U"個小時", U"h"},  {U"釐米", U"cm"},  {U"分鐘", U"min"},
        {U"小時", U"h"},    {U"秒鐘", U"s"},
    }};
    return kUnits;
}

SpokenForms spoken_forms(const std::string& language) {
    SpokenForms out;
    const icu::Locale locale(language.c_str());
    // A plain, case-sensitive prefix test: "en" and "en-US" pass, and so does an empty tag.
    const bool english = language.empty() || language.starts_with("en");
    add_units(locale, out);
    if (english)
        add_units(icu::Locale("en_GB"), out);  // "kilometres", "litres"
    for (const auto& [phrase, symbol] : kFixedUnits)
        out.units.push_back({split_fixed(phrase), std::u32string(symbol)});
    if (english) {
        for (const auto& [phrase, symbol] : kEnglishUnits)
            out.units.push_back({split_fixed(phrase), std::u32string(symbol)});
        // add_minus_words finds only the word ICU uses, so English ends up with both "negative"
        // and "minus".
        out.minus_words.emplace_back(U"negative");
    }
    add_months(locale, out);
    add_minus_words(locale, out);
    return out;
}

}  // namespace tarnwick::commands::subtitle_refine
