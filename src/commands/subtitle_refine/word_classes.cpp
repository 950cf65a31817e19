/*
 * Answers questions about one token's letters by looking them up in fixed word tables: whether
 * they negate, whether they can be dropped, and which value they name. Negations and function
 * words are plain sets, while months, units, currencies and rates share one map from spelling to
 * integer id. The ids lie in separate numeric ranges, so value_word hands out an id, value_kind
 * reads its class from the range, and names_the_same_value compares two of them. Each table is
 * built on the first call that needs it and is not changed afterwards, so the functions can be
 * called in any order. Lookups are exact, so letters must arrive in the lower-case form the tables
 * use.
 */
#include "commands/subtitle_refine/word_classes.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tarnwick::commands::subtitle_refine {
namespace {

using namespace std::string_view_literals;

// Set lookups over u32string_view: the lists are read once into a hash set each.
using WordSet = std::unordered_set<std::u32string_view>;

// The set copies the views, not the characters. That holds because every caller passes string
// literals, which live as long as the program; views into a temporary string would dangle. A word
// listed twice is kept once.
WordSet set_of(std::initializer_list<std::u32string_view> words) {
    return WordSet(words.begin(), words.end());
}

// The classes overlap, so a caller must decide which test comes first: "no" is here and among the
// function words (Portuguese "no"), and "mai" is here for Italian while value_word reads it as the
// month of May. Forms without their apostrophe ("dont", "isnt") are listed because the lookup is
// by whole word.
const WordSet& negations() {
    static const WordSet set = set_of({
        // English ("isn't", "can't" are read as "is not", "can not").
        U"not",
        U"never",
        U"no",
        U"nobody",
        U"nothing",
        U"none",
        U"neither",
        U"nor",
        U"nowhere",
        U"cannot",
        U"nope",
        U"cant",
        U"dont",
        U"doesnt",
        U"didnt",
        U"isnt",
        U"arent",
        U"wasnt",
        U"werent",
        U"wont",
        U"wouldnt",
        U"couldnt",
        U"shouldnt",
        U"havent",
        U"hasnt",
        U"hadnt",
        U"aint",
        // German.
        U"nicht",
        U"nie",
        U"niemals",
        U"kein",
        U"keine",
        U"keinen",
        U"keinem",
        U"keiner",
        U"keines",
        U"nichts",
        U"niemand",
        U"nirgends",
        U"weder",
        // Spanish, Portuguese, Italian, French.
        U"nunca",
        U"jamás",
        U"jamas",
        U"nada",
        U"nadie",
        U"ninguno",
        U"ninguna",
        U"ningún",
        U"ningun",
        U"tampoco",
        U"não",
        U"nao",
        U"nenhum",
        U"nenhuma",
        U"ninguém",
        U"non",
        U"mai",
        U"niente",
        U"nessuno",
        U"ne",
        U"pas",
        U"jamais",
        U"aucun",
        U"aucune",
        U"rien",
        // Russian.
        U"не",
        U"нет",
        U"никогда",
        U"ничего",
        U"никто",
    });
    return set;
}

// One set serves all languages at once, with no language passed in, so a word that is closed-class
// in one of them counts as such in all. Repeats between the language groups ("so", "in", "me",
// "este") collapse in the set. The single letters "s", "d", "ll", "ve", "re" and "m" are the tails
// of English contractions. "may" is listed as an auxiliary and is also a month to value_word.
const WordSet& function_words() {
    static const WordSet set = set_of({
        // English: articles, pronouns, prepositions, conjunctions, auxiliaries, discourse words.
        U"a",
        U"an",
        U"the",
        U"this",
        U"that",
        U"these",
        U"those",
        U"i",
        U"me",
        U"my",
        U"we",
        U"us",
        U"our",
        U"you",
        U"your",
        U"he",
        U"him",
        U"his",
        U"she",
        U"her",
        U"it",
        U"its",
        U"they",
        U"them",
        U"their",
        U"there",
        U"here",
        U"of",
        U"to",
        U"in",
        U"on",
        U"at",
        U"by",
        U"for",
        U"with",
        U"from",
        U"into",
        U"onto",
        U"up",
        U"out",
        U"about",
        U"as",
        U"and",
        U"or",
        U"but",
        U"so",
        U"if",
        U"then",
        U"than",
        U"because",
        U"is",
        U"am",
        U"are",
        U"was",
        U"were",
        U"be",
        U"been",
        U"being",
        U"do",
        U"does",
        U"did",
        U"have",
        U"has",
        U"had",
        U"will",
        U"would",
        U"shall",
        U"should",
        U"can",
        U"could",
        U"may",
        U"might",
        U"must",
        U"just",
        U"well",
        U"like",
        U"really",
        U"actually",
        U"basically",
        U"also",
        U"too",
        U"okay",
        U"ok",
        U"oh",
        U"yeah",
        U"right",
        U"now",
        U"kind",
        U"sort",
        U"gonna",
        U"wanna",
        U"going",
        U"got",
        U"get",
        U"let",
        U"lets",
        U"s",
        U"d",
        U"ll",
        U"ve",
        U"re",
        U"m",
        U"what",
        U"which",
        U"who",
        U"whom",
        U"whose",
        U"some",
        U"any",
        // Hesitations the recogniser writes in other languages.
        U"äh",
        U"ähm",
        U"öh",
        U"öhm",
        U"hm",
        U"eh",
        U"em",
        U"este",
        U"euh",
        U"bah",
        U"tipo",
        // German.
        U"der",
        U"die",
        U"das",
        U"den",
        U"dem",
        U"des",
        U"ein",
        U"eine",
        U"einen",
        U"einem",
        U"einer",
        U"eines",
        U"ich",
        U"du",
        U"er",
        U"sie",
        U"es",
        U"wir",
        U"ihr",
        U"mich",
        U"mir",
        U"dich",
        U"dir",
        U"uns",
        U"euch",
        U"sich",
        U"und",
        U"oder",
        U"aber",
        U"dass",
        U"daß",
        U"wenn",
        U"als",
        U"wie",
        U"so",
        U"also",
        U"ja",
        U"doch",
        U"mal",
        U"halt",
        U"eben",
        U"schon",
        U"denn",
        U"nun",
        U"ist",
        U"sind",
        U"war",
        U"waren",
        U"bin",
        U"bist",
        U"hat",
        U"habe",
        U"haben",
        U"hatte",
        U"wird",
        U"werden",
        U"wurde",
        U"kann",
        U"können",
        U"muss",
        U"soll",
        U"zu",
        U"zum",
        U"zur",
        U"im",
        U"in",
        U"an",
        U"am",
        U"auf",
        U"aus",
        U"bei",
        U"mit",
        U"nach",
        U"von",
        U"vom",
        U"für",
        U"um",
        U"über",
        U"eigentlich",
        U"genau",
        // Spanish.
        U"el",
        U"la",
        U"los",
        U"las",
        U"un",
        U"una",
        U"unos",
        U"unas",
        U"lo",
        U"le",
        U"les",
        U"yo",
        U"tú",
        U"tu",
        U"él",
        U"ella",
        U"nosotros",
        U"ellos",
        U"ellas",
        U"me",
        U"te",
        U"se",
        U"nos",
        U"mi",
        U"su",
        U"sus",
        U"de",
        U"del",
        U"al",
        U"a",
        U"en",
        U"con",
        U"por",
        U"para",
        U"y",
        U"e",
        U"o",
        U"u",
        U"pero",
        U"que",
        U"si",
        U"como",
        U"pues",
        U"bueno",
        U"es",
        U"son",
        U"era",
        U"fue",
        U"está",
        U"esta",
        U"están",
        U"estan",
        U"ser",
        U"estar",
        U"he",
        U"ha",
        U"han",
        U"hay",
        U"muy",
        U"ya",
        U"entonces",
        U"este",
        U"esto",
        U"eso",
        // French, Portuguese, Italian.
        U"le",
        U"les",
        U"une",
        U"des",
        U"du",
        U"et",
        U"ou",
        U"mais",
        U"donc",
        U"je",
        U"il",
        U"elle",
        U"nous",
        U"vous",
        U"ils",
        U"elles",
        U"est",
        U"sont",
        U"ai",
        U"avons",
        U"en",
        U"dans",
        U"sur",
        U"pour",
        U"avec",
        U"ce",
        U"cette",
        U"ça",
        U"ca",
        U"bon",
        U"alors",
        U"o",
        U"os",
        U"as",
        U"um",
        U"uma",
        U"do",
        U"da",
        U"dos",
        U"das",
        U"no",
        U"na",
        U"em",
        U"com",
        U"para",
        U"é",
        U"eu",
        U"ele",
        U"ela",
        U"il",
        U"lo",
        U"gli",
        U"di",
        U"che",
        U"è",
        U"ma",
        U"io",
        U"noi",
        U"voi",
        U"loro",
        U"per",
    });
    return set;
}

// Chinese characters of the same classes: particles, pronouns, measure words, linking verbs.
bool is_chinese_function_char(char32_t c) {
    // A bag of single characters, not a list of words: the two-character words written here, such
    // as 因为 or 如果, make each of their characters match by itself. Repeated characters do no harm,
    // since the search only asks whether one is present.
    static constexpr std::u32string_view kChars =
        U"的了着过吗呢吧啊呀嘛哦哈就也都还在是和与跟把被给对很这那个些我你他她它们么之其而且及或"
        U"又才再得地所以因为但是如果然后那么就是一";
    return kChars.find(c) != std::u32string_view::npos;
}

// Each base opens a range that ends where the next begins: months 100 to 111, units from 200,
// currencies from 300, rates from 400 up to kEnd, which is 400 + 64 * 64 = 4496. No id is 0, which
// stands for no value. A new entry must stay inside its own hundred, or value_kind will report the
// wrong class.
enum Values : int {
    kMonthBase = 100,
    kUnitBase = 200,
    kCurrencyBase = 300,
    kRateBase = 400,  // a rate's two units, each below kRateUnits
    // Must be greater than the largest number rate_part can return, or two different pairs of
    // units could share an id. The highest unit offset is 50 (degrees without a scale), which
    // gives a part of 51.
    kRateUnits = 64,
    kEnd = kRateBase + kRateUnits * kRateUnits,
};
// An offset well above the rows of the units table, so that adding a row does not collide with it.
constexpr int kGenericDegree = kUnitBase + 50;
// 17 and 18 are row numbers in kUnits. Inserting or moving a row above them shifts the ids, and
// these constants must follow.
constexpr int kCelsius = kUnitBase + 17;     // "°c" in the table of units below
constexpr int kFahrenheit = kUnitBase + 18;  // "°f"

const std::unordered_map<std::u32string_view, int>& value_words() {
    static const std::unordered_map<std::u32string_view, int> map = [] {
        // The keys are views of literals, so the map owns no text. The order of the steps below
        // matters: emplace leaves an existing key alone, operator[] replaces its id, and the
        // erasures have to come after the rows that add those names.
        std::unordered_map<std::u32string_view, int> m;
        // Each month by its names in the offered languages and their short forms.
        static constexpr std::array<std::array<std::u32string_view, 8>, 12> kMonths = {{
            {U"january", U"jan", U"januar", U"jänner", U"enero", U"janvier", U"janeiro",
             U"gennaio"},
            {U"february", U"feb", U"februar", U"febrero", U"février", U"fevrier", U"fevereiro",
             U"febbraio"},
            {U"march", U"mar", U"märz", U"marz", U"marzo", U"mars", U"março", U"marco"},
            {U"april", U"apr", U"abril", U"avril", U"aprile", U"", U"", U""},
            {U"may", U"mai", U"mayo", U"maio", U"maggio", U"", U"", U""},
            {U"june", U"jun", U"juni", U"junio", U"juin", U"junho", U"giugno", U""},
            {U"july", U"jul", U"juli", U"julio", U"juillet", U"julho", U"luglio", U""},
            {U"august", U"aug", U"agosto", U"août", U"aout", U"", U"", U""},
            {U"september", U"sep", U"sept", U"septiembre", U"setiembre", U"septembre", U"setembro",
             U"settembre"},
            {U"october", U"oct", U"oktober", U"octubre", U"octobre", U"outubro", U"ottobre", U""},
            {U"november", U"nov", U"noviembre", U"novembre", U"novembro", U"", U"", U""},
            {U"december", U"dec", U"dezember", U"diciembre", U"décembre", U"decembre", U"dezembro",
             U"dicembre"},
        }};
        // The row number is the month, so every spelling in a row gets one id: "july", "juli" and
        // "julio" sit in row 6 and all become 106.
        for (std::size_t i = 0; i < kMonths.size(); ++i) {
            for (const std::u32string_view name : kMonths[i]) {
                // Shorter rows are padded to the width of the array, and the padding must not
                // become a key.
                if (!name.empty())
                    m.emplace(name, kMonthBase + static_cast<int>(i));
            }
        }
        // Units, as the reading of a text writes them after a number (their symbols), and
        // their names where no number stands before them.
        static constexpr std::array<std::array<std::u32string_view, 4>, 21> kUnits = {{
            {U"kg", U"kilogram", U"kilograms", U"kilogramm"},
            {U"g", U"gram", U"grams", U"gramm"},
            {U"mg", U"milligram", U"milligrams", U""},
            {U"lb", U"lbs", U"pound", U"pfund"},
            {U"oz", U"ounce", U"ounces", U""},
            {U"km", U"kilometer", U"kilometers", U"kilometre"},
            {U"m", U"meter", U"meters", U"metre"},
            {U"cm", U"centimeter", U"centimeters", U""},
            {U"mm", U"millimeter", U"millimeters", U""},
            {U"mi", U"mile", U"miles", U""},
            {U"ft", U"foot", U"feet", U""},
            {U"in", U"inch", U"inches", U""},
            {U"l", U"liter", U"liters", U"litre"},
            {U"ml", U"milliliter", U"milliliters", U""},
            {U"h", U"hour", U"hours", U"stunde"},
            {U"min", U"minute", U"minutes", U"minuten"},
            {U"s", U"second", U"seconds", U"sekunden"},
            {U"°c", U"celsius", U"", U""},
            {U"°f", U"fahrenheit", U"", U""},
            {U"kb", U"mb", U"gb", U"tb"},  // told apart below
            {U"mph", U"km/h", U"", U""},
        }};
        // The row number is again the id: "km" and "kilometers" are in row 5 and become 205. The
        // rows are also referred to by number in kCelsius, kFahrenheit and the letter table of
        // rate_part, so new units belong at the end.
        for (std::size_t i = 0; i < kUnits.size(); ++i) {
            for (const std::u32string_view name : kUnits[i]) {
                if (!name.empty())
                    m.emplace(name, kUnitBase + static_cast<int>(i));
            }
        }
        // Degrees said without their scale.
        m.emplace(U"°", kGenericDegree);
        m.emplace(U"degree", kGenericDegree);
        m.emplace(U"degrees", kGenericDegree);
        m.emplace(U"grad", kGenericDegree);
        m.emplace(U"grados", kGenericDegree);
        m.emplace(U"度", kGenericDegree);
        // Bytes and speeds each their own.
        m[U"mb"] = kUnitBase + 40;
        // Assignment rather than emplace, because the loop above has already stored these names
        // under the id they share with "kb" or "mph", and emplace would keep that. "kb" stays at
        // 219 and "mph" at 220.
        m[U"gb"] = kUnitBase + 41;
        m[U"tb"] = kUnitBase + 42;
        m[U"km/h"] = kUnitBase + 43;
        // Gives the plural the id of row 3, the one "lb" and "pound" have.
        m.emplace(U"pounds", kUnitBase + 3);
        m.erase(U"in");  // a preposition far more often than a unit
        // A letter alone is too ambiguous to count as a unit, so value_word gives 0 for it. The
        // full names keep their ids ("gram" is still 201), and rate_part brings the letters back
        // for use beside a slash.
        m.erase(U"m");
        m.erase(U"s");
        m.erase(U"g");
        m.erase(U"l");
        m.erase(U"h");
        // The number beside a name is the currency's offset, so a sign and its words meet in one
        // id: "$", "bucks" and "美元" are all 300.
        static constexpr std::array<std::pair<std::u32string_view, int>, 20> kCurrencies = {{
            {U"$", 0},     {U"dollar", 0},  {U"dollars", 0}, {U"dólar", 0}, {U"dólares", 0},
            {U"dolar", 0}, {U"dolares", 0}, {U"bucks", 0},   {U"€", 1},     {U"euro", 1},
            {U"euros", 1}, {U"£", 2},       {U"¥", 3},       {U"yen", 3},   {U"yuan", 4},
            {U"元", 4},    {U"块", 4},      {U"美元", 0},    {U"欧元", 1},  {U"英镑", 2},
        }};
        for (const auto& [name, id] : kCurrencies)
            m.emplace(name, kCurrencyBase + id);
        // "pound" is both a weight and a currency: as a weight above, "£" the currency.
        return m;
    }();
    return map;
}

}  // namespace

