// Semantic Versioning 2.0.0 versions: strict parsing, canonical text and the two orders the
// launcher uses (precedence, and precedence refined by build metadata).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::vector<std::string> build;        // dot-separated identifiers after "+"

    bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and nothing else: no "v", no white space, no leading zeros
// in the three numbers or in numeric pre-release identifiers, each number within 64 bits, no
// empty identifier. Nothing when the text does not have that form.
std::optional<Version> parse_version(std::string_view text);

// The canonical text; for every text that parses, that same text.
std::string format_version(const Version& version);

// Semantic Versioning precedence: build metadata is ignored, so distinct versions may be equal.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Precedence, then build metadata: no metadata lowest; identifiers in turn, digit-only below any
// other, digit-only by value and then fewer leading zeros lower, others in ASCII order; a list
// that is the beginning of the other lower. Equal only for identical versions.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// compare_versions, with an unparsable version (none) below every version and equal to none.
std::strong_ordering compare_versions(const std::optional<Version>& a,
                                      const std::optional<Version>& b);

}  // namespace halvoren
