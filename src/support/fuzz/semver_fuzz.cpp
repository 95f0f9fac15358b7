// libFuzzer target: versions arrive from the network in the catalog and the update manifest.
// The input is split at its first three newlines into up to three version texts. Each that parses
// must format back to its own text; the two orders must be antisymmetric and transitive,
// compare_versions must refine precedence and be equal only for identical versions, and an
// unparsable text must sort below every version.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/semver.hpp"

namespace {

using halvoren::Version;

bool transitive(std::strong_ordering (*compare)(const Version&, const Version&), const Version& a,
                const Version& b, const Version& c) {
    const auto ab = compare(a, b);
    const auto bc = compare(b, c);
    const auto ac = compare(a, c);
    if (ab <= 0 && bc <= 0 && ac > 0) return false;
    if (ab >= 0 && bc >= 0 && ac < 0) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::optional<Version>> versions;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = rest.find('\n');
        const std::string_view text = rest.substr(0, end);
        std::optional<Version> version = halvoren::parse_version(text);
        if (version && halvoren::format_version(*version) != text) {
            __builtin_trap();
        }
        versions.push_back(std::move(version));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            const auto order = halvoren::compare_versions(a, b);
            if (order != (0 <=> halvoren::compare_versions(b, a))) __builtin_trap();
            if (!a || !b) {
                if ((!a && b && order >= 0) || (a && !b && order <= 0)) __builtin_trap();
                continue;
            }
            const auto precedence = halvoren::compare_precedence(*a, *b);
            if (precedence != (0 <=> halvoren::compare_precedence(*b, *a))) __builtin_trap();
            if (precedence != 0 && order != precedence) __builtin_trap();
            if ((order == 0) != (*a == *b)) __builtin_trap();
        }
    }
    if (versions[0] && versions[1] && versions[2]) {
        for (auto* compare : {&halvoren::compare_precedence,
                              static_cast<std::strong_ordering (*)(const Version&, const Version&)>(
                                  &halvoren::compare_versions)}) {
            if (!transitive(compare, *versions[0], *versions[1], *versions[2])) __builtin_trap();
        }
    }
    return 0;
}
