#include "commands/subtitle_refine/vocabulary_tables.h"

#include <unicode/dcfmtsym.h>

#include <functional>

#include "commands/subtitle_refine/word_classes.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

// The words besides numbers that the reading of a run of words looks at: what joins a
// number's parts, "per cent", the currencies and the contractions written without an
// apostrophe. A word that is none of them, no number word and not the decimal word is read as
// it stands.

// The words currency_sign reads that a run of words may hold (the Chinese ones are read as
// characters).
constexpr std::array<std::u32string_view, 12> kCurrencyWords = {
    U"dollar", U"dollars", U"bucks", U"euro",    U"euros", U"pound",
    U"pounds", U"yen",     U"dólar", U"dólares", U"dolar", U"dolares"};

// The other words a reading takes that carry no mark of their own: the second word of "per
// cent", and the contractions written without an apostrophe. ("and", "per", "percent" and the
// currencies are added with their marks.)
constexpr std::array<std::u32string_view, 5> kReadWords = {U"cent", U"cannot", U"gonna", U"wanna",
                                                           U"gotta"};

// The spoken languages the interface offers that write words with spaces, English first: a
// run that knows no language reads their numbers (Chinese, Japanese and Thai numbers in Latin
// letters are English ones).
constexpr std::array<std::string_view, 15> kOfferedLanguages = {
    "en", "de", "es", "fr", "pt", "it", "nl", "pl", "tr", "ru", "ar", "ko", "vi", "id", "ms"};

// What one language says numbers, units and months with, as ICU spells them.
struct Spelling {
    std::vector<std::pair<std::vector<std::u32string>, double>> phrases;  // below 1000, years
    std::vector<std::pair<std::u32string, double>> scales;                // "thousand": 1000
    std::u32string decimal_word;                                          // "point"
    std::u32string hundred_word;                                          // "hundred"
    SpokenForms forms;
    bool dot_groups = false;  // "3.000" is three thousand
    // What ends a thousands said as one word ("tausend" of "dreitausend"), where the language
    // writes them so: the hundreds after it go on in the same word ("dreitausendfünfhundert").
    std::u32string thousand_piece;
};

// What a spelling is to a run's tables: `admits(part, words, value)` tells whether the words of
// a part go in ("phrase" and "scale" with their value, the others with 0).
enum class Part { phrase, scale, decimal, minus, month, abbreviated_month, unit, per };
using Admits = std::function<bool(Part, std::span<const std::u32string>, double)>;

