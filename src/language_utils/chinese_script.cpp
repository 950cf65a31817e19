/*
 * Decides whether a text is Chinese and passes it through OpenCC in the wanted direction. Each
 * direction has one process-wide ScriptConverter, whose dictionaries load on the first get() and
 * are then shared by all callers. convert_chinese_text checks the characters before it asks for a
 * converter, whereas convert_traditional_to_simplified goes straight to the shared one. Both fall
 * back to a copy of the input when there is no converter or OpenCC throws a standard exception.
 */
#include "language_utils/chinese_script.h"

#include <opencc/SimpleConverter.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "language_utils/char_classes.h"
#include "logger/log.h"

namespace tarnwick::language_utils {

namespace {

constexpr std::string_view kLogTarget = "tarnwick_lib::commands::language_utils";

// One converter per direction, built at its first use and shared read-only afterwards.
class ScriptConverter {
  public:
    // Both arguments are kept without copying, so they must outlive the object; the callers below
    // pass string literals.
    ScriptConverter(const char* config, std::string_view failure)
        : config_(config), failure_(failure) {}

    // Nullptr when OpenCC could not load its configuration.
    const opencc::SimpleConverter* get() {
        // The exceptions are caught inside the callback on purpose. One that escaped would leave
        // the flag unset, and the next call would load and fail again; this way a failure is final
        // and get() keeps returning null.
        std::call_once(once_, [this] {
            try {
                converter_ = std::make_unique<opencc::SimpleConverter>(config_);
            } catch (const std::exception& ex) {
                logger::error(kLogTarget, failure_, {{"error", std::string(ex.what())}});
            } catch (...) {
                logger::error(kLogTarget, failure_);
            }
        });
        return converter_.get();
    }

  private:
    const char* config_;
    std::string_view failure_;
    std::once_flag once_;
    std::unique_ptr<opencc::SimpleConverter> converter_;
};

ScriptConverter& s2t_converter() {
    // Constructing this static only stores the two strings; the costly load waits for get().
    static ScriptConverter converter("s2t.json", "Failed to init S2T converter");
    return converter;
}

ScriptConverter& t2s_converter() {
    static ScriptConverter converter("t2s.json", "Failed to init T2S converter");
    return converter;
}

bool holds_chinese_split_char(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // Every character of the set takes three or four bytes; ASCII is skipped quickly.
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++offset;
            continue;
        }
        const DecodedChar c = decode_char_at(text, offset);
        if (is_chinese_split_char(c.value))
            return true;
        offset += c.length;
    }
    return false;
}

}  // namespace

ChineseScript target_script_for(std::optional<std::string_view> language) {
    return language && *language == "zh-TW" ? ChineseScript::Traditional
                                            : ChineseScript::Simplified;
}

bool should_convert_chinese_text(std::string_view text) {
    bool ideograph = false;
    bool kana = false;
    // The whole text is read, since kana may follow the first ideograph: "漢字かな" sets both flags
    // and is left alone.
    for_each_char(text, [&](char32_t c) {
        ideograph = ideograph || is_cjk_unified_ideograph(c);
        kana = kana || is_kana(c);
    });
    return ideograph && !kana;
}

std::string convert_chinese_text(std::string_view text, ChineseScript target) {
    // Checked first so that texts with nothing to convert never trigger the dictionary load.
    if (!should_convert_chinese_text(text))
        return std::string(text);
    const opencc::SimpleConverter* converter =
        target == ChineseScript::Traditional ? s2t_converter().get() : t2s_converter().get();
    if (converter == nullptr)
        return std::string(text);
    try {
        return converter->Convert(text.data(), text.size());
    } catch (const std::exception& ex) {
        logger::warn(kLogTarget, "Chinese script conversion failed",
                     {{"error", std::string(ex.what())}});
        return std::string(text);
    }
}

std::string convert_traditional_to_simplified(std::string_view text) {
    const opencc::SimpleConverter* converter = t2s_converter().get();
    if (converter == nullptr)
        return std::string(text);
    try {
        return converter->Convert(text.data(), text.size());
    } catch (...) {
        return std::string(text);
    }
}

// Trimming first means only an inner space counts: "你好 世界" qualifies, "你好 " does not. The
// ideographic space U+3000 is not the ASCII space searched for.
bool needs_chinese_split(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    return trimmed.find(' ') != std::string_view::npos && holds_chinese_split_char(trimmed);
}

}  // namespace tarnwick::language_utils
