// ASCII case for protocol names and digests: only A-Z and a-z are folded, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::ascii {

// `text` with A-Z lowered; every other byte as it is.
std::string lower(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters compare without case; every other byte
// compares exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace halvoren::ascii