Spelling spelling_of(const std::string& language) {
    Spelling out;
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(language.c_str()), status);
    if (U_FAILURE(status))
        return out;
    std::vector<icu::UnicodeString> rule_sets;
    for (std::int32_t i = 0; i < format.getNumberOfRuleSetNames(); ++i) {
        icu::UnicodeString name = format.getRuleSetName(i);
        if (name.startsWith(u"%spellout-cardinal") || name.startsWith(u"%spellout-ordinal") ||
            name == u"%spellout-numbering")
            rule_sets.push_back(name);
    }
    const auto add_phrase = [&](const std::u32string& phrase, int v) {
        std::vector<std::u32string> words = words_of_phrase(phrase);
        if (!words.empty() && words.size() <= kLongestPhrase)
            out.phrases.emplace_back(std::move(words), v);
    };
    // The pieces ICU marks with soft hyphens in the spelling of a hundred ("ein", "hundert"):
    // a hundred and more is as often said without the first ("hundertzwanzig").
    std::u32string one_piece;
    std::u32string hundred_piece;
    // The spelling with its soft hyphens taken out: the one word a recogniser writes for a
    // compound ICU marks where it may break ("zwei\u00adund\u00advierzig" as "zweiundvierzig").
    const auto add_spelling = [&](const icu::UnicodeString& spelt, int v) {
        std::u32string phrase = from_icu(spelt);
        add_phrase(phrase, v);
        if (phrase.find(U'\u00AD') == std::u32string::npos)
            return;
        std::erase(phrase, U'\u00AD');
        add_phrase(phrase, v);
        const std::u32string hundred = one_piece + hundred_piece;
        if (!one_piece.empty() && phrase.starts_with(hundred) && v >= 100 && v < 200)
            add_phrase(phrase.substr(one_piece.size()), v);
    };
    if (!rule_sets.empty()) {
        icu::UnicodeString hundred;
        format.format(static_cast<std::int32_t>(100), hundred);
        const std::u32string spelt = from_icu(hundred);
        const std::size_t soft = spelt.find(U'\u00AD');
        if (soft != std::u32string::npos &&
            spelt.find(U'\u00AD', soft + 1) == std::u32string::npos) {
            one_piece = lower(spelt.substr(0, soft));
            hundred_piece = lower(spelt.substr(soft + 1));
        }
    }
    for (const icu::UnicodeString& rule_set : rule_sets) {
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(rule_set, set_status);
        if (U_FAILURE(set_status))
            continue;
        for (int v = 0; v < kPhraseValues; ++v) {
            icu::UnicodeString spelt;
            format.format(static_cast<std::int32_t>(v), spelt);
            add_spelling(spelt, v);
        }
    }
    // Thousands said as one word ("dreitausend", "zehntausend"), where the language writes
    // them so; "three thousand" is read as a number and its scale.
    for (const icu::UnicodeString& rule_set : rule_sets) {
        if (rule_set != u"%spellout-numbering")
            continue;
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(rule_set, set_status);
        const auto spelt_plain = [&](std::int32_t v) {
            icu::UnicodeString spelt;
            format.format(v, spelt);
            std::u32string phrase = lower(from_icu(spelt));
            std::erase(phrase, U'\u00AD');
            return phrase;
        };
        for (int v = 1000; U_SUCCESS(set_status) && v < 1000 * kPhraseValues; v += 1000) {
            const std::u32string phrase = spelt_plain(v);
            if (words_of_phrase(phrase).size() != 1)
                break;
            add_phrase(phrase, v);
        }
        // "zweitausend" after "zwei": the piece a thousands said as one word ends with.
        const std::u32string two = spelt_plain(2);
        const std::u32string two_thousand = spelt_plain(2000);
        if (U_SUCCESS(set_status) && words_of_phrase(two_thousand).size() == 1 &&
            two_thousand.size() > two.size() && two_thousand.starts_with(two))
            out.thousand_piece = two_thousand.substr(two.size());
    }
    // Years as they are said ("nineteen eighty nine", "neunzehnhundertneunundachtzig"), where
    // the language's rules spell them apart from other numbers.
    for (std::int32_t i = 0; i < format.getNumberOfRuleSetNames(); ++i) {
        const icu::UnicodeString name = format.getRuleSetName(i);
        if (name != u"%spellout-numbering-year")
            continue;
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(name, set_status);
        if (U_FAILURE(set_status))
            break;
        for (int v = kFirstYear; v <= kLastYear; ++v) {
            icu::UnicodeString spelt;
            format.format(static_cast<std::int32_t>(v), spelt);
            add_spelling(spelt, v);
        }
        break;
    }
    status = U_ZERO_ERROR;
    format.setDefaultRuleSet(rule_sets.empty() ? icu::UnicodeString() : rule_sets.front(), status);
    // The scale words: what follows "one" in the spelling of each power of a thousand.
    for (const double scale : {1e3, 1e6, 1e9, 1e12}) {
        icu::UnicodeString spelt;
        format.format(scale, spelt);
        const std::vector<std::u32string> words = words_of_phrase(from_icu(spelt));
        // "one thousand", or a scale said alone for one of it ("mil" in Spanish).
        if (words.size() == 2 || (words.size() == 1 && scale == 1e3))
            out.scales.emplace_back(words.back(), scale);
    }
    {
        // What follows "one" in the spelling of a hundred, said after 11..99 ("twelve
        // hundred") where the spelling rules say "one thousand two hundred".
        icu::UnicodeString hundred;
        format.format(100.0, hundred);
        const std::vector<std::u32string> parts = words_of_phrase(from_icu(hundred));
        if (parts.size() == 2)
            out.hundred_word = parts[1];
    }
    icu::UnicodeString spelt;
    format.format(1.5, spelt);
    const std::vector<std::u32string> words = words_of_phrase(from_icu(spelt));
    if (words.size() == 3)
        out.decimal_word = words[1];
    out.forms = spoken_forms(language);
    UErrorCode symbols_status = U_ZERO_ERROR;
    const icu::DecimalFormatSymbols symbols(icu::Locale(language.c_str()), symbols_status);
    out.dot_groups =
        U_SUCCESS(symbols_status) &&
        symbols.getConstSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol) == u"." &&
        symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol) == u",";
    return out;
}

