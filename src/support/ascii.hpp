// ASCII classes and case for protocol names, digests and published texts: only the ASCII
// letters and digits count, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace halvoren::ascii {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alphanumeric(char c) { return is_digit(c) || is_alpha(c); }
constexpr bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `c` lowered when it is one of A-Z.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z lowered; every other byte as it is.
std::string lower(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters compare without case; every other byte
// compares exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace halvoren::ascii
