/*
 * Compares the functions that append JSON to a string with the general dumper, byte for byte, for
 * strings, integers and whole values, so that either way of writing gives the same text.
 */
#include "commands/ai_subtitles/model/json_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarnwick::commands::ai_subtitles {
namespace TARNWICK_UNITY_ID {

// The text writers must give the dumper's bytes exactly: the list reply is written with them.
TEST(JsonTextWrite, WritesStringsAndIntegersAsTheDumperDoes) {
    // The explicit lengths keep the NUL byte inside its string. The last three entries are not
    // valid UTF-8: a stray FF, a sequence cut after two bytes, and C3 followed by a plain bracket.
    for (const std::string& text : {
             std::string(),
             std::string("/home/ann/Videos/talk 1.mp4"),
             std::string("q\"\\/\b\f\n\r\t end"),
             std::string("\x01\x1f\x7f", 3),
             std::string("nul\0in", 6),
             std::string("「引号」 Bó – ü 😀"),
             std::string("bad \xff byte"),
             std::string("cut \xe2\x80"),
             std::string("\xc3\x28 mixed \x01 \"q\""),
         }) {
        // Starting with "x" shows that the writer appends and leaves earlier content alone.
        std::string out = "x";
        append_json_string(out, text);
        EXPECT_EQ(out, "x" + utils::dump_json(utils::OrderedJson(text))) << text;
    }
    // The lowest value has no positive counterpart in 64 bits, so a writer that simply negates it
    // would overflow.
    for (const std::int64_t value :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1700000000},
          std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        append_json_int(out, value);
        EXPECT_EQ(out, utils::dump_json(utils::OrderedJson(value)));
    }
}

TEST(JsonTextWrite, WritesValuesAsTheDumperDoes) {
    // The key "z" before "a" shows that the order of the input is kept, and 1089.0 and -0.0 that
    // floats are not written as integers.
    for (const char* text : {
             R"({"type":"translate","model":"gemini-2.5-flash-lite","output_formats":["srt"]})",
             R"({"z":{"b":[true,false,null,[],{}],"a":-3},"n":18446744073709551615,"e":"é"})",
             R"([1.5,0.1,-0.0,1e100,1234.5,1089.0,3e-7])",
             R"("plain")",
         }) {
        const utils::OrderedJson value = utils::OrderedJson::parse(text);
        std::string out;
        append_json_value(out, value);
        EXPECT_EQ(out, utils::dump_json(value)) << text;
    }
}

}  // namespace
}  // namespace tarnwick::commands::ai_subtitles
