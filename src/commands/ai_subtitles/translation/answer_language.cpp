#include "commands/ai_subtitles/translation/answer_language.h"

#include <fmt/format.h>

// CLD2's header uses FILE without including what declares it.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>

#include <cstddef>

#include "commands/ai_subtitles/translation/answer_matching.h"
#include "language_utils/subtitle_text.h"

namespace tarnwick::commands::ai_subtitles {

namespace {

using segmentation::SubtitleSegment;

// A line of at least this many bytes is identified on its own; shorter ones, and those it cannot
// tell, are judged by what the batch's changed lines together are in.
constexpr std::size_t kLineAlone = 40;
// Of the text it read, how much the identifier must give to one language to be taken at its word.
constexpr int kSurePercent = 80;

// The identifier's language, or UNKNOWN_LANGUAGE when it is not sure.
CLD2::Language identify(std::string_view text) {
    CLD2::Language top[3];
    int percent[3];
    double scores[3];
    int text_bytes = 0;
    bool reliable = false;
    CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, nullptr, 0,
                                   top, percent, scores, nullptr, &text_bytes, &reliable);
    if (!reliable || top[0] == CLD2::UNKNOWN_LANGUAGE || percent[0] < kSurePercent)
        return CLD2::UNKNOWN_LANGUAGE;
    return top[0];
}

// Languages the identifier mistakes for one another on a subtitle's few words.
CLD2::Language family(CLD2::Language language) {
    switch (language) {
        case CLD2::CHINESE_T:
            return CLD2::CHINESE;
        case CLD2::NORWEGIAN:
        case CLD2::NORWEGIAN_N:
        case CLD2::DANISH:
            return CLD2::SWEDISH;
        case CLD2::INDONESIAN:
            return CLD2::MALAY;
        case CLD2::SERBIAN:
        case CLD2::BOSNIAN:
        case CLD2::MONTENEGRIN:
            return CLD2::CROATIAN;
        default:
            return language;
    }
}

std::string plain_text(std::string_view text) {
    return language_utils::strip_markup_tags(text);
}

}  // namespace

bool is_in_language(std::string_view text, std::string_view language) {
    const CLD2::Language wanted = CLD2::GetLanguageFromName(std::string(language).c_str());
    const CLD2::Language found = identify(plain_text(text));
    return wanted != CLD2::UNKNOWN_LANGUAGE && found != CLD2::UNKNOWN_LANGUAGE &&
           family(found) == family(wanted);
}

std::optional<Error> wrong_language(const std::vector<SubtitleSegment>& batch,
                                    const std::vector<std::string>& texts,
                                    std::string_view target_language) {
    const CLD2::Language target = CLD2::GetLanguageFromName(std::string(target_language).c_str());
    if (target == CLD2::UNKNOWN_LANGUAGE)
        return std::nullopt;
    const auto other = [target](CLD2::Language found) {
        return found != CLD2::UNKNOWN_LANGUAGE && family(found) != family(target);
    };
    std::size_t wrong = 0;
    CLD2::Language found = CLD2::UNKNOWN_LANGUAGE;
    std::string together;
    std::size_t short_lines = 0;
    for (std::size_t i = 0; i < batch.size() && i < texts.size(); ++i) {
        // The source as it was is judged by the echo checks (a name, a line already right), and
        // so is a line that keeps it whole beside other words ("Merci (Thank you)").
        const std::optional<std::string> source = tidy_cue_text(plain_text(batch[i].text));
        const std::string plain = plain_text(texts[i]);
        if (source && plain.find(*source) != std::string::npos)
            continue;
        together += plain;
        together += '\n';
        if (plain.size() >= kLineAlone) {
            const CLD2::Language line = identify(plain);
            if (other(line)) {
                ++wrong;
                found = line;
            }
            if (line != CLD2::UNKNOWN_LANGUAGE)
                continue;
        }
        ++short_lines;
    }
    if (short_lines > 0) {
        const CLD2::Language lines = identify(together);
        if (other(lines)) {
            wrong += short_lines;
            found = lines;
        }
    }
    if (wrong == 0)
        return std::nullopt;
    Error error(fmt::format("WrongLanguage: {} of {} cues are in {}, not {}", wrong, batch.size(),
                            CLD2::LanguageCode(found), target_language),
                ErrorKind::bad_answer);
    error.service.reason = std::string(kWrongLanguageReason);
    return error;
}

bool is_wrong_language(const Error& error) {
    return error.is(ErrorKind::bad_answer) && error.service.reason == kWrongLanguageReason;
}

}  // namespace tarnwick::commands::ai_subtitles
