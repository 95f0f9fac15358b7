/*
 * Checks the encoder's exact output for empty input and for chosen bytes.
 */
#include "support/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace halvoren::hex {
namespace {

TEST(Hex, EncodesEveryByteAsTwoLowerCaseDigits) {
    EXPECT_EQ(encode_lower({}), "");
    // 0x09 and 0x0a straddle the step from digits to letters.
    const std::array<unsigned char, 6> bytes{0x00, 0x09, 0x0a, 0x7f, 0xa0, 0xff};
    EXPECT_EQ(encode_lower(bytes), "00090a7fa0ff");
}

}  // namespace
}  // namespace halvoren::hex
