#include "utils/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::utils {
namespace TARNWICK_UNITY_ID {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> m;
    m.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        m.push_back(static_cast<std::uint8_t>(i));
    return m;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, message 00 01 .. (n-1). Lengths
// 0 to 15 cover every tail length and a first whole block; 15 is the worked example of the
// SipHash paper.
TEST(SipHash, MatchesTheReferenceVectorsWithTwoAndFourRounds) {
    const std::uint64_t k0 = 0x0706050403020100ULL;
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    const std::uint64_t expected[] = {
        0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
        0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
        0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
        0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    };
    for (std::size_t n = 0; n < std::size(expected); ++n) {
        EXPECT_EQ(siphash(2, 4, k0, k1, counting_bytes(n)), expected[n]) << "length " << n;
        EXPECT_EQ(siphash_2_4(k0, k1, counting_bytes(n)), expected[n]) << "length " << n;
    }
}

// SipHash-1-3 with both keys zero, the variant the retry jitter draws from; checked
// against an independent implementation.
TEST(SipHash, OneAndThreeRoundsWithZeroKeys) {
    struct Case {
        std::vector<std::uint8_t> message;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {counting_bytes(1), 0x68a914128e01e473ULL},
        {counting_bytes(7), 0x2f098ab0c751325aULL},
        {counting_bytes(8), 0xead411e67ebe2eeaULL},
        {counting_bytes(9), 0x75927f9d95124362ULL},
        {counting_bytes(15), 0xf30eb725bb91c9eaULL},
        {counting_bytes(16), 0x8972188433a5c5b7ULL},
        {counting_bytes(63), 0x385d3e39e5f37359ULL},
        {bytes_of("abc"), 0xc03bc3a0042630f2ULL},
        {bytes_of("hello world"), 0xb1b1f2e707e4ac8aULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(siphash_1_3(0, 0, c.message), c.expected) << "length " << c.message.size();
        EXPECT_EQ(siphash(1, 3, 0, 0, c.message), c.expected);
    }
    // The round counts matter: the same input under 2-4 gives another value.
    EXPECT_NE(siphash_2_4(0, 0, bytes_of("abc")), 0xc03bc3a0042630f2ULL);
}

}  // namespace
}  // namespace tarnwick::utils
