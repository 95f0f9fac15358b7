#include "support/ascii.hpp"

#include <gtest/gtest.h>

namespace halvoren::ascii {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(lower("Content-Range: AZ az 09 @[`{"), "content-range: az az 09 @[`{");
    EXPECT_EQ(lower("\xC3\x89"), "\xC3\x89");  // É stays as it is

    EXPECT_TRUE(equal_ignoring_case("Content-Range", "content-RANGE"));
    EXPECT_TRUE(equal_ignoring_case("", ""));
    EXPECT_FALSE(equal_ignoring_case("accept", "accepts"));
    EXPECT_FALSE(equal_ignoring_case("@", "`"));  // 0x40 and 0x60 differ by the case bit only
    EXPECT_FALSE(equal_ignoring_case("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
}

}  // namespace
}  // namespace halvoren::ascii