std::span<const std::u32string> one_word(const std::u32string& w) {
    return {&w, 1};
}

// Takes a language's spelling into `tables`, each part of it that `admits` lets in.
void take_in(TokenVocabulary::Tables& tables, const Spelling& spelling, const Admits& admits) {
    for (const auto& [words, v] : spelling.phrases) {
        if (!admits(Part::phrase, words, v))
            continue;
        std::u32string phrase;
        std::vector<std::uint64_t> keys;
        for (const auto& w : words) {
            phrase += (phrase.empty() ? U"" : U" ") + w;
            keys.push_back(token_key_of(w));
            tables.add_number_word(w);
        }
        tables.phrases.insert(phrase, v);
        tables.keyed_phrases.insert(keys, v);
        tables.add_read_word(words.front(), Kind::kPhraseStart);
    }
    for (const auto& [word, scale] : spelling.scales) {
        if (!admits(Part::scale, one_word(word), scale))
            continue;
        tables.scales.insert(word, scale);
        tables.add_number_word(word);
        tables.add_read_word(word, Kind::kScale);
    }
    if (!spelling.thousand_piece.empty() &&
        std::find(tables.thousand_pieces.begin(), tables.thousand_pieces.end(),
                  spelling.thousand_piece) == tables.thousand_pieces.end())
        tables.thousand_pieces.push_back(spelling.thousand_piece);
    if (tables.hundred_word.empty())
        tables.hundred_word = spelling.hundred_word;
    tables.add_read_word(spelling.hundred_word, Kind::kHundred);
    if (!spelling.decimal_word.empty() &&
        admits(Part::decimal, one_word(spelling.decimal_word), 0)) {
        if (tables.decimal_word.empty())
            tables.decimal_word = spelling.decimal_word;
        tables.add_read_word(spelling.decimal_word, Kind::kDecimal);
        tables.add_idiom_start(spelling.decimal_word);
    }
    const SpokenForms& forms = spelling.forms;
    constexpr std::size_t kLongestUnit = 4;
    for (const SpokenUnit& unit : forms.units) {
        if (unit.words.empty() || unit.words.size() > kLongestUnit ||
            !admits(Part::unit, unit.words, 0))
            continue;
        const auto known =
            std::find(tables.unit_symbols.begin(), tables.unit_symbols.end(), unit.symbol);
        const auto index = static_cast<std::uint32_t>(known - tables.unit_symbols.begin());
        if (known == tables.unit_symbols.end())
            tables.unit_symbols.push_back(unit.symbol);
        std::u32string phrase;
        std::vector<std::uint64_t> keys;
        for (const std::u32string& w : unit.words) {
            phrase += (phrase.empty() ? U"" : U" ") + w;
            keys.push_back(token_key_of(w));
            tables.add_read_word(w);
        }
        tables.units.insert(phrase, index);
        tables.keyed_units.insert(keys, index);
        tables.unit_starts.insert(unit.words.front(), true);
        tables.add_read_word(unit.words.front(), Kind::kUnitStart);
        tables.longest_unit = std::max(tables.longest_unit, unit.words.size());
    }
    for (const SpokenMonth& month : forms.months) {
        if (!admits(month.abbreviated ? Part::abbreviated_month : Part::month, month.words, 0))
            continue;
        tables.months.insert(month.words.front(), month.month);
        tables.add_read_word(month.words.front(), Kind::kMonth);
        tables.add_idiom_start(month.words.front());
    }
    // A date is written with the names of the first language that has them all.
    if (tables.month_names.empty())
        tables.month_names = forms.month_names;
    for (const std::u32string& w : forms.minus_words) {
        if (!admits(Part::minus, one_word(w), 0))
            continue;
        tables.add_read_word(w, Kind::kMinus);
        tables.add_idiom_start(w);
    }
    for (const std::u32string& w : forms.per_words) {
        if (!admits(Part::per, one_word(w), 0))
            continue;
        tables.add_read_word(w, Kind::kPer);
        tables.add_idiom_start(w);
    }
}

