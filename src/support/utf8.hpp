// UTF-8 text: validation, repair, trimming of Unicode white space, counting scalars.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoren::utf8 {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid(std::string_view text);

// `text` decoded as the Encoding Standard decodes UTF-8 and encoded again: each ill-formed
// sequence (its longest start that could still have become a character, or one byte) becomes
// U+FFFD; well-formed text comes back unchanged.
std::string to_well_formed(std::string_view text);

// `text` without the characters of the Unicode White_Space property at either end. Trimming
// stops at the first byte that is not part of a well-formed white-space character.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values in well-formed UTF-8 `text`.
std::size_t count_scalars(std::string_view text);

// The longest prefix of well-formed UTF-8 `text` that holds at most `count` scalar values.
std::string_view take_scalars(std::string_view text, std::size_t count);

// UTF-16 of `text`; each byte that starts no well-formed sequence becomes U+FFFD.
std::u16string to_utf16_replacing(std::string_view text);

// UTF-8 of UTF-16 `text`; each unpaired surrogate becomes U+FFFD.
std::string from_utf16_replacing(std::u16string_view text);

}  // namespace halvoren::utf8
