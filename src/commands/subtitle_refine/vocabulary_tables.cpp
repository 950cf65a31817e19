#include "commands/subtitle_refine/vocabulary_tables.h"

namespace tarnwick::commands::subtitle_refine {

namespace {

// The words besides numbers that the reading of a run of words looks at: what joins a
// number's parts, "per cent", the currencies and the contractions written without an
// apostrophe. A word that is none of them, no number word and not the decimal word is read as
// it stands.

// The words currency_sign reads that a run of words may hold (the Chinese ones are read as
// characters).
constexpr std::array<std::u32string_view, 8> kCurrencyWords = {
    U"dollar", U"dollars", U"bucks", U"euro", U"euros", U"pound", U"pounds", U"yen"};

// The other words a reading takes that carry no mark of their own: the second word of "per
// cent", and the contractions written without an apostrophe. ("and", "per", "percent" and the
// currencies are added with their marks.)
constexpr std::array<std::u32string_view, 5> kReadWords = {U"cent", U"cannot", U"gonna", U"wanna",
                                                           U"gotta"};

// Units, months and the minus word, as the language says them, and the English idioms.
void add_spoken_forms(TokenVocabulary::Tables& tables, const std::string& language) {
    const SpokenForms forms = spoken_forms(language);
    constexpr std::size_t kLongestUnit = 4;
    for (const SpokenUnit& unit : forms.units) {
        if (unit.words.empty() || unit.words.size() > kLongestUnit)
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
    for (const std::u32string& symbol : tables.unit_symbols) {
        tables.unit_symbol_keys.push_back(token_key_of(symbol));
        tables.unit_symbol_fillers.push_back(is_filler_word(symbol));
    }
    for (const SpokenMonth& month : forms.months) {
        tables.months.insert(month.words.front(), month.month);
        tables.add_read_word(month.words.front(), Kind::kMonth);
        tables.add_idiom_start(month.words.front());
    }
    tables.month_names = forms.month_names;
    tables.add_read_word(kMinusWord, Kind::kMinus);
    tables.add_idiom_start(kMinusWord);
    for (const std::u32string& w : forms.minus_words) {
        tables.add_read_word(w, Kind::kMinus);
        tables.add_idiom_start(w);
    }
    tables.add_idiom_start(tables.decimal_word);
    for (const std::u32string_view w : {U"dollar"sv, U"euro"sv, U"pound"sv, U"buck"sv})
        tables.add_idiom_start(w);
    tables.add_idiom_start(U"half"sv);
    tables.add_idiom_start(U"quarter"sv);
    tables.english = language.starts_with("en");
    tables.german = language.starts_with("de");
    if (tables.german) {
        for (const std::u32string_view w : {U"halb"sv, U"viertel"sv, U"nach"sv, U"vor"sv})
            tables.add_idiom_start(w);
    }
    if (tables.english) {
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
}

std::shared_ptr<const TokenVocabulary::Tables> build_tables(const std::string& language) {
    auto tables = std::make_shared<TokenVocabulary::Tables>();
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(language.c_str()), status);
    if (U_FAILURE(status))
        return tables;
    std::vector<icu::UnicodeString> rule_sets;
    for (std::int32_t i = 0; i < format.getNumberOfRuleSetNames(); ++i) {
        icu::UnicodeString name = format.getRuleSetName(i);
        if (name.startsWith(u"%spellout-cardinal") || name.startsWith(u"%spellout-ordinal") ||
            name == u"%spellout-numbering")
            rule_sets.push_back(name);
    }
    const auto phrase_of = [](const std::vector<std::u32string>& words) {
        std::u32string key;
        for (const auto& w : words)
            key += (key.empty() ? U"" : U" ") + w;
        return key;
    };
    const auto add_phrase = [&](const std::vector<std::u32string>& words, int v) {
        if (words.empty() || words.size() > kLongestPhrase)
            return;
        tables->phrases.insert(phrase_of(words), v);
        std::vector<std::uint64_t> keys;
        for (const auto& w : words)
            keys.push_back(token_key_of(w));
        tables->keyed_phrases.insert(keys, v);
        for (const auto& w : words)
            tables->add_number_word(w);
        tables->add_read_word(words.front(), Kind::kPhraseStart);
    };
    // The spelling with its soft hyphens taken out: the one word a recogniser writes for a
    // compound ICU marks where it may break ("zwei\u00adund\u00advierzig" as "zweiundvierzig").
    const auto add_spelling = [&](const icu::UnicodeString& spelt, int v) {
        std::u32string phrase = from_icu(spelt);
        add_phrase(words_of_phrase(phrase), v);
        if (phrase.find(U'\u00AD') != std::u32string::npos) {
            std::erase(phrase, U'\u00AD');
            add_phrase(words_of_phrase(phrase), v);
        }
    };
    for (const icu::UnicodeString& rule_set : rule_sets) {
        UErrorCode set_status = U_ZERO_ERROR;
        format.setDefaultRuleSet(rule_set, set_status);
        if (U_FAILURE(set_status))
            continue;
        for (int v = 0; v < kPhraseValues; ++v) {
            icu::UnicodeString out;
            format.format(static_cast<std::int32_t>(v), out);
            add_spelling(out, v);
        }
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
            icu::UnicodeString out;
            format.format(static_cast<std::int32_t>(v), out);
            add_spelling(out, v);
        }
        break;
    }
    status = U_ZERO_ERROR;
    format.setDefaultRuleSet(rule_sets.empty() ? icu::UnicodeString() : rule_sets.front(), status);
    // The scale words: what follows "one" in the spelling of each power of a thousand.
    for (const double scale : {1e3, 1e6, 1e9, 1e12}) {
        icu::UnicodeString out;
        format.format(scale, out);
        const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
        // "one thousand", or a scale said alone for one of it ("mil" in Spanish).
        if (words.size() == 2 || (words.size() == 1 && scale == 1e3)) {
            tables->scales.insert(words.back(), scale);
            tables->add_number_word(words.back());
            tables->add_read_word(words.back(), Kind::kScale);
        }
    }
    {
        // What follows "one" in the spelling of a hundred, said after 11..99 ("twelve
        // hundred") where the spelling rules say "one thousand two hundred".
        icu::UnicodeString hundred;
        format.format(100.0, hundred);
        const std::vector<std::u32string> parts = words_of_phrase(from_icu(hundred));
        if (parts.size() == 2)
            tables->hundred_word = parts[1];
    }
    icu::UnicodeString out;
    format.format(1.5, out);
    const std::vector<std::u32string> words = words_of_phrase(from_icu(out));
    if (words.size() == 3)
        tables->decimal_word = words[1];
    tables->add_read_word(tables->decimal_word, Kind::kDecimal);
    tables->add_read_word(tables->hundred_word, Kind::kHundred);
    for (const std::u32string_view w : kReadWords)
        tables->add_read_word(w);
    for (const std::u32string_view w : kCurrencyWords)
        tables->add_read_word(w, Kind::kCurrency);
    tables->add_read_word(U"and"sv, Kind::kAnd);
    tables->add_read_word(U"percent"sv, Kind::kPercent);
    tables->add_read_word(U"per"sv, Kind::kPercent);
    add_spoken_forms(*tables, language);
    tables->keys_name_words = tables->read_keys_distinct();
    return tables;
}

}  // namespace

std::shared_ptr<const TokenVocabulary::Tables> tables_for(std::string_view language) {
    std::string tag(language);
    // Scripts without spaces read their own numerals (below); numbers in Latin letters among
    // them are English ones.
    if (tag.empty() || tag == "auto" || tag.starts_with("zh") || tag.starts_with("ja"))
        tag = "en";
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TokenVocabulary::Tables>> cache;
    const std::lock_guard lock(mutex);
    auto& slot = cache[tag];
    if (!slot) {
        slot = build_tables(tag);
        if (slot->phrases.empty() && tag != "en")
            slot = build_tables("en");
    }
    return slot;
}

}  // namespace tarnwick::commands::subtitle_refine
