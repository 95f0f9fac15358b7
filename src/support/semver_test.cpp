/*
 * These tests pin down strict parsing, canonical formatting and the two orders of versions.
 * Parsing is checked in both directions: accepted texts must yield the expected fields and format
 * back to themselves, while near misses must yield nothing. The order tests list version texts
 * from lowest to highest and compare each entry with each other one, so the position in a list is
 * the expected result. Those texts go through the parser first, so a parsing fault also shows up
 * in the order tests.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>
#include <vector>

namespace halvoren {
namespace {

// Each row gives a text and its fields in member order: the three numbers, the pre-release list,
// then the build list. The 23-digit pre-release identifier exceeds 64 bits and must still parse,
// because identifiers are kept as strings.
TEST(ParseVersion, ReadsEveryPart) {
    const struct {
        const char* text;
        Version version;
    } cases[] = {
        {"0.0.0", {0, 0, 0, {}, {}}},
        {"1.2.3", {1, 2, 3, {}, {}}},
        {"10.20.30", {10, 20, 30, {}, {}}},
        {"1.0.0-alpha", {1, 0, 0, {"alpha"}, {}}},
        {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
        {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
        {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
        {"1.0.0-0a.00a", {1, 0, 0, {"0a", "00a"}, {}}},  // leading zero allowed when not numeric
        {"1.0.0+20130313144700", {1, 0, 0, {}, {"20130313144700"}}},
        {"1.0.0+01", {1, 0, 0, {}, {"01"}}},  // build metadata may keep leading zeros
        {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}}},
        {"1.0.0+a-b", {1, 0, 0, {}, {"a-b"}}},  // "-" after "+" is part of the metadata
        {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, {}, {}}},
        {"1.0.0-99999999999999999999999", {1, 0, 0, {"99999999999999999999999"}, {}}},
    };
    for (const auto& c : cases) {
        const std::optional<Version> parsed = parse_version(c.text);
        // The fatal form of the check ends the test here, before an empty optional would be
        // dereferenced below.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.version) << c.text;
        // Formatting must restore the exact input, which would reveal a lost leading zero such as
        // the one in "+01".
        EXPECT_EQ(format_version(*parsed), c.text);
    }
}

TEST(ParseVersion, RefusesEverythingElse) {
    const char* const refused[] = {
        "",
        "v1.0.0",
        " 1.0.0",
        "1.0.0 ",
        "1.0.0\n",
        "1.0",
        "1",
        "1.0.0.0",
        "1..0",
        ".1.0.0",
        "01.0.0",
        "1.00.0",
        "1.0.01",
        "1.0.0-",
        "1.0.0+",
        "1.0.0-+b",
        "1.0.0-01",
        "1.0.0-alpha.01",
        "1.0.0-alpha..1",
        "1.0.0-alpha.",
        "1.0.0+b..c",
        "1.0.0+b+c",
        "1.0.0-al_pha",
        "1.0.0-é",
        "-1.0.0",
        "+1.0.0",
        "1.0.x",
        "1.0.0x",
        "18446744073709551616.0.0",  // 2^64 overflows
        "0.0.99999999999999999999",
    };
    for (const char* text : refused) {
        EXPECT_EQ(parse_version(text), std::nullopt) << '"' << text << '"';
    }
    // The explicit length keeps the NUL as a sixth character. Passed as a plain literal, the text
    // would end before it and read as the valid "1.0.0".
    EXPECT_EQ(parse_version(std::string("1.0.0\0", 6)), std::nullopt);
}

// Fatal assertions need a function returning void, so a bad text is recorded as a failure and
// 0.0.0 stands in for it, letting the caller go on.
Version v(const char* text) {
    std::optional<Version> parsed = parse_version(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Version{});
}

// Each list is strictly ascending under `compare`; every pair is checked both ways.
void expect_ascending(const std::vector<const char*>& chain,
                      std::strong_ordering (*compare)(const Version&, const Version&)) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        for (std::size_t j = 0; j < chain.size(); ++j) {
            // Comparing the indexes gives the expected order directly: 2 against 5 expects less,
            // and equal indexes expect equal, so each version is also compared with itself.
            const std::strong_ordering expected = i <=> j;
            EXPECT_EQ(compare(v(chain[i]), v(chain[j])), expected)
                << chain[i] << " vs " << chain[j];
        }
    }
}

TEST(CompareVersions, PrecedenceFollowsSemanticVersioning) {
    // "beta.2" before "beta.11" and "1.2.0" before "1.10.0" would both fail if numbers were
    // compared as text.
    expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0",
                      "1.10.0", "2.0.0", "18446744073709551615.0.0"},
                     compare_precedence);
    // Numeric identifiers of any length compare by value, below alphanumeric ones.
    expect_ascending({"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0--", "1.0.0-0a",
                      "1.0.0-A", "1.0.0-a"},
                     compare_precedence);
}

TEST(CompareVersions, PrecedenceIgnoresBuildMetadata) {
    EXPECT_EQ(compare_precedence(v("1.0.0+1"), v("1.0.0")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+b"), v("1.0.0-rc.1+a")),
              std::strong_ordering::equal);
    // The release stays above its release candidate although "z" sorts after "a", so metadata has
    // no say here either.
    EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+z"), v("1.0.0+a")), std::strong_ordering::less);
}

TEST(CompareVersions, FullOrderRanksBuildMetadata) {
    // The helper's parameter type selects the overload of compare_versions that takes plain
    // versions, not the one taking optionals.
    expect_ascending(
        {
            "1.0.0-rc.1+zzz",  // precedence first
            "1.0.0",           // none below any
            "1.0.0+0",
            "1.0.0+00",  // same value, more leading zeros
            "1.0.0+1",
            "1.0.0+01",
            "1.0.0+001",
            "1.0.0+2",
            "1.0.0+10",
            "1.0.0+99999999999999999999",  // beyond 64 bits still by value
            "1.0.0+-",                     // digit-only below any other
            "1.0.0+0a",
            "1.0.0+A",
            "1.0.0+a",
            "1.0.0+a.1",  // the shorter list of the same beginning is lower
            "1.0.0+a.b",
            "1.0.0+a.b.c",
            "1.0.0+b",
            "1.0.1",
        },
        compare_versions);
}

TEST(CompareVersions, UnparsableSortsBelowEverythingAndEqualToItself) {
    const std::optional<Version> none;
    // The lowest version that parses: all numbers zero, a pre-release to put it below 0.0.0, and
    // the smallest identifier. Even this must rank above none.
    const std::optional<Version> lowest = v("0.0.0-0");
    EXPECT_EQ(compare_versions(none, lowest), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(lowest, none), std::strong_ordering::greater);
    EXPECT_EQ(compare_versions(none, none), std::strong_ordering::equal);
    // With both sides present, the optional overload must still take build metadata into account.
    EXPECT_EQ(compare_versions(parse_version("1.0.0+1"), parse_version("1.0.0")),
              std::strong_ordering::greater);
}

}  // namespace
}  // namespace halvoren