// Empty letters are no negation. Otherwise the whole word is looked up first, and then its
// characters are searched one by one.
bool is_negation(std::u32string_view letters) {
    if (letters.empty())
        return false;
    if (negations().contains(letters))
        return true;
    // A Chinese token can hold its negation inside a longer word, which the set would miss: 不是
    // counts because of its first character. Simplified and traditional forms are both tested.
    return std::any_of(letters.begin(), letters.end(), [](char32_t c) {
        return c == U'不' || c == U'没' || c == U'沒' || c == U'未' || c == U'别' || c == U'別';
    });
}

// Empty letters count as a function word, so a token without letters is never taken for content.
bool is_function_word(std::u32string_view letters) {
    if (letters.empty())
        return true;
    // The character list applies to a token of exactly one character. A longer Chinese token such
    // as 因为 goes to the set, which holds no Chinese words, and so counts as content.
    if (letters.size() == 1 && is_chinese_function_char(letters.front()))
        return true;
    return function_words().contains(letters);
}

namespace {

// A unit's symbol as a rate is written with it ("km" of "km/s"): its unit's value less
// kUnitBase, + 1; 0 for none. The one-letter symbols, no unit where they stand alone, are one
// here.
int rate_part(std::u32string_view symbol) {
    // The numbers repeat the rows of kUnits for these letters and must change with them. They are
    // needed because value_words erases the one-letter symbols.
    static constexpr std::array<std::pair<std::u32string_view, int>, 5> kLetters = {{
        {U"g", 1},
        {U"m", 6},
        {U"l", 12},
        {U"h", 14},
        {U"s", 16},
    }};
    for (const auto& [letter, row] : kLetters) {
        if (symbol == letter)
            return row + 1;
    }
    const auto& map = value_words();
    const auto found = map.find(symbol);
    // A month or a currency is in the same map but cannot be half of a rate, so anything outside
    // the unit range gives 0.
    if (found == map.end() || found->second < kUnitBase || found->second >= kCurrencyBase)
        return 0;
    // The 1 added keeps 0 free for "no unit", since "kg" has offset 0. "km" is 205 and gives 6.
    return found->second - kUnitBase + 1;
}

// A rate as its reading writes it ("km/s", "mb/s", "/s" of "requests per second"): a value
// of its own for each pair of units.
int rate_value(std::u32string_view letters) {
    const std::size_t slash = letters.find(U'/');
    // There must be something after the slash; a word that ends in one is no rate.
    if (slash == std::u32string_view::npos || slash + 1 >= letters.size())
        return 0;
    // A leading slash leaves the upper unit at 0, meaning a count of something unnamed.
    const int over = slash == 0 ? 0 : rate_part(letters.substr(0, slash));
    const int per = rate_part(letters.substr(slash + 1));
    // An upper part of 0 is accepted only when nothing stood before the slash. Without this check
    // "and/s" would get the same id as "/s", and words such as "and/or" are turned away here too.
    if (per == 0 || (slash > 0 && over == 0))
        return 0;
    // Works like a two-digit number in base 64, so each pair has its own id: "km/s" is 400 + 6 *
    // 64 + 17 = 801, and "/s" is 400 + 0 + 17 = 417.
    return kRateBase + over * kRateUnits + per;
}

}  // namespace

