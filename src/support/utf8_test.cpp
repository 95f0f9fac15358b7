#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvoren::utf8 {
namespace {

using namespace std::string_literals;

TEST(Utf8, Validation) {
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"ma\xc3\xb1"
         "ana \xe2\x82\xac \xf0\x9f\x98\x80",
         true},                       // ñ, €, an emoji
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xc3", false},              // truncated
        {"\x80", false},              // lone continuation
        {"\xff", false},
        {std::string_view("a\0b", 3), true},  // NUL is a valid scalar
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    }
}

TEST(Utf8, RepairsEachIllFormedSequenceWithOneReplacementCharacter) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    const struct {
        std::string text;
        std::string repaired;
    } cases[] = {
        {"ma\xc3\xb1"
         "ana \xf0\x9f\x98\x80",
         "ma\xc3\xb1"
         "ana \xf0\x9f\x98\x80"},
        {"a\0b"s, "a\0b"s},
        {"\xff", r},
        {"\xe2\x82", r},         // cut short at the end: one
        {"\xe2\x82z", r + "z"},  // cut short by a byte, which starts over
        {"\xf0\x9f\x98\xc3\xb1", r + "\xc3\xb1"},
        {"\xc0\x80", r + r},                  // C0 never starts a character
        {"\xe0\x80\x80", r + r + r},          // after E0 only A0 to BF
        {"\xed\xa0\x80", r + r + r},          // a surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_well_formed(c.text), c.repaired) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"  key \t\r\n", "key"},
        {"\xe3\x80\x80key\xc2\xa0", "key"},      // ideographic space, no-break space
        {"\xe2\x80\xa8key\xc2\x85", "key"},      // line separator, next line
        {"\xe2\x80\x8bkey", "\xe2\x80\x8bkey"},  // zero width space is not White_Space
        {"a b", "a b"},                          // inner space stays
        {" \xc2 ", "\xc2"},                      // a broken character stops the trim
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

TEST(Utf8, CountsAndTakesScalars) {
    const std::string_view text = "a\xc3\xb1\xe2\x82\xac\xf0\x9f\x98\x80";  // a ñ € emoji
    EXPECT_EQ(count_scalars(text), 4U);
    EXPECT_EQ(count_scalars(""), 0U);
    EXPECT_EQ(take_scalars(text, 0), "");
    EXPECT_EQ(take_scalars(text, 2), "a\xc3\xb1");
    EXPECT_EQ(take_scalars(text, 4), text);
    EXPECT_EQ(take_scalars(text, 99), text);
}

}  // namespace
}  // namespace halvoren::utf8
