/*
 * Parses, formats and orders semantic versions. Parsing takes the text apart from the back: build
 * metadata, then pre-release, then the three numbers, each step shortening the view for the next.
 * Ordering has two layers: compare_precedence ignores build metadata, and compare_versions uses it
 * to break the remaining ties. Both layers compare identifier lists by the same rule, and the
 * overload for optionals adds a place for a missing version.
 */
#include "support/semver.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "support/ascii.hpp"

namespace halvoren {

namespace {

using ascii::is_digit;

bool is_identifier_char(char c) { return ascii::is_alphanumeric(c) || c == '-'; }

// Empty text is not a number, which matters because all_of alone would be true for it.
bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, is_digit);
}

// A single "0" is allowed; "01" and "00" are not.
bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

// A numeric part: digits without leading zero that fit in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_digits(text) || has_leading_zero(text)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars reports an error when the value does not fit, so 18446744073709551616, which is
    // 2^64, is refused and not wrapped.
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]. Pre-release identifiers made of digits
// may not have a leading zero; build identifiers may.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool refuse_leading_zeros) {
    std::vector<std::string> identifiers;
    for (;;) {
        const std::size_t dot = text.find('.');
        // Without a dot the position is npos, and substr then takes all that is left as the last
        // identifier.
        const std::string_view identifier = text.substr(0, dot);
        // The emptiness test refuses "a..b", a leading dot, and a final one too: after "a." the
        // loop goes round once more with nothing left.
        if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char)) {
            return std::nullopt;
        }
        if (refuse_leading_zeros && is_digits(identifier) && has_leading_zero(identifier)) {
            return std::nullopt;
        }
        identifiers.emplace_back(identifier);
        if (dot == std::string_view::npos) {
            return identifiers;
        }
        text.remove_prefix(dot + 1);
    }
}

// Digit-only identifiers by numeric value (of any length), then fewer leading zeros lower;
// digit-only below any other; others byte by byte. Pre-release identifiers never have leading
// zeros, so the same rule serves precedence and the build metadata order.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = is_digits(a);
    const bool b_numeric = is_digits(b);
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (!a_numeric) {
        return a <=> b;
    }
    // For all zeros the search finds nothing, and min then cuts the whole text away. Zero thus
    // becomes an empty view, shorter than that of any other number.
    const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // With the zeros gone, more digits mean a larger number: 10 beats 9 by length alone. No
    // conversion takes place, so the length of an identifier is not limited by an integer type.
    if (const auto order = a_value.size() <=> b_value.size(); order != 0) {
        return order;
    }
    if (const auto order = a_value <=> b_value; order != 0) {
        return order;
    }
    // Reached only for equal values; "1" then sorts below "01", so that different texts do not
    // compare equal.
    return a.size() <=> b.size();
}

// Identifier by identifier; when one list is the beginning of the other, the shorter is lower.
std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                                  compare_identifiers);
}

void append_identifiers(std::string& text, char lead, const std::vector<std::string>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The lead goes before the first identifier only: "rc" and "1" with a dash give "-rc.1".
        // An empty list adds nothing, not even the lead.
        text += i == 0 ? lead : '.';
        text += list[i];
    }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version version;
    // The plus is looked for before the dash because build identifiers may contain dashes: in
    // "1.2.3+a-b" there is no pre-release. A second plus ends up inside the build part and is
    // refused there as an invalid character.
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) {
            return std::nullopt;
        }
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first dash separates the parts; later ones belong to the pre-release, so "1.0.0-x-y" has
    // the single identifier "x-y".
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre_release = parse_identifiers(text.substr(dash + 1), true);
        if (!pre_release) {
            return std::nullopt;
        }
        version.pre_release = std::move(*pre_release);
        text = text.substr(0, dash);
    }
    std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) {
            return std::nullopt;
        }
        const std::optional<std::uint64_t> number = parse_number(text.substr(0, dot));
        if (!number) {
            return std::nullopt;
        }
        *parts[i] = *number;
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return version;
}

std::string format_version(const Version& version) {
    std::string text = std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' +
                       std::to_string(version.patch);
    append_identifiers(text, '-', version.pre_release);
    append_identifiers(text, '+', version.build);
    return text;
}

// Versions that differ only in build metadata, such as 1.0.0+a and 1.0.0+b, are equal here.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (const auto order = a.major <=> b.major; order != 0) {
        return order;
    }
    if (const auto order = a.minor <=> b.minor; order != 0) {
        return order;
    }
    if (const auto order = a.patch <=> b.patch; order != 0) {
        return order;
    }
    // A release sorts above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        // This case needs its own test because the list comparison below would put the empty list
        // first, and so the release below its pre-releases.
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return compare_identifier_lists(a.pre_release, b.pre_release);
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (const auto order = compare_precedence(a, b); order != 0) {
        return order;
    }
    // No build metadata is the empty list, the beginning of every other.
    return compare_identifier_lists(a.build, b.build);
}

std::strong_ordering compare_versions(const std::optional<Version>& a,
                                      const std::optional<Version>& b) {
    if (a && b) {
        return compare_versions(*a, *b);
    }
    // At least one side is missing here. False sorts before true, so a missing version is lower
    // than any present one, and two missing ones are equal.
    return a.has_value() <=> b.has_value();
}

}  // namespace halvoren