// The table comes before the reading as a rate, so "km/h" gets its own entry, 243, and not an id
// computed from its two units.
int value_word(std::u32string_view letters) {
    const auto& map = value_words();
    const auto found = map.find(letters);
    if (found != map.end())
        return found->second;
    // Only a word with a slash can be a rate; any other word missing from the table names no
    // value.
    return letters.find(U'/') == std::u32string_view::npos ? 0 : rate_value(letters);
}

// Relies on the ranges of Values being in ascending order without overlap. Zero, like any number
// outside them, is none.
ValueKind value_kind(int value) {
    if (value >= kMonthBase && value < kUnitBase)
        return ValueKind::month;
    if (value >= kUnitBase && value < kCurrencyBase)
        return ValueKind::unit;
    if (value >= kCurrencyBase && value < kRateBase)
        return ValueKind::currency;
    // A rate counts as a unit, though its ids lie in a range of their own.
    if (value >= kRateBase && value < kEnd)
        return ValueKind::unit;
    return ValueKind::none;
}

// The order of the arguments matters: degrees said without a scale (250) match a written "°c"
// (217), but a said "celsius" does not match a bare written "°". Two zeros compare equal, so the
// answer means something only for words that do name a value.
bool names_the_same_value(int said, int written) {
    return said == written ||
           (said == kGenericDegree && (written == kCelsius || written == kFahrenheit));
}

bool abbreviates(std::u32string_view said, std::u32string_view written, bool after_number) {
    // The order of these tests keeps front() defined: written is known not to be empty first, and
    // said must then be longer, so it is not empty either. Words of equal length are refused, so a
    // word is not its own short form.
    if (written.empty() || written.size() >= said.size() || written.front() != said.front() ||
        (written.size() == 1 && !after_number))
        return false;
    std::size_t at = 0;
    for (const char32_t c : written) {
        // Only plain a to z can abbreviate; a digit, an accented letter or another script ends the
        // test.
        if (c < U'a' || c > U'z')
            return false;
        // Taking the earliest match is enough, because it leaves the most letters for those still
        // to come. For "km" in "kilometers", k is found at 0 and m at 4.
        at = said.find(c, at);
        if (at == std::u32string_view::npos)
            return false;
        // Steps past the letter just used, so a doubled letter needs two in the word: "dd" is no
        // short form of "doctor".
        ++at;
    }
    return true;
}

}  // namespace tarnwick::commands::subtitle_refine
