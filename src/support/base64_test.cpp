#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvoren::base64 {
namespace {

TEST(Base64, DecodesAndRoundTrips) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
        {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/8A", std::string("\xfb\xff\x00", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
        EXPECT_EQ(encode(c.bytes), c.text);
    }
}

TEST(Base64, RefusesAnythingButTheStrictForm) {
    const char* const refused[] = {
        "Zg",        // padding missing
        "Zg=",       // length not a multiple of four
        "Zh==",      // leftover bits not zero
        "Zm9=",      // leftover bits not zero, one pad
        "Zm9v\n",    // line break
        " Zm9v",     // leading space
        "Zm 9v",     // inner space
        "Zm9v====",  // a whole group of padding
        "Z===",      // three pads
        "Zg=a",      // data after padding
        "=Zm9",      // padding first
        "Zm-_",      // URL-safe alphabet
    };
    for (const char* text : refused) {
        EXPECT_EQ(decode(text), std::nullopt) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace halvoren::base64