// What every language's tables hold besides its spelling, and what is told once every word is
// in. `english`, `german`: whether the English and German idioms are read.
void finish(TokenVocabulary::Tables& tables, bool english, bool german) {
    for (const std::u32string_view w : kReadWords)
        tables.add_read_word(w);
    for (const std::u32string_view w : kCurrencyWords)
        tables.add_read_word(w, Kind::kCurrency);
    tables.add_read_word(U"and"sv, Kind::kAnd);
    tables.add_read_word(U"percent"sv, Kind::kPercent);
    tables.add_read_word(U"per"sv, Kind::kPercent);
    tables.add_read_word(kSlashWord, Kind::kPer);
    tables.add_idiom_start(kSlashWord);
    for (const std::u32string& symbol : tables.unit_symbols) {
        tables.unit_symbol_keys.push_back(token_key_of(symbol));
        tables.unit_symbol_fillers.push_back(is_filler_word(symbol));
    }
    tables.add_read_word(kMinusWord, Kind::kMinus);
    tables.add_idiom_start(kMinusWord);
    for (const std::u32string_view w : {U"dollar"sv, U"euro"sv, U"pound"sv, U"buck"sv})
        tables.add_idiom_start(w);
    tables.add_idiom_start(U"half"sv);
    tables.add_idiom_start(U"quarter"sv);
    tables.english = english;
    tables.german = german;
    if (german) {
        for (const std::u32string_view w : {U"halb"sv, U"viertel"sv, U"nach"sv, U"vor"sv})
            tables.add_idiom_start(w);
    }
    if (english) {
        tables.add_read_word(kDotWord, Kind::kDot);
        for (const std::u32string_view w : {U"a"sv, U"an"sv})
            tables.add_read_word(w, Kind::kPerAfterUnit);
        static constexpr std::array<std::pair<std::u32string_view, int>, 19> kParts = {{
            {U"half", 2},   {U"third", 3},   {U"thirds", 3},   {U"quarter", 4}, {U"quarters", 4},
            {U"fourth", 4}, {U"fourths", 4}, {U"fifth", 5},    {U"fifths", 5},  {U"sixth", 6},
            {U"sixths", 6}, {U"seventh", 7}, {U"sevenths", 7}, {U"eighth", 8},  {U"eighths", 8},
            {U"ninth", 9},  {U"ninths", 9},  {U"tenth", 10},   {U"tenths", 10},
        }};
        for (const auto& [word, parts] : kParts) {
            tables.denominators.insert(word, parts);
            tables.add_read_word(word, Kind::kDenominator);
        }
    }
    tables.mark_idiom_starts();
    tables.keys_name_words = tables.read_keys_distinct();
}

