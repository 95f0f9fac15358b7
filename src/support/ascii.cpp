/*
 * Extends the header's one-character lower to whole texts, byte by byte.
 */
#include "support/ascii.hpp"

#include <algorithm>

namespace halvoren::ascii {

std::string lower(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), [](char c) { return lower(c); });
    return lowered;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Texts of different lengths are unequal, so a prefix never matches.
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace halvoren::ascii
