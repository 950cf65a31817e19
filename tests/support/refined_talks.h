#pragma once

// Talks as a good refiner meets them, for the hold's tests and the host's: what the recogniser
// heard (its words, blank-separated) and what the refiner writes for each sentence.

#include <array>
#include <span>
#include <string_view>

namespace tarnwick::testing {

// A talk as a good refiner meets it: sentences of eight words, 0.3 s apart, one in three
// heard with a mishearing, a spelt number or hesitations, and what the refiner writes for it.
struct HeardSentence {
    std::string_view heard;    // the words, blank-separated
    std::string_view refined;  // empty: the refiner only adds casing and a full stop
};
using Talk = std::span<const HeardSentence>;
constexpr std::array<HeardSentence, 10> kTalkSentences = {{
    {"so the old system kept failing every night", ""},
    {"revenue grew by twenty five percent this year", "Revenue grew by 25% this year."},
    {"nobody could tell us why it kept happening", ""},
    {"then one engineer looked at all the logs", ""},
    {"we deploy it with cuber nettis every week", "We deploy it with Kubernetes every week."},
    {"and that is when the real trouble started", ""},
    {"the plan costs forty nine dollars a month", "The plan costs $49 a month."},
    {"I am not sure that it will work", "I'm not sure it'll work."},
    {"we store it in sequel light on device", "We store it in SQLite on device."},
    {"and uh you know it just worked fine", "And it just worked fine."},
}};
// A dense technical talk: every sentence edited.
constexpr std::array<HeardSentence, 10> kDenseTalkSentences = {{
    {"revenue grew by twenty five percent this year", "Revenue grew by 25% this year."},
    {"we deploy it with cuber nettis every week", "We deploy it with Kubernetes every week."},
    {"the plan costs forty nine dollars a month", "The plan costs $49 a month."},
    {"I am not sure that it will work", "I'm not sure it'll work."},
    {"we store it in sequel light on device", "We store it in SQLite on device."},
    {"and uh you know it just worked fine", "And it just worked fine."},
    {"the call starts at nine thirty every morning", "The call starts at 9:30 every morning."},
    {"we moved three hundred thousand rows last night", "We moved 300,000 rows last night."},
    {"the cache hit rate is ninety nine percent", "The cache hit rate is 99%."},
    {"we shipped two point three in twenty nineteen", "We shipped 2.3 in 2019."},
}};
// A Chinese talk of four recognised words a sentence: Chinese numerals the refiner writes in
// Arabic ones (as the Chinese prompt asks: "四万 → 4万"), a term heard as sounds and written in
// Latin letters, a homophone fixed.
constexpr std::array<HeardSentence, 10> kChineseTalkSentences = {{
    {"今天 我们 来聊聊 新系统", ""},
    {"公司 去年 收入增长了 百分之二十五", "公司去年收入增长了25%。"},
    {"我们 用 库伯内提斯 部署服务", "我们用Kubernetes部署服务。"},
    {"这个 方案 每月 四十九美元", "这个方案每月49美元。"},
    {"用户 已经 超过了 四万", "用户已经超过了4万。"},
    {"我们 在 二零一九年 发布了", "我们在2019年发布了。"},
    {"数据 存在 色扣来特 里面", "数据存在SQLite里面。"},
    {"我们 开会 的时侯 说了", "我们开会的时候说了。"},
    {"延迟 降到了 三点五 毫秒", "延迟降到了3.5毫秒。"},
    {"大家 有 什么 问题吗", ""},
}};
}  // namespace tarnwick::testing
