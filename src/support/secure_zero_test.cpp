#include "support/secure_zero.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvoren {
namespace {

TEST(SecureZero, ClearsExactlyTheGivenBytes) {
    std::string buffer = "keep" + std::string("s\0cr\xfft", 6) + "keep";
    secure_zero(buffer.data() + 4, 6);
    EXPECT_EQ(buffer, "keep" + std::string(6, '\0') + "keep");

    std::string secret("token\xc3\xb1", 7);
    secure_zero(secret);
    EXPECT_EQ(secret, std::string(7, '\0'));  // the size stays, every byte is zero
}

}  // namespace
}  // namespace halvoren