const Spelling& cached_spelling(const std::string& language) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<const Spelling>> cache;
    const std::lock_guard lock(mutex);
    auto& slot = cache[language];
    if (!slot)
        slot = std::make_unique<const Spelling>(spelling_of(language));
    return *slot;
}

std::shared_ptr<const TokenVocabulary::Tables> build_tables(const std::string& language) {
    auto tables = std::make_shared<TokenVocabulary::Tables>();
    const Spelling& spelling = cached_spelling(language);
    if (spelling.phrases.empty())
        return tables;
    take_in(*tables, spelling, [](Part, std::span<const std::u32string>, double) { return true; });
    finish(*tables, language.starts_with("en"), language.starts_with("de"));
    tables->dot_groups = spelling.dot_groups;
    return tables;
}

// Whether a word of another language than English is a word a text of some offered language
// says for something else: a negation, or (where it starts a reading) a word of a closed class
// ("on" is ten in Turkish, "un" one in French and Spanish and an article in both).
bool says_something_else(std::span<const std::u32string> words, bool starts_reading) {
    if (std::any_of(words.begin(), words.end(),
                    [](const std::u32string& w) { return is_negation(w); }))
        return true;
    return starts_reading && is_function_word(words.front());
}

// The tables of a run that knows no language: English as it is, and of every other offered
// language the readings no offered language reads otherwise. A spelt number another language
// gives another value, or whose first word a language says for something else, is not read;
// nor is a month another language's word, nor a month's short name but English ones. Units
// and rates are read only after a number, so every language's go in.
std::shared_ptr<const TokenVocabulary::Tables> build_union_tables() {
    auto tables = std::make_shared<TokenVocabulary::Tables>();
    std::vector<const Spelling*> spellings;
    std::vector<std::map<std::vector<std::u32string>, double>> values;
    for (const std::string_view language : kOfferedLanguages) {
        const Spelling& spelling = cached_spelling(std::string(language));
        if (spelling.phrases.empty())
            continue;
        spellings.push_back(&spelling);
        auto& own = values.emplace_back();
        for (const auto& [words, v] : spelling.phrases)
            own.emplace(words, v);
        for (const auto& [word, scale] : spelling.scales)
            own.emplace(std::vector<std::u32string>{word}, scale);
    }
    for (std::size_t l = 0; l < spellings.size(); ++l) {
        const bool english = l == 0;
        const auto admits = [&](Part part, std::span<const std::u32string> words, double v) {
            if (english)
                return true;
            switch (part) {
                case Part::phrase:
                case Part::scale: {
                    if (says_something_else(words, true))
                        return false;
                    const std::vector<std::u32string> key(words.begin(), words.end());
                    return std::none_of(values.begin(), values.end(), [&](const auto& other) {
                        const auto found = other.find(key);
                        return found != other.end() && found->second != v;
                    });
                }
                case Part::decimal:
                case Part::minus:
                case Part::month:
                    return !says_something_else(words, true);
                case Part::abbreviated_month:
                    return false;
                case Part::unit:
                case Part::per:
                    return !says_something_else(words, false);
            }
            return false;
        };
        take_in(*tables, *spellings[l], admits);
    }
    finish(*tables, true, true);
    return tables;
}

}  // namespace

std::shared_ptr<const TokenVocabulary::Tables> tables_for(std::string_view language) {
    std::string tag(language);
    // Scripts without spaces read their own numerals (below); numbers in Latin letters among
    // them are English ones.
    if (tag.starts_with("zh") || tag.starts_with("ja"))
        tag = "en";
    if (tag.empty())
        tag = "auto";
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TokenVocabulary::Tables>> cache;
    const std::lock_guard lock(mutex);
    auto& slot = cache[tag];
    if (!slot) {
        slot = tag == "auto" ? build_union_tables() : build_tables(tag);
        if (slot->phrases.empty() && tag != "en")
            slot = build_tables("en");
    }
    return slot;
}

}  // namespace tarnwick::commands::subtitle_refine
