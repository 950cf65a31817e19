#include "language_utils/char_classes.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::language_utils {
namespace TARNWICK_UNITY_ID {

TEST(CharClasses, ScriptsWithoutSpacesAndWordLikeCharacters) {
    struct Case {
        char32_t c;
        bool no_space;
        bool word_like;
    };
    for (const Case& k : {
             Case{U'a', false, true},         Case{U'7', false, true},
             Case{U'\'', false, true},        Case{U'\u2019', false, true},
             Case{U'\u00e9', false, true},    Case{U'\u0915', false, true},  // Devanagari KA
             Case{U'\u00b2', false, true},    Case{U'\u2163', false, true},  // numeric
             Case{U'-', false, false},        Case{U'"', false, false},
             Case{U'%', false, false},        Case{U' ', false, false},
             Case{U'\uac00', false, true},  // Hangul is written with spaces
             Case{U'\u0e01', true, true},   // Thai
             Case{U'\u4e00', true, true},     Case{U'\u9fa5', true, true},
             Case{U'\u3400', true, true},     Case{U'\U00020000', true, true},
             Case{U'\U0002A700', true, true}, Case{U'\u3042', true, true},
             Case{U'\u30fb', true, false},    Case{U'\u1000', true, true},
             Case{U'\u1780', true, true},     Case{U'\u3002', false, false},
         }) {
        EXPECT_EQ(is_no_space_script_char(k.c), k.no_space) << static_cast<unsigned>(k.c);
        EXPECT_EQ(is_word_like_char(k.c), k.word_like) << static_cast<unsigned>(k.c);
    }
}

TEST(CharClasses, TrimsUnicodeWhiteSpaceAndSurvivesBrokenBytes) {
    EXPECT_EQ(trim_unicode_whitespace("\u3000\u00a0 a b\t\n\u2003"), "a b");
    EXPECT_EQ(trim_unicode_whitespace(" \u200b "), "\u200b");  // zero width space is not white
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\n\v\f x y \r"), "x y");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\x85\xE2\x80\x83x\xE2\x80\xAF\xE3\x80\x80"), "x");
    // A cut sequence at either end is a replacement character, not white space.
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80 x \xE2\x80"), "\xE2\x80 x \xE2\x80");
    // A stray continuation byte or a cut sequence is one replacement character.
    EXPECT_EQ(char_count("a\x80\xe4\xbd"), 4u);
    EXPECT_EQ(decode_last_char("ab\xe4\xbd").value, U'\ufffd');
    EXPECT_EQ(decode_last_char("a\u4f60").value, U'\u4f60');
    EXPECT_EQ(decode_last_char("").length, 0u);
    EXPECT_FLOAT_EQ(text_weight(" a\u4f60\u3042\ud55c"), 4.0f);
}

TEST(CharClasses, TellsAsciiTextWhereverItsFirstOtherByteLies) {
    // Texts are read eight bytes at a time, the last ones as the eight that end the text: a
    // byte of a longer character anywhere, in a text of any length, makes it not ASCII.
    for (std::size_t size = 0; size <= 20; ++size) {
        const std::string ascii(size, 'a');
        EXPECT_TRUE(is_ascii_text(ascii)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string text = ascii;
            text[at] = '\xC3';
            EXPECT_FALSE(is_ascii_text(text)) << size << " " << at;
        }
    }
    EXPECT_TRUE(is_ascii_text(std::string_view("\x7F\x01 ~\0", 5)));
}

}  // namespace TARNWICK_UNITY_ID
}  // namespace tarnwick::language_utils
