/*
 * Checks the fixed bits and text form of the UUIDs, and how unix_now turns a given clock's time
 * into seconds.
 */
#include "support/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/clock.hpp"

namespace halvoren {
namespace {

TEST(Uuid, SetsVersionAndVariantBits) {
    // All ones show which bits are cleared, all zeros which are set.
    std::array<std::byte, 16> ones{};
    ones.fill(std::byte{0xFF});
    EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomUuidsHaveTheHyphenatedLowerCaseForm) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string first = random_uuid_v4();
    const std::string second = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_NE(first, second);
}

TEST(Clock, UnixNowIsWholeSecondsAndZeroBefore1970) {
    using namespace std::chrono;
    const auto at = [](system_clock::duration since_epoch) {
        return Clock([since_epoch] { return system_clock::time_point(since_epoch); });
    };
    // The 999 milliseconds are dropped, not rounded up.
    EXPECT_EQ(unix_now(at(seconds(1'700'000'000) + milliseconds(999))), 1'700'000'000U);
    EXPECT_EQ(unix_now(at(seconds(0))), 0U);
    // A time before 1970 gives zero, not a wrapped unsigned number.
    EXPECT_EQ(unix_now(at(-seconds(5))), 0U);
    // The real time moves on, so a lower bound is all that can be checked.
    EXPECT_GT(unix_now(), 1'700'000'000U);
}

}  // namespace
}  // namespace halvoren
